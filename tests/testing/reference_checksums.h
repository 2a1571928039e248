#pragma once
// Checksums as their definitions read, bit by bit, for tests that pin layouts
// by bytes no encoder of ours made: they must not share code with image/.
#include <cstddef>
#include <cstdint>

namespace tessel::testing {

// The loader CRC: polynomial 0x04C10DB7, initial value 0, most significant
// bit first, no reflection, no final XOR.
inline uint32_t BitwiseLoaderCrc(const uint8_t* p, size_t n) {
  uint32_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc ^= uint32_t(p[i]) << 24;
    for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C10DB7u : crc << 1;
  }
  return crc;
}

// CRC-32 (zlib): reflected polynomial 0xEDB88320, initial value and final XOR
// 0xFFFFFFFF, least significant bit first.
inline uint32_t BitwiseCrc32(const uint8_t* data, size_t length) {
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320 & (0u - (crc & 1)));
  }
  return ~crc;
}

}  // namespace tessel::testing
