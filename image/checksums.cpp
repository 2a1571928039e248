/*
 * Table-driven CRCs and the RC4 scrambling of loader and ID-block data. MakeTable builds each
 * 256-entry table at compile time from a bit-by-bit step. The MSB-first tables are indexed by the
 * top byte of the running value, and the reflected CRC-32 table by its low byte. Crc16Ccitt works
 * bit by bit without a table. Rc4Block rebuilds the key schedule on every call, which is what lets
 * Rc4Blocks512 treat each 512-byte block on its own.
 */
#include "image/checksums.h"

#include <cctype>
#include <utility>

namespace tessel {

namespace {

template <typename T, typename F>
constexpr std::array<T, 256> MakeTable(F step) {
  std::array<T, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) table[i] = step(i);
  return table;
}

constexpr auto kLoaderCrcTable = MakeTable<uint32_t>([](uint32_t i) {
  uint32_t c = i << 24;
  for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C10DB7u : c << 1;
  return c;
});

constexpr auto kCrc32Table = MakeTable<uint32_t>([](uint32_t i) {
  uint32_t c = i;
  for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
  return c;
});

constexpr auto kCrc16Table = MakeTable<uint16_t>([](uint32_t i) {
  uint16_t c = static_cast<uint16_t>(i << 8);
  for (int k = 0; k < 8; ++k) c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1);
  return c;
});

}  // namespace

uint32_t LoaderCrc32(const uint8_t* data, size_t length, uint32_t crc) {
  // Neither input nor output is inverted, so passing the previous result as crc continues the
  // checksum across pieces.
  for (size_t i = 0; i < length; ++i) crc = (crc << 8) ^ kLoaderCrcTable[(crc >> 24) ^ data[i]];
  return crc;
}

uint16_t Crc16Xmodem(const uint8_t* data, size_t length) {
  uint16_t crc = 0;
  for (size_t i = 0; i < length; ++i)
    crc = static_cast<uint16_t>((crc << 8) ^ kCrc16Table[((crc >> 8) ^ data[i]) & 0xFF]);
  return crc;
}

uint16_t Crc16Ccitt(const uint8_t* data, size_t length) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < length; ++i) {
    crc ^= static_cast<uint16_t>(data[i] << 8);
    for (int k = 0; k < 8; ++k)
      crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

uint32_t Crc32(const uint8_t* data, size_t length, uint32_t crc) {
  // Inverting on entry and on exit lets a previous result continue the checksum: Crc32(b, n2,
  // Crc32(a, n1)) equals the CRC of a followed by b.
  crc = ~crc;
  for (size_t i = 0; i < length; ++i) crc = (crc >> 8) ^ kCrc32Table[(crc ^ data[i]) & 0xFF];
  return ~crc;
}

void Rc4Block(uint8_t* buffer, size_t length, const uint8_t* key, size_t keyLength) {
  // An empty key leaves the buffer unchanged.
  if (keyLength == 0) return;
  uint8_t s[256];
  for (int i = 0; i < 256; ++i) s[i] = static_cast<uint8_t>(i);
  uint8_t j = 0;
  for (int i = 0; i < 256; ++i) {
    // The key bytes repeat cyclically: a 16-byte key feeds positions 0 to 15, then 16 to 31, and
    // so on.
    j = static_cast<uint8_t>(j + s[i] + key[i % keyLength]);
    std::swap(s[i], s[j]);
  }
  uint8_t a = 0, b = 0;
  for (size_t n = 0; n < length; ++n) {
    a = static_cast<uint8_t>(a + 1);
    b = static_cast<uint8_t>(b + s[a]);
    std::swap(s[a], s[b]);
    buffer[n] ^= s[static_cast<uint8_t>(s[a] + s[b])];
  }
}

void Rc4Block(uint8_t* buffer, size_t length, const Rc4Key& key) {
  Rc4Block(buffer, length, key.data(), key.size());
}

void Rc4Blocks512(uint8_t* buffer, size_t length, const Rc4Key& key) {
  // A trailing partial block is left as it is: for 1100 bytes, the blocks at 0 and 512 are
  // processed and the last 76 bytes are untouched.
  for (size_t at = 0; at + 512 <= length; at += 512) Rc4Block(buffer + at, 512, key);
}

bool ParseRc4Key(std::string_view text, Rc4Key& key) {
  Rc4Key out{};
  size_t digits = 0;
  for (char c : text) {
    // Spaces and tabs are skipped anywhere in the text, not only between bytes.
    if (c == ' ' || c == '\t') continue;
    // Rejects a non-hexadecimal character or a 33rd digit at once.
    if (!std::isxdigit(static_cast<unsigned char>(c)) || digits >= 32) return false;
    const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
    // Each byte takes two digits, high nibble first: "A1B2" gives the bytes 0xA1 and 0xB2.
    out[digits / 2] = static_cast<uint8_t>((out[digits / 2] << 4) | v);
    ++digits;
  }
  // With fewer than 32 digits the call fails and leaves key unchanged, since key is written only
  // on success.
  if (digits != 32) return false;
  key = out;
  return true;
}

}  // namespace tessel
