#include <gtest/gtest.h>

#include "emulator/storage.h"
#include "image/gpt.h"
#include "testing/run_program.h"
#include "testing/temp_folder.h"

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
  testing::TempFolder dir;
  std::string error;
  auto s = CreateFileStorage(dir / "store", 4 << 20, error);
  ASSERT_TRUE(s) << error;
  Exercise(*s, 0x00);
  s.reset();
  EXPECT_FALSE(CreateFileStorage("/nonexistent/dir/store", 1024, error));
  EXPECT_NE(error.find("cannot open storage file"), std::string::npos);
}

TEST(Storage, Dedup) {
  auto s = CreateDedupStorage(uint64_t(8) << 30, 0xFF);
  Exercise(*s, 0xFF);
  // 256 MiB of one repeating 16 KiB block, written in 64 KiB pieces, is kept once.
  auto d = CreateDedupStorage(uint64_t(1) << 30, 0);
  std::vector<uint8_t> piece(64 * 1024);
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<uint8_t>((i % 16384) * 7 + 1);
  for (uint64_t at = 0; at < (uint64_t(256) << 20); at += piece.size()) ASSERT_TRUE(d->Write(at, piece));
  EXPECT_EQ(d->StoredBytes(), 16u * 1024);
  std::vector<uint8_t> back(piece.size());
  ASSERT_TRUE(d->Read(uint64_t(200) << 20, back));
  EXPECT_EQ(back, piece);
  // Overwriting part of one chunk leaves the others shared.
  ASSERT_TRUE(d->Write(100, std::vector<uint8_t>(10, 0xAB)));
  EXPECT_EQ(d->StoredBytes(), 2u * 16 * 1024);
  ASSERT_TRUE(d->Read(0, back));
  EXPECT_EQ(back[100], 0xAB);
  EXPECT_EQ(back[99], piece[99]);
  ASSERT_TRUE(d->Erase(0, uint64_t(256) << 20));
  EXPECT_EQ(d->StoredBytes(), 0u);
}

TEST(Storage, WritingTheFillValueTakesNoMemory) {
  auto s = CreateMemoryStorage(uint64_t(1) << 30, 0);
  ASSERT_TRUE(s->Write(0, std::vector<uint8_t>(4 << 20, 0)));
  EXPECT_EQ(s->StoredBytes(), 0u);
  ASSERT_TRUE(s->Write(10, std::vector<uint8_t>(1, 5)));
  ASSERT_TRUE(s->Write(0, std::vector<uint8_t>(64, 0)));  // into a chunk that exists: kept
  std::vector<uint8_t> back(16);
  ASSERT_TRUE(s->Read(0, back));
  EXPECT_EQ(back[10], 0);
}

// A file-backed disk keeps zero blocks as holes, and a GPT written into it
// reads back with the outside tool.
TEST(Storage, FileIsSparseAndReadableBySgdisk) {
  testing::TempFolder dir;
  const std::string path = dir / "emmc.img";
  const uint64_t sectors = 2 * 1024 * 1024;  // 1 GiB
  std::string error;
  auto s = CreateFileStorage(path, sectors * 512, error);
  ASSERT_TRUE(s) << error;
  ASSERT_TRUE(s->Write(uint64_t(1) << 20, std::vector<uint8_t>(64 << 20, 0)));
  EXPECT_LT(s->StoredBytes(), 1u << 20);

  PartitionList list;
  ASSERT_TRUE(parse_parameter("CMDLINE: mtdparts=rk29xxnand:0x00002000@0x00004000(boot),-@0x00006000(userdata:grow)\n", list));
  std::vector<uint8_t> gpt(GptLayout::kBufferSize);
  ASSERT_TRUE(BuildGpt(gpt.data(), list, UuidList{}, sectors, &error)) << error;
  FinishBackupGpt(gpt.data());
  ASSERT_TRUE(s->Write(0, std::span(gpt.data(), 34 * 512)));
  ASSERT_TRUE(s->Write((sectors - 33) * 512, std::span(gpt.data() + 34 * 512, 33 * 512)));
  s.reset();
  const auto listing = testing::RunProgram({"sgdisk", "-p", path});
  ASSERT_EQ(listing.exitCode, 0) << listing.err;
  EXPECT_NE(listing.out.find("boot"), std::string::npos) << listing.out;
  EXPECT_NE(listing.out.find("userdata"), std::string::npos) << listing.out;
  EXPECT_EQ(testing::RunProgram({"sgdisk", "-v", path}).exitCode, 0);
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
