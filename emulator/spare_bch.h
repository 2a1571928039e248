#pragma once
// The BCH code that protects an ID-block sector on raw NAND, from the device's
// side: a binary BCH code over GF(2^13) (x^13 + x^10 + x^8 + x^7 + x^5 + x^3 +
// x^2 + x + 1) that corrects 8 bit errors. A sector of 528 bytes is read as one
// bit stream, bytes in order and bits from bit 0 up, the first bit being the
// highest power; the 515 bytes of data and spare bytes 0-2 are the message,
// spare bytes 3-15 the 104 parity bits. All bits inverted, a valid sector is a
// code word, so an erased sector (all 0xFF) is valid.
//
// Derived here from the field and the roots alpha^1..alpha^16, not from the
// host's encoder, so that a fault in either shows up as a disagreement.
#include <array>
#include <cstdint>
#include <span>

namespace tessel::emu {

struct SpareBch {
  static constexpr size_t kSectorBytes = 528;
  static constexpr size_t kMessageBytes = 515;
  static constexpr size_t kParityBytes = 13;

  // Generator polynomial, bit i = coefficient of x^i (degree 104), computed as
  // the product of the minimal polynomials of alpha, alpha^3, ..., alpha^15.
  static unsigned __int128 Generator();
  // The eight odd syndromes of a 528-byte sector; all zero for a valid one.
  static std::array<uint16_t, 8> Syndromes(std::span<const uint8_t, kSectorBytes> sector);
  static bool Valid(std::span<const uint8_t, kSectorBytes> sector);
  // The 13 parity bytes of a message (fixtures that play a flashed device).
  static std::array<uint8_t, kParityBytes> Parity(std::span<const uint8_t, kMessageBytes> message);
};

}  // namespace tessel::emu
