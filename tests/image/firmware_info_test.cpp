/*
 * Checks chip family names, firmware and loader version texts, the partition size check over built
 * packages, and the key hash that ComputeKeyHash derives from a loader. LoaderWithKey scrambles
 * the FlashBoot and FlashData entries with Rc4Blocks512 before building, so ComputeKeyHash must
 * unscramble them with the key it is given. The hash cases cover a FlashBoot record, FlashData
 * records with different order bits, no key at all and a wrong scrambling key.
 */
#include "image/firmware_info.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "image/boot_container.h"
#include "image/le_bytes.h"
#include "image/update_image.h"
#include "image_test_util.h"
#include "support/log_file.h"

namespace tessel {
namespace {

TEST(FirmwareInfo, ChipFamilyNames) {
  EXPECT_EQ(ChipFamilyName(0x50), "RK29");
  EXPECT_EQ(ChipFamilyName(0x31), "RKSMART");
  EXPECT_EQ(ChipFamilyName(0x33323838), "RK3288");
}

TEST(FirmwareInfo, VersionTexts) {
  // The top byte and next byte are major and minor, and the low 16 bits are the build number. By
  // default 0x010A0010 prints these digits in hex as "1.a.10"; with true it prints them in decimal
  // as "1.10.16".
  EXPECT_EQ(FirmwareVersionText(0x01020003), "1.2.03");
  EXPECT_EQ(FirmwareVersionText(0x01020003, true), "1.2.03");
  EXPECT_EQ(FirmwareVersionText(0x010A0010), "1.a.10");
  EXPECT_EQ(FirmwareVersionText(0x010A0010, true), "1.10.16");
  // The high byte and the low byte print as hex digits, the low one padded to two, so 0x0105 gives
  // "1.05".
  EXPECT_EQ(LoaderVersionText(0x0245), "2.45");
  EXPECT_EQ(LoaderVersionText(0x0105), "1.05");
}

TEST(FirmwareInfo, PartitionSizeCheck) {
  testing::TempFolder dir;
  LogFile log(dir.Path(), "Log", true);
  // With extra 0 the data fill the partition exactly. One more byte makes the check fail and name
  // the partition.
  for (int extra : {0, 1}) {
    PackageSpec spec = test::SamplePackage();
    // "misc" has 0x2000 sectors.
    spec.files[0].data.bytes = testing::RandomBytes(0x2000 * 512 + extra, 1);
    ASSERT_TRUE(BuildPackage(spec, dir / "p.img"));
    UpdateImage image;
    ASSERT_EQ(image.Open(dir / "p.img", false), 0);
    std::string name;
    EXPECT_EQ(CheckPartitionSize(image, &log, &name), extra == 0);
    EXPECT_EQ(name, extra ? "misc" : "");
  }
}

// A loader whose FlashData carries a key record, scrambled as in the ID block.
BootContainer LoaderWithKey(const std::vector<uint8_t>& flashBoot, const std::vector<uint8_t>& flashData) {
  // FlashData goes into loader entry 0 and FlashBoot into entry 1. Both are scrambled per 512-byte
  // block with the default key.
  LoaderSpec spec = test::SampleLoader();
  std::vector<uint8_t> boot = flashBoot, data = flashData;
  Rc4Blocks512(boot.data(), boot.size(), kDefaultIdbRc4Key);
  Rc4Blocks512(data.data(), data.size(), kDefaultIdbRc4Key);
  spec.loaderEntries[0].data.bytes = data;
  spec.loaderEntries[1].data.bytes = boot;
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(BuildLoader(spec, bytes));
  BootContainer container(bytes);
  EXPECT_EQ(container.Parse(), 0);
  return container;
}

TEST(FirmwareInfo, KeyHashFromFlashBootAndFlashData) {
  const std::vector<uint8_t> key = testing::RandomBytes(512, 21);
  std::vector<uint8_t> none(1024, 0);

  // FlashBoot: "RSAK" at 8, 2048 bits at 16, key at 18; words hashed little-endian.
  std::vector<uint8_t> flashBoot(1024, 0);
  std::memcpy(&flashBoot[8], "RSAK", 4);
  le::Put16(&flashBoot[16], 2048);
  std::copy(key.begin(), key.end(), flashBoot.begin() + 18);
  KeyHash hash;
  ASSERT_TRUE(ComputeKeyHash(LoaderWithKey(flashBoot, none), hash));
  std::vector<uint8_t> swapped = key;
  // The FlashBoot form hashes the key with each 4-byte word reversed, so the expected hash is
  // taken over the swapped copy.
  for (size_t i = 0; i < swapped.size(); i += 4) std::reverse(&swapped[i], &swapped[i + 4]);
  uint8_t expected[32];
  SHA256(swapped.data(), swapped.size(), expected);
  EXPECT_EQ(hash.keyBits, 2048);
  EXPECT_EQ(hash.hashLength, 32u);
  EXPECT_EQ(std::memcmp(hash.hash.data(), expected, 32), 0);
  // efuse holds the hash bits least significant first, with bit j of byte i at index 8 * i + j.
  EXPECT_EQ(hash.efuse[0], expected[0] & 1);
  EXPECT_EQ(hash.efuse[8 * 31 + 7], expected[31] >> 7);

  // FlashData with both order bits: the standard SHA-256.
  std::vector<uint8_t> flashData(1024, 0);
  std::memcpy(&flashData[0], "RSAK", 4);
  // With 0x23 at offset 8, the key at 32 is hashed in its stored byte order.
  flashData[8] = 0x23;
  std::copy(key.begin(), key.end(), flashData.begin() + 32);
  ASSERT_TRUE(ComputeKeyHash(LoaderWithKey(none, flashData), hash));
  SHA256(key.data(), key.size(), expected);
  EXPECT_EQ(std::memcmp(hash.hash.data(), expected, 32), 0);

  // FlashData with high nibble 1: a 1024-bit key and SHA-1 of 256 bytes.
  flashData[8] = 0x10;
  testing::TempFolder dir;
  LogFile log(dir.Path(), "Log", true);
  // Passing a log writes key_hash.bin and the 256 key bytes as key.bin into the log folder.
  ASSERT_TRUE(ComputeKeyHash(LoaderWithKey(none, flashData), hash, kDefaultIdbRc4Key, &log));
  SHA1(key.data(), 256, expected);
  EXPECT_EQ(hash.keyBits, 1024);
  EXPECT_EQ(hash.hashLength, 20u);
  EXPECT_EQ(std::memcmp(hash.hash.data(), expected, 20), 0);
  EXPECT_EQ(test::ReadFileBytes(dir / "key_hash.bin"), std::vector<uint8_t>(expected, expected + 20));
  EXPECT_EQ(test::ReadFileBytes(dir / "key.bin").size(), 256u);

  // No key anywhere, or the wrong scrambling key.
  EXPECT_FALSE(ComputeKeyHash(LoaderWithKey(none, none), hash));
  Rc4Key other = kDefaultIdbRc4Key;
  other[0] ^= 1;
  // Flipping one bit of the scrambling key must make the FlashBoot key record unreadable.
  EXPECT_FALSE(ComputeKeyHash(LoaderWithKey(flashBoot, none), hash, other));
}

}  // namespace
}  // namespace tessel
