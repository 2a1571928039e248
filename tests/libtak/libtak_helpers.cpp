/*
 * Turns bytes into lowercase hex, two digits per byte with the high nibble first, and copies the
 * seeded random bytes of testing into a string.
 */
#include "libtak_helpers.h"

namespace tessel::tak_test {

std::string ToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 0x0F]);
  }
  return hex;
}

std::string SampleBytes(size_t count, unsigned seed) {
  const std::vector<uint8_t> bytes = testing::RandomBytes(count, seed);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace tessel::tak_test
