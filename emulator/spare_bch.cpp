/*
 * Builds GF(2^13) tables once and derives the generator from them. Syndromes evaluates the
 * inverted bit stream at alpha^1, alpha^3, ..., alpha^15, and Valid wants all eight results to be
 * zero. Parity divides the inverted message by the generator.
 */
#include "emulator/spare_bch.h"

#include <vector>

namespace tessel::emu {
namespace {

constexpr unsigned kM = 13;
constexpr unsigned kOrder = (1u << kM) - 1;  // 8191
constexpr unsigned kPrimitive = 0x25AF;     // x^13 + x^10 + x^8 + x^7 + x^5 + x^3 + x^2 + x + 1
constexpr unsigned kParityBits = 104;
// 4224 bits, far below 8191: a shortened code, where stream bit k stands for x^(4223-k).
constexpr unsigned kCodeBits = SpareBch::kSectorBytes * 8;

struct Field {
  // exp[i] = alpha^i for i in 0..8190; log is its inverse, and log[0] is never set because Mul
  // returns before reading it.
  std::array<uint16_t, kOrder> exp{};
  std::array<uint16_t, kOrder + 1> log{};
  Field() {
    unsigned v = 1;
    for (unsigned i = 0; i < kOrder; ++i) {
      exp[i] = static_cast<uint16_t>(v);
      log[v] = static_cast<uint16_t>(i);
      v <<= 1;
      if (v & (1u << kM)) v ^= kPrimitive;
    }
  }
  uint16_t Mul(uint16_t a, uint16_t b) const {
    if (!a || !b) return 0;
    // Adding logs modulo 8191 multiplies the powers; e.g. alpha^8000 * alpha^500 = alpha^309.
    return exp[(log[a] + log[b]) % kOrder];
  }
};

const Field& Gf() {
  static const Field field;
  return field;
}

unsigned __int128 ComputeGenerator() {
  const Field& f = Gf();
  unsigned __int128 g = 1;
  for (unsigned root = 1; root < 16; root += 2) {
    // Minimal polynomial of alpha^root: the product of (x + alpha^(root*2^t)).
    std::vector<uint16_t> poly{1};  // coefficients in GF(2^13), poly[i] of x^i
    unsigned e = root;
    // The 13 conjugates alpha^root, alpha^(2 root), alpha^(4 root), ... each contribute a factor
    // (x + a), so poly ends with 14 coefficients.
    for (unsigned t = 0; t < kM; ++t) {
      const uint16_t a = f.exp[e % kOrder];
      std::vector<uint16_t> next(poly.size() + 1, 0);
      for (size_t i = 0; i < poly.size(); ++i) {
        next[i + 1] ^= poly[i];
        next[i] ^= f.Mul(poly[i], a);
      }
      poly = std::move(next);
      e = e * 2 % kOrder;
    }
    unsigned minimal = 0;  // binary: every coefficient is 0 or 1
    for (size_t i = 0; i < poly.size(); ++i)
      if (poly[i]) minimal |= 1u << i;
    unsigned __int128 product = 0;  // carry-less multiply
    for (unsigned i = 0; i <= kM; ++i)
      if (minimal >> i & 1) product ^= g << i;
    g = product;
  }
  return g;
}

// True when bit k is 0: a stored 0 counts as a 1 of the code, so an 0xFF byte reads as eight
// zeros.
bool Bit(std::span<const uint8_t> bytes, unsigned k) { return (bytes[k / 8] >> (k % 8) & 1) == 0; }  // inverted

}  // namespace

unsigned __int128 SpareBch::Generator() {
  static const unsigned __int128 g = ComputeGenerator();
  return g;
}

std::array<uint16_t, 8> SpareBch::Syndromes(std::span<const uint8_t, kSectorBytes> sector) {
  const Field& f = Gf();
  std::array<uint16_t, 8> s{};
  for (unsigned k = 0; k < kCodeBits; ++k) {
    if (!Bit(sector, k)) continue;
    const unsigned power = kCodeBits - 1 - k;
    for (unsigned j = 0; j < 8; ++j) s[j] ^= f.exp[(2 * j + 1) * power % kOrder];
  }
  return s;
}

bool SpareBch::Valid(std::span<const uint8_t, kSectorBytes> sector) {
  for (uint16_t v : Syndromes(sector))
    if (v) return false;
  return true;
}

std::array<uint8_t, SpareBch::kParityBytes> SpareBch::Parity(std::span<const uint8_t, kMessageBytes> message) {
  const unsigned __int128 g = Generator();
  const unsigned __int128 mask = (static_cast<unsigned __int128>(1) << kParityBits) - 1;
  unsigned __int128 r = 0;  // bit i = coefficient of x^i of the remainder
  for (unsigned k = 0; k < kMessageBytes * 8; ++k) {
    // The feedback is the incoming bit plus the remainder's top coefficient, as in long division
    // of message times x^104 by the generator.
    const bool feedback = Bit(message, k) ^ static_cast<bool>(r >> (kParityBits - 1) & 1);
    r = (r << 1) & mask;
    // The x^104 term of the generator is masked off because it only cancels the bit shifted out of
    // the top.
    if (feedback) r ^= g & mask;
  }
  std::array<uint8_t, kParityBytes> out{};
  for (unsigned i = 0; i < kParityBits; ++i) {
    const unsigned k = kParityBits - 1 - i;  // position of x^i in the parity bit stream
    // Example: the x^103 coefficient goes to k = 0, bit 0 of out[0]; set coefficients are stored
    // as 0.
    if (!(r >> i & 1)) out[k / 8] |= static_cast<uint8_t>(1u << (k % 8));  // inverted back
  }
  return out;
}

}  // namespace tessel::emu
