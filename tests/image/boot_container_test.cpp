/*
 * Builds a sample loader with BuildLoader, parses it with BootContainer and checks that the header
 * fields and the three entry lists read back as the spec set them. It then corrupts copies of one
 * good loader and checks the code that Parse returns for each. Reseal lets a corruption get past
 * the CRC check, so that a later check is the one that meets it.
 */
#include "image/boot_container.h"

#include <gtest/gtest.h>

#include "image/checksums.h"
#include "image/le_bytes.h"
#include "image/package_builder.h"
#include "image_test_util.h"

namespace tessel {
namespace {

// Uses EXPECT rather than ASSERT, so a failed build records its error text and the test carries on
// with whatever bytes holds.
std::vector<uint8_t> Build(const LoaderSpec& spec) {
  std::vector<uint8_t> bytes;
  std::string error;
  EXPECT_TRUE(BuildLoader(spec, bytes, &error)) << error;
  return bytes;
}

// Re-seals a loader after a change so that the CRC check passes.
void Reseal(std::vector<uint8_t>& bytes) {
  // The CRC sits little-endian in the last 4 bytes and covers every byte before them, so the
  // buffer must hold at least 4 bytes.
  le::Put32(&bytes[bytes.size() - 4], LoaderCrc32(bytes.data(), bytes.size() - 4));
}

TEST(BootContainer, HandsOutWhatTheBuilderPut) {
  const LoaderSpec spec = test::SampleLoader();
  BootContainer boot(Build(spec));
  // Parse returns 0 on success and a negative code otherwise; ErrorText then says why.
  ASSERT_EQ(boot.Parse(), 0) << boot.ErrorText();
  EXPECT_EQ(boot.Chip(), 0x33323838u);
  EXPECT_EQ(boot.Version(), 0x0245u);
  EXPECT_EQ(boot.GetReleaseTime(), spec.releaseTime);
  EXPECT_FALSE(boot.IsSigned());
  EXPECT_FALSE(boot.Rc4Flag());
  EXPECT_EQ(boot.Entry471Count(), 1);
  EXPECT_EQ(boot.Entry472Count(), 1);
  EXPECT_EQ(boot.LoaderEntryCount(), 2);

  uint32_t size = 0, delay = 0;
  std::string name;
  // The name argument is optional; size and delay are always written when the call succeeds.
  ASSERT_TRUE(boot.GetEntryProperty(kList471, 0, size, delay, &name));
  EXPECT_EQ(name, "DDR");
  EXPECT_EQ(size, 3000u);
  EXPECT_EQ(delay, 1u);
  std::vector<uint8_t> data;
  ASSERT_TRUE(boot.GetEntryData(kListLoader, 1, data));
  EXPECT_EQ(data, spec.loaderEntries[1].data.bytes);

  // Index equal to the count and unknown list codes select nothing.
  EXPECT_FALSE(boot.GetEntryProperty(kListLoader, 2, size, delay));
  EXPECT_FALSE(boot.GetEntryProperty(3, 0, size, delay));
  // Name lookup ignores case, so "flashboot" finds entry 1. A name that is not in the list and an
  // unknown list code both give kNotFound.
  EXPECT_EQ(boot.GetIndexByName(kListLoader, "flashboot"), 1);
  EXPECT_EQ(boot.GetIndexByName(kListLoader, "FlashHead"), BootContainer::kNotFound);
  EXPECT_EQ(boot.GetIndexByName(8, "FlashBoot"), BootContainer::kNotFound);
}

TEST(BootContainer, SignAndRc4FlagsAndEmptyEntries) {
  LoaderSpec spec = test::SampleLoader();
  spec.isSigned = true;
  spec.rc4 = true;
  // Appends a third loader entry with no data. Size starts at 1, so a stale value would show
  // instead of the expected 0.
  spec.loaderEntries.push_back({"FlashHead", {}, 0, 0});
  BootContainer boot(Build(spec));
  ASSERT_EQ(boot.Parse(), 0);
  EXPECT_TRUE(boot.IsSigned());
  EXPECT_TRUE(boot.Rc4Flag());
  uint32_t size = 1, delay = 1;
  ASSERT_TRUE(boot.GetEntryProperty(kListLoader, 2, size, delay));
  EXPECT_EQ(size, 0u);
}

TEST(BootContainer, ParseResults) {
  const std::vector<uint8_t> good = Build(test::SampleLoader());
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> change;
    int expected;
  };
  // The merge version is the 32-bit field at offset 10. Under an "LDR " tag, 0x01000000 is
  // accepted and one more is refused. Under "BOOT" even 0xFFFFFFFF passes. Flipping byte 200
  // without resealing must fail at the CRC check.
  const Case cases[] = {
      {"no data", [](auto& b) { b.clear(); }, BootContainer::kNoData},
      {"checksum off by one bit", [](auto& b) { b[200] ^= 1; }, BootContainer::kCrcMismatch},
      // The CRC is checked before the tag.
      {"bad tag, stale CRC", [](auto& b) { b[0] = 'X'; }, BootContainer::kCrcMismatch},
      {"bad tag", [](auto& b) { b[0] = 'X'; Reseal(b); }, BootContainer::kUnknownTag},
      {"LDR at the merge limit", [](auto& b) { std::memcpy(b.data(), "LDR ", 4); le::Put32(&b[10], 0x01000000); Reseal(b); }, 0},
      {"LDR above the merge limit", [](auto& b) { std::memcpy(b.data(), "LDR ", 4); le::Put32(&b[10], 0x01000001); Reseal(b); }, BootContainer::kLdrMergeVersion},
      {"BOOT ignores the merge version", [](auto& b) { le::Put32(&b[10], 0xFFFFFFFF); Reseal(b); }, 0},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy, so the changes never stack.
    std::vector<uint8_t> bytes = good;
    c.change(bytes);
    BootContainer boot(bytes);
    EXPECT_EQ(boot.Parse(), c.expected) << c.what;
    // Every failing code must come with a message.
    if (c.expected != 0) {
      EXPECT_FALSE(boot.ErrorText().empty()) << c.what;
    }
  }
}

}  // namespace
}  // namespace tessel
