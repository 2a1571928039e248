#pragma once
// sn.dat files made byte by byte for the tests, with their CRCs from the
// tests' own bitwise CRC-32.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "image/le_bytes.h"
#include "testing/reference_checksums.h"

namespace tessel::testing {

struct SnFile {
  std::vector<uint8_t> status;
  uint32_t length = 10;
  uint32_t headerSize = 0;  // 0: 24 + N + 4 + 4 spare bytes

  // Serial number i is "SN-" and i in seven digits.
  static std::string Serial(size_t i) {
    std::string digits = std::to_string(i);
    return "SN-" + std::string(7 - std::min<size_t>(7, digits.size()), '0') + digits;
  }

  std::vector<uint8_t> Bytes() const {
    const size_t n = status.size();
    const size_t h = headerSize ? headerSize : 24 + n + 8;
    std::vector<uint8_t> b(h + 60 * n, 0);
    std::memcpy(&b[0], "SNDF", 4);
    le::Put32(&b[4], static_cast<uint32_t>(h));
    le::Put32(&b[8], static_cast<uint32_t>(n));
    le::Put32(&b[12], static_cast<uint32_t>(std::count(status.begin(), status.end(), 0)));
    le::Put32(&b[16], length);
    std::copy(status.begin(), status.end(), b.begin() + 24);
    for (size_t i = 0; i < n; ++i) {
      const std::string s = Serial(i);
      std::memcpy(&b[h + 60 * i], s.data(), s.size());
    }
    Seal(b);
    return b;
  }
  // Recomputes both CRCs.
  static void Seal(std::vector<uint8_t>& b) {
    const uint32_t h = le::Get32(&b[4]);
    le::Put32(&b[20], BitwiseCrc32(b.data() + h, b.size() - h));
    le::Put32(&b[h - 4], BitwiseCrc32(b.data(), h - 4));
  }
};

}  // namespace tessel::testing
