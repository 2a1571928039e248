#include "flashing/spare_ecc.h"

namespace tessel {

namespace {

constexpr Bits104 kGenerator{0x4D3BE99C908356D1ull, 0x356ABC32DAull};  // x^104 term dropped
constexpr Bits104 kReflected{0x97DCB25B4C3D56ACull, 0x8B6AC10939ull};
constexpr Bits104 kFinalXor{0xCB7C6C2D529D8C4Eull, 0x37191412C3ull};

constexpr Bits104 ShiftRight(Bits104 r, unsigned n) {
  return {(r.lo >> n) | (r.hi << (64 - n)), r.hi >> n};
}

// Register after eight steps that start from the byte value x: the register
// is linear, so a byte of message is one table look-up.
struct StepTable {
  Bits104 entry[256];
  constexpr StepTable() : entry{} {
    for (unsigned x = 0; x < 256; ++x) {
      Bits104 r{x, 0};
      for (int bit = 0; bit < 8; ++bit) {
        const bool feedback = r.lo & 1;
        r = ShiftRight(r, 1);
        if (feedback) {
          r.lo ^= kReflected.lo;
          r.hi ^= kReflected.hi;
        }
      }
      entry[x] = r;
    }
  }
};

// Built at compile time: nothing is computed or written while devices are served.
constexpr StepTable kTable;

inline void Feed(Bits104& r, const uint8_t* data, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    const Bits104& t = kTable.entry[(r.lo ^ data[i]) & 0xFF];
    r = ShiftRight(r, 8);
    r.lo ^= t.lo;
    r.hi ^= t.hi;
  }
}

SpareParity Finish(Bits104 r) {
  r.lo ^= kFinalXor.lo;
  r.hi ^= kFinalXor.hi;
  SpareParity out{};
  for (size_t i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(r.lo >> (8 * i));
  for (size_t i = 8; i < kSpareEccParityBytes; ++i) out[i] = static_cast<uint8_t>(r.hi >> (8 * (i - 8)));
  return out;
}

}  // namespace

Bits104 SpareEccGenerator() { return kGenerator; }
Bits104 SpareEccReflected() { return kReflected; }
Bits104 SpareEccFinalXor() { return kFinalXor; }

SpareParity SpareEcc(const uint8_t* data512, const uint8_t spare3[3]) {
  Bits104 r;
  Feed(r, data512, 512);
  Feed(r, spare3, 3);
  return Finish(r);
}

SpareParity SpareEccOf(const uint8_t* message, size_t length) {
  Bits104 r;
  Feed(r, message, length);
  return Finish(r);
}

}  // namespace tessel
