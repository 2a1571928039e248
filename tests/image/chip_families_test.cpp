#include "image/chip_families.h"

#include <gtest/gtest.h>

namespace tessel {
namespace {

TEST(ChipFamilies, NamesWithTheirCodes) {
  const struct {
    uint32_t code;
    const char* text;
  } cases[] = {
      {0x80, "RK32 (0x80)"},
      {0x30, "RKNANO (0x30)"},
      {0x33323838, "RK3288 (0x33323838)"},  // a newer chip: its code spells the name
      {0x350A, "0x350A"},                   // a PID the vendor rule took as the type: no name
      {0, "0x0"},
      {0x33320A38, "0x33320A38"},           // not all letters and digits
  };
  for (const auto& c : cases) EXPECT_EQ(ChipText(c.code), c.text) << std::hex << c.code;
}

TEST(ChipFamilies, NamesReadBack) {
  const struct {
    const char* text;
    bool ok;
    uint32_t code;
  } cases[] = {
      {"RK3288", true, 0x33323838}, {"RKNANO", true, 0x30}, {"RK32", true, 0x80}, {"0x51", true, 0x51},
      {"128", true, 128},           {"banana", false, 0},   {"RK32xx", false, 0}, {"", false, 0},
      {"-1", false, 0},             {"0x100000000", false, 0},
  };
  for (const auto& c : cases) {
    uint32_t chip = 0xDEAD;
    EXPECT_EQ(ChipCodeFromName(c.text, chip), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(chip, c.code) << c.text;
    }
  }
}

TEST(ChipFamilies, ChipInformationNamesTheDevice) {
  const uint8_t rk29[4] = {'X', '0', '9', '2'};
  const uint8_t rk3568[4] = {'8', '6', '5', '3'};  // a newer chip answers its code, little-endian
  EXPECT_EQ(FamilyCodeOfChipInfo(rk29), 0x50u);
  EXPECT_EQ(FamilyCodeOfChipInfo(rk3568), 0u);
  EXPECT_EQ(ChipMismatchText(0x33323838, rk29), "the package is for RK3288 (0x33323838), the device is RK29 (0x50)");
  EXPECT_EQ(ChipMismatchText(0x80, rk3568), "the package is for RK32 (0x80), the device is RK3568 (0x33353638)");
}

}  // namespace
}  // namespace tessel
