#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <unistd.h>

#include "emulator/storage.h"

namespace tessel::emu {
namespace {

// Writes across chunk edges, erases part of a chunk and whole chunks, and
// checks the fill value and the bounds, for both stores.
void Exercise(LbaStorage& s, uint8_t fill) {
  const uint64_t base = 64 * 1024 - 100;  // straddles the first chunk edge
  std::vector<uint8_t> data(300 * 1024);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 251 + 1);
  ASSERT_TRUE(s.Write(base, data));
  std::vector<uint8_t> back(data.size());
  ASSERT_TRUE(s.Read(base, back));
  EXPECT_EQ(back, data);

  ASSERT_TRUE(s.Erase(base + 10, 200 * 1024));
  ASSERT_TRUE(s.Read(base, back));
  for (size_t i = 0; i < back.size(); ++i) {
    const bool erased = i >= 10 && i < 10 + 200 * 1024;
    ASSERT_EQ(back[i], erased ? fill : data[i]) << "at " << i;
  }
  std::vector<uint8_t> one(1);
  EXPECT_TRUE(s.Read(s.Size() - 1, one));
  EXPECT_FALSE(s.Read(s.Size(), one));
  EXPECT_FALSE(s.Write(s.Size() - 1, data));
  EXPECT_FALSE(s.Erase(UINT64_MAX, 2));
}

TEST(Storage, SparseMemory) {
  auto s = CreateMemoryStorage(uint64_t(8) << 30, 0xFF);  // 8 GiB takes no memory until written
  EXPECT_EQ(s->StoredBytes(), 0u);
  Exercise(*s, 0xFF);
  EXPECT_LT(s->StoredBytes(), 1u << 20);
}

TEST(Storage, File) {
  const auto path = std::filesystem::temp_directory_path() / ("tessel_storage_" + std::to_string(::getpid()));
  std::string error;
  auto s = CreateFileStorage(path.string(), 4 << 20, error);
  ASSERT_TRUE(s) << error;
  Exercise(*s, 0x00);
  s.reset();
  std::filesystem::remove(path);
  EXPECT_FALSE(CreateFileStorage("/nonexistent/dir/store", 1024, error));
  EXPECT_NE(error.find("cannot open storage file"), std::string::npos);
}

TEST(Storage, VendorItems) {
  VendorStore v;
  v.Put(0, 1, {1, 2, 3});
  std::vector<uint8_t> out;
  EXPECT_TRUE(v.Get(0, 1, out));
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_FALSE(v.Get(1, 1, out));  // areas are separate
  v.Remove(0, 1);
  EXPECT_FALSE(v.Get(0, 1, out));
}

}  // namespace
}  // namespace tessel::emu
