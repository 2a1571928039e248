/*
 * Pins the text helpers case by case: reading numbers the way the C run-time does but in 32 bits,
 * writing them in any radix or with fixed decimals, stepping digit strings, escaping text for a
 * terminal and comparing without case.
 */
#include "support/text_util.h"

#include <gtest/gtest.h>

#include <climits>

namespace tessel {
namespace {

TEST(TextToUnsigned, FollowsTheCRunTimeWith32Bits) {
  struct Case {
    const char* text;
    int base;
    uint32_t value;
  };
  // Base 0 takes the radix from the prefix, so "09" is octal and stops at the 9. Negative text
  // wraps modulo 2^32 ("-2" gives 0xFFFFFFFE), any magnitude past 32 bits saturates to 0xFFFFFFFF
  // whatever its sign, and a base outside 2..36 gives 0.
  const Case cases[] = {
      {"0x2207", 0, 0x2207},   {"0X2207", 0, 0x2207}, {"8711", 0, 8711},      {"010", 0, 8},
      {"09", 0, 0},            {"-1", 0, 0xFFFFFFFF}, {"-2", 10, 0xFFFFFFFE}, {"4294967295", 10, 0xFFFFFFFF},
      {"4294967296", 10, 0xFFFFFFFF},                 {"-4294967296", 10, 0xFFFFFFFF},
      {" \t+12abc", 10, 12},   {"", 0, 0},            {"0x", 0, 0},           {"0xg", 16, 0},
      {"ff", 16, 255},         {"0xff", 16, 255},     {"z", 36, 35},          {"12", 1, 0},
      {"12", 37, 0},           {"99999999999999999999999", 0, 0xFFFFFFFF},
  };
  for (const Case& c : cases) EXPECT_EQ(TextToUnsigned(c.text, c.base), c.value) << c.text << " base " << c.base;
}

TEST(TextToInt, DecimalWithSignAndLimits) {
  struct Case {
    const char* text;
    int32_t value;
  };
  // Always decimal, so "0x10" stops at the x; the sign must touch the digits, and values past 32
  // bits clamp to INT_MAX or INT_MIN.
  const Case cases[] = {
      {"42", 42},          {"  -7x", -7},        {"abc", 0},       {"", 0},
      {"\n\v\f\r 5", 5},   {"0x10", 0},          {"+0012", 12},    {"- 3", 0},
      {"2147483647", INT_MAX}, {"2147483648", INT_MAX}, {"-2147483648", INT_MIN}, {"-9999999999", INT_MIN},
  };
  for (const Case& c : cases) EXPECT_EQ(TextToInt(c.text), c.value) << c.text;
}

TEST(UnsignedToText, LowerCaseDigitsInAnyRadix) {
  EXPECT_EQ(UnsignedToText(255, 16), "ff");
  EXPECT_EQ(UnsignedToText(0, 2), "0");
  EXPECT_EQ(UnsignedToText(5, 2), "101");
  EXPECT_EQ(UnsignedToText(0xFFFFFFFF, 10), "4294967295");
  EXPECT_EQ(UnsignedToText(0xFFFFFFFF, 36), "1z141z3");
  // A radix outside 2..36 yields an empty string, not digits.
  EXPECT_EQ(UnsignedToText(5, 1), "");
  EXPECT_EQ(UnsignedToText(5, 37), "");
}

TEST(FixedToText, FixedDecimals) {
  EXPECT_EQ(FixedToText(3.14159, 2), "3.14");
  EXPECT_EQ(FixedToText(1, 3), "1.000");
  // Ties go to the even digit, as -0.75 to -0.8 and 12.5 to 12 show.
  EXPECT_EQ(FixedToText(-0.75, 1), "-0.8");
  EXPECT_EQ(FixedToText(12.5, 0), "12");
}

TEST(IncrementDecimalText, KeepsLengthAndWraps) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The result keeps the input's length, carrying left and wrapping all nines to zeros; a sign, a
  // space, any other non-digit or empty input gives an empty string.
  const Case cases[] = {{"0099", "0100"}, {"999", "000"}, {"12A4", ""}, {"", ""},
                        {"0", "1"},       {"-1", ""},     {"1 ", ""},   {"19", "20"}};
  for (const Case& c : cases) EXPECT_EQ(IncrementDecimalText(c.in), c.out) << c.in;
}

// Only what could steer a terminal is escaped; readable text of any script stays.
TEST(TerminalSafe, EscapesControlsAndBrokenUtf8) {
  // Each escaped byte becomes \x and two upper-case hex digits, and every byte of a broken
  // sequence is escaped.
  const std::pair<std::string, std::string> cases[] = {
      {"boot", "boot"},
      {"a\x1b[2Jb", "a\\x1B[2Jb"},
      {"bell\x07 del\x7f nul" + std::string(1, '\0'), "bell\\x07 del\\x7F nul\\x00"},
      {"line\r\nnext\t", "line\\x0D\\x0Anext\\x09"},
      {"Gr\xC3\xBC\xC3\x9F" "e \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80", "Gr\xC3\xBC\xC3\x9F" "e \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80"},
      {"c1 \xC2\x9B" "31m", "c1 \\xC2\\x9B" "31m"},                      // CSI as a C1 control
      {"\xFF\xC0\xAF", "\\xFF\\xC0\\xAF"},                              // never UTF-8; an overlong "/"
      {"cut \xE4\xB8", "cut \\xE4\\xB8"},                                  // a sequence cut short
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},                               // a surrogate
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(TerminalSafe(in), out) << in;
}

TEST(CompareNoCase, LettersCompareAsLowerCase) {
  EXPECT_TRUE(EqualsNoCase("Language", "LANGUAGE"));
  EXPECT_FALSE(EqualsNoCase("TRUE", "TRUE "));
  EXPECT_LT(CompareNoCase("_x", "a"), 0);  // '_' lies between the upper- and lower-case letters
  EXPECT_LT(CompareNoCase("A", "b"), 0);
  EXPECT_LT(CompareNoCase("ab", "ABC"), 0);
  // The bytes of "é" lie above 0x7F and sort after every ASCII letter, so bytes compare as
  // unsigned.
  EXPECT_GT(CompareNoCase("é", "z"), 0);
}

}  // namespace
}  // namespace tessel
