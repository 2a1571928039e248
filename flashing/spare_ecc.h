#pragma once
// The BCH code of the spare bytes of raw NAND ID-block sectors: a binary BCH
// code over GF(2^13) that corrects 8 bit errors in 512 data bytes and the
// first three spare bytes; its 104-bit parity fills spare bytes 3 to 15.
#include <array>
#include <cstddef>
#include <cstdint>

namespace tessel {

inline constexpr size_t kSpareEccParityBytes = 13;
using SpareParity = std::array<uint8_t, kSpareEccParityBytes>;

// A 104-bit value as two words: bits 0-63 and bits 64-103.
struct Bits104 {
  uint64_t lo = 0;
  uint64_t hi = 0;
  bool operator==(const Bits104&) const = default;
};

// The generator g(x) (bit i = coefficient of x^i, x^104 omitted), its reflected
// form Q (bit 103 - i = coefficient of x^i) with which the register is
// stepped, and the value the register is XORed with at the end.
Bits104 SpareEccGenerator();
Bits104 SpareEccReflected();
Bits104 SpareEccFinalXor();

// Parity of the message made of the 512 data bytes followed by three spare
// bytes (0xFF, 0xFF and 0x69 or 0xFF in an ID-block sector).
SpareParity SpareEcc(const uint8_t* data512, const uint8_t spare3[3]);
// Parity of a message of any length (tests, checkers).
SpareParity SpareEccOf(const uint8_t* message, size_t length);

}  // namespace tessel
