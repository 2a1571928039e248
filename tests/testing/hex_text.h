#pragma once
// Bytes as lower-case hex text, for expected values spelled the way files and
// scenes spell them. Header-only and free of the project's libraries.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace tessel::testing {

inline std::string Hex(const uint8_t* bytes, size_t n) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    out += two;
  }
  return out;
}

}  // namespace tessel::testing
