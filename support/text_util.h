#pragma once
// Number and text helpers with the C run-time semantics that the configuration
// files were written for: 32-bit results, leading blanks and a sign accepted,
// conversion stopping at the first character that is not a digit.
#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessel {

// strtoul with a 32-bit result: base 0 reads a 0x/0X prefix as hexadecimal and
// a leading 0 as octal; a minus sign negates modulo 2^32; a value beyond 32 bits
// gives 0xFFFFFFFF; an invalid base or no digits gives 0.
uint32_t TextToUnsigned(std::string_view text, int base);
// Decimal text to a signed 32-bit number; 0 when there are no digits, the
// nearest limit when the value does not fit.
int32_t TextToInt(std::string_view text);
// value in radix 2..36 with lower-case digits; empty for another radix.
std::string UnsignedToText(uint32_t value, int radix);
// value with a fixed number of decimals ("%.2f" for 2).
std::string FixedToText(double value, int decimals);
// Adds one to a number kept as decimal text, keeping its length ("0099" ->
// "0100", "999" -> "000"); empty when the text is empty or has a non-digit.
std::string IncrementDecimalText(std::string_view text);

// Comparison without regard to the case of ASCII letters; letters compare as
// their lower-case forms, other bytes (UTF-8 included) by value.
int CompareNoCase(std::string_view a, std::string_view b);
inline bool EqualsNoCase(std::string_view a, std::string_view b) {
  return CompareNoCase(a, b) == 0;
}
// printf into a std::string, of any length.
// The number of single-character insertions, deletions and replacements that
// turn a into b: how close a mistyped name is to a known one.
size_t EditDistance(std::string_view a, std::string_view b);

std::string StringPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string StringVPrintf(const char* format, va_list args);

// Text from outside (a package, a device) made safe to print on a terminal: control
// characters (C0, DEL, C1) and bytes that are not UTF-8 become "\xNN", so that the
// text cannot move the cursor, change colours or retitle the window.
std::string TerminalSafe(std::string_view text);

struct LessNoCase {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return CompareNoCase(a, b) < 0; }
};

}  // namespace tessel
