/*
 * Checks the BCH code over a 528-byte sector: a 515-byte message followed by 13 parity bytes. The
 * tests cover the generator polynomial computed from the field, parity for fixed messages, and
 * Valid rejecting corrupted sectors. Sector builds a code word by copying a message and appending
 * Parity's output.
 */
#include <gtest/gtest.h>

#include <random>

#include "emulator/spare_bch.h"

namespace tessel::emu {
namespace {

// 515 + 13 = 528, so the parity fills the array exactly to its end.
std::array<uint8_t, 528> Sector(std::array<uint8_t, 515> message) {
  std::array<uint8_t, 528> s{};
  std::copy(message.begin(), message.end(), s.begin());
  const auto parity = SpareBch::Parity(message);
  std::copy(parity.begin(), parity.end(), s.begin() + 515);
  return s;
}

TEST(SpareBch, GeneratorFromTheFieldIsTheKnownDegree104Polynomial) {
  // A degree-104 polynomial needs more than 64 bits, so it is compared as two 64-bit halves.
  const unsigned __int128 g = SpareBch::Generator();
  const uint64_t high = static_cast<uint64_t>(g >> 64), low = static_cast<uint64_t>(g);
  EXPECT_EQ(high, 0x1356ABC32DAull);
  EXPECT_EQ(low, 0x4D3BE99C908356D1ull);
}

TEST(SpareBch, KnownParityVectors) {
  std::array<uint8_t, 515> zeros{};
  zeros[512] = 0xFF;
  zeros[513] = 0xFF;
  zeros[514] = 0x69;
  const std::array<uint8_t, 13> want = {0x7B, 0x35, 0x46, 0x57, 0x42, 0x0D, 0x60, 0x13, 0x84, 0x87, 0xA6, 0x0A, 0x7C};
  EXPECT_EQ(SpareBch::Parity(zeros), want);
  std::array<uint8_t, 515> ones;
  ones.fill(0xFF);
  std::array<uint8_t, 13> allOnes;
  allOnes.fill(0xFF);
  EXPECT_EQ(SpareBch::Parity(ones), allOnes);  // an erased page is a code word
}

// Any error of up to 16 bits (twice what the code corrects) gives a non-zero
// syndrome; so does a swapped pair of parity bytes.
TEST(SpareBch, SyndromesCatchCorruption) {
  // A fixed seed makes the message and the error positions the same on every run.
  std::mt19937 rng(5);
  std::array<uint8_t, 515> message;
  for (auto& b : message) b = static_cast<uint8_t>(rng());
  const auto good = Sector(message);
  ASSERT_TRUE(SpareBch::Valid(good));
  for (int errors : {1, 2, 8, 9, 16}) {
    auto bad = good;
    for (int e = 0; e < errors; ++e) {
      // The range covers all 528 * 8 = 4224 bits, so errors can land in the parity as well as the
      // message. Two flips at one position cancel, which is why an unchanged sector is skipped
      // below.
      const unsigned bit = (rng() % (528 * 8));
      bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    }
    if (bad == good) continue;
    EXPECT_FALSE(SpareBch::Valid(bad)) << errors << " bit errors";
  }
  auto swapped = good;
  // Bytes 515 and 516 are the first two parity bytes. If they happen to be equal, the swap changes
  // nothing, so it is not checked.
  std::swap(swapped[515], swapped[516]);
  if (swapped != good) {
    EXPECT_FALSE(SpareBch::Valid(swapped));
  }
}

}  // namespace
}  // namespace tessel::emu
