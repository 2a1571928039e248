/*
 * Checks the CRC-16 and CRC-32 functions against check values over the nine digits, and checks
 * LoaderCrc32 against fixed values, a bit-at-a-time reference and a computation continued over two
 * pieces. It also checks Rc4Block against keystreams, Rc4Blocks512's per-block behaviour and
 * ParseRc4Key's accepted and refused texts.
 */
#include "image/checksums.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "testing/reference_checksums.h"

namespace tessel {
namespace {

using testing::BitwiseLoaderCrc;

// Only the nine digits are read, since every caller passes length 9.
const uint8_t* Digits() { return reinterpret_cast<const uint8_t*>("123456789"); }

TEST(Checksums, PublishedCheckValues) {
  EXPECT_EQ(Crc16Xmodem(Digits(), 9), 0x31C3);  // CRC-16/XMODEM
  EXPECT_EQ(Crc16Ccitt(Digits(), 9), 0x29B1);   // CRC-16/CCITT-FALSE
  EXPECT_EQ(Crc32(Digits(), 9), 0xCBF43926u);   // CRC-32 (zlib, UEFI)
}

TEST(Checksums, LoaderCrc32FollowsItsDefinition) {
  EXPECT_EQ(LoaderCrc32(Digits(), 9), 0x889A9615u);
  EXPECT_EQ(LoaderCrc32(reinterpret_cast<const uint8_t*>("abc"), 3), 0x3A06543Eu);
  std::vector<uint8_t> data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  // The data follow i * 131 + 7 truncated to a byte, so every byte value occurs across the 1000
  // bytes.
  EXPECT_EQ(LoaderCrc32(data.data(), data.size()), BitwiseLoaderCrc(data.data(), data.size()));
  // Continuing over a second piece gives the CRC of the whole.
  EXPECT_EQ(LoaderCrc32(data.data() + 400, 600, LoaderCrc32(data.data(), 400)),
            LoaderCrc32(data.data(), data.size()));
}

// RFC 6229 keystreams: encrypting zeros yields the keystream.
struct Rc4Vector {
  // Offset is the keystream position where the 16 compared bytes begin.
  std::vector<uint8_t> key;
  size_t offset;
  std::vector<uint8_t> stream;
};

TEST(Checksums, Rc4MatchesRfc6229) {
  const std::vector<uint8_t> key40 = {0x01, 0x02, 0x03, 0x04, 0x05};
  std::vector<uint8_t> key128(16);
  for (int i = 0; i < 16; ++i) key128[i] = static_cast<uint8_t>(i + 1);
  const Rc4Vector vectors[] = {
      {key40, 0, {0xb2, 0x39, 0x63, 0x05, 0xf0, 0x3d, 0xc0, 0x27, 0xcc, 0xc3, 0x52, 0x4a, 0x0a, 0x11, 0x18, 0xa8}},
      {key40, 16, {0x69, 0x82, 0x94, 0x4f, 0x18, 0xfc, 0x82, 0xd5, 0x89, 0xc4, 0x03, 0xa4, 0x7a, 0x0d, 0x09, 0x19}},
      {key128, 0, {0x9a, 0xc7, 0xcc, 0x9a, 0x60, 0x9d, 0x1e, 0xf7, 0xb2, 0x93, 0x28, 0x99, 0xcd, 0xe4, 0x1b, 0x97}},
      {key128, 16, {0x52, 0x48, 0xc4, 0x95, 0x90, 0x14, 0x12, 0x6a, 0x6e, 0x8a, 0x84, 0xf1, 0x1d, 0x1a, 0x9e, 0x1c}},
  };
  for (const auto& v : vectors) {
    // The buffer is offset + 16 zeros. RC4 XORs the keystream in, so the bytes from offset on are
    // the keystream itself.
    std::vector<uint8_t> buffer(v.offset + 16, 0);
    Rc4Block(buffer.data(), buffer.size(), v.key.data(), v.key.size());
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + v.offset, buffer.end()), v.stream)
        << "key of " << v.key.size() * 8 << " bits at offset " << v.offset;
  }
  // The 16-byte key form agrees with the general one.
  Rc4Key key{};
  // Rc4Key is a fixed 16-byte array, so the 128-bit key fills it exactly.
  std::memcpy(key.data(), key128.data(), 16);
  std::vector<uint8_t> a(16, 0);
  Rc4Block(a.data(), a.size(), key);
  EXPECT_EQ(a, vectors[2].stream);
}

TEST(Checksums, Rc4BlocksAreIndependentAndTwiceRestores) {
  std::vector<uint8_t> data(512 * 2 + 100);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> scrambled = data;
  // Each whole 512-byte block restarts the keystream, so equal XOR differences between the two
  // blocks show the same stream.
  Rc4Blocks512(scrambled.data(), scrambled.size(), kDefaultIdbRc4Key);
  // Both whole blocks use the same keystream; the partial tail stays plain.
  for (size_t i = 0; i < 512; ++i) EXPECT_EQ(scrambled[i] ^ data[i], scrambled[512 + i] ^ data[512 + i]);
  EXPECT_TRUE(std::equal(data.begin() + 1024, data.end(), scrambled.begin() + 1024));
  // XOR with the same keystream twice restores the data, and the plain tail is untouched both
  // times.
  Rc4Blocks512(scrambled.data(), scrambled.size(), kDefaultIdbRc4Key);
  EXPECT_EQ(scrambled, data);
}

TEST(Checksums, ParsesTheKeySetting) {
  Rc4Key key{};
  EXPECT_TRUE(ParseRc4Key("7C4E0304550509072D2C7B38170D1711", key));
  EXPECT_EQ(key, kDefaultIdbRc4Key);
  // Hex digits may be lower case and separated by spaces.
  EXPECT_TRUE(ParseRc4Key("7c 4e 03 04 55 05 09 07 2d 2c 7b 38 17 0d 17 11", key));
  EXPECT_EQ(key, kDefaultIdbRc4Key);
  // The refused texts are empty, too short, one digit short of 32, one digit over 32, and
  // containing non-hex characters.
  for (const char* bad : {"", "7C4E", "7C4E0304550509072D2C7B38170D171", "7C4E0304550509072D2C7B38170D17111",
                          "ZZ4E0304550509072D2C7B38170D1711"})
    EXPECT_FALSE(ParseRc4Key(bad, key)) << bad;
}

}  // namespace
}  // namespace tessel
