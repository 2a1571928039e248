#pragma once
// A package signing key for the key-hash (efuse) tests: the loader's FlashData
// record that carries it, and the hash and efuse bits a chip must hold for it,
// computed here with OpenSSL, apart from the code under test.
#include <openssl/sha.h>

#include <array>
#include <cstring>
#include <vector>

#include "image/checksums.h"
#include "testing/sample_bytes.h"

namespace tessel::testing {

struct SigningKey {
  explicit SigningKey(uint32_t seed) : key(RandomBytes(512, seed)) { SHA256(key.data(), key.size(), hash.data()); }

  // A 2048-bit key record in the loader's FlashData entry (the words in
  // standard order), scrambled as the loader carries it.
  std::vector<uint8_t> FlashData() const {
    std::vector<uint8_t> data(2048, 0);
    std::memcpy(data.data(), "RSAK", 4);
    data[8] = 0x23;
    std::copy(key.begin(), key.end(), data.begin() + 32);
    Rc4Blocks512(data.data(), data.size(), kDefaultIdbRc4Key);
    return data;
  }

  // The hash of another key: this one's with one bit flipped.
  std::array<uint8_t, SHA256_DIGEST_LENGTH> OtherHash() const {
    auto other = hash;
    other[0] ^= 1;
    return other;
  }

  std::vector<uint8_t> key;
  std::array<uint8_t, SHA256_DIGEST_LENGTH> hash{};
};

// An eMMC device in Loader mode with an ID block, whose chip's efuse holds
// `efuseHash` (32 bytes; none: blank).
inline std::string EfuseDevice(const uint8_t* efuseHash) {
  std::string device = R"({"layer": "1-1", "profile": "emmc", "state": "flash", "idBlock": {})";
  if (efuseHash) device += R"(, "efuseHash": ")" + Hex(efuseHash, SHA256_DIGEST_LENGTH) + "\"";
  return device + "}";
}

// One byte per bit of the hash, least significant bit first.
inline std::vector<uint8_t> EfuseBits(const uint8_t* hash, size_t n) {
  std::vector<uint8_t> bits(n * 8);
  for (size_t i = 0; i < bits.size(); ++i) bits[i] = (hash[i / 8] >> (i % 8)) & 1;
  return bits;
}

}  // namespace tessel::testing
