#pragma once
// Reproducible test data: the same bytes for the same seed, other bytes for
// another seed. Header-only and free of the project's libraries.
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace tessel::testing {

inline std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(size);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

}  // namespace tessel::testing
