/*
 * Implements the strtoul-like parsers, case-insensitive comparison, printf formatting, edit
 * distance and terminal escaping. TextToUnsigned and TextToInt share ParseNumber, which skips
 * blanks, reads a sign and base prefix and builds a capped magnitude; each caller then clamps that
 * magnitude to its own 32-bit range and applies the sign.
 */
#include "support/text_util.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <vector>

namespace tessel {

namespace {

bool IsCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // 99 exceeds every valid base, so any other character ends the digit loop.
  return 99;
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The common part of strtoul and strtol: blanks, sign, base prefix, digits.
// The magnitude saturates just above 32 bits so that overflow stays visible.
struct Parsed {
  bool negative = false;
  uint64_t magnitude = 0;
};

Parsed ParseNumber(std::string_view text, int base) {
  Parsed result;
  if (base < 0 || base == 1 || base > 36) return result;
  size_t i = 0;
  while (i < text.size() && IsCSpace(text[i])) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    result.negative = text[i] == '-';
    ++i;
  }
  // The prefix counts only when a hex digit follows, so "0x" alone or "0xg" reads just the digit 0
  // and stops at the x.
  const bool hexPrefix = i + 2 < text.size() && text[i] == '0' &&
                         (text[i + 1] == 'x' || text[i + 1] == 'X') && DigitValue(text[i + 2]) < 16;
  if ((base == 0 || base == 16) && hexPrefix) {
    base = 16;
    i += 2;
  } else if (base == 0) {
    // Base 0 without a hex prefix picks octal for a leading 0 ("010" is 8), otherwise decimal.
    base = (i < text.size() && text[i] == '0') ? 8 : 10;
  }
  // Clamping at 2^33 keeps magnitude * 36 + 35 far below 2^64 while still exceeding every 32-bit
  // limit the callers test.
  constexpr uint64_t kCap = uint64_t{1} << 33;
  for (; i < text.size(); ++i) {
    const int digit = DigitValue(text[i]);
    if (digit >= base) break;
    result.magnitude = result.magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    if (result.magnitude > kCap) result.magnitude = kCap;
  }
  return result;
}

}  // namespace

uint32_t TextToUnsigned(std::string_view text, int base) {
  const Parsed p = ParseNumber(text, base);
  // Clamped before negating, so "-4294967296" gives 0xFFFFFFFF, while "-1" gives 0 - 1 =
  // 0xFFFFFFFF modulo 2^32.
  if (p.magnitude > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
  const auto value = static_cast<uint32_t>(p.magnitude);
  return p.negative ? static_cast<uint32_t>(0u - value) : value;
}

int32_t TextToInt(std::string_view text) {
  const Parsed p = ParseNumber(text, 10);
  if (p.negative) {
    constexpr uint64_t kLimit = uint64_t{1} << 31;
    // Magnitudes of 2^31 and above give INT32_MIN, which is also the exact value of "-2147483648";
    // smaller ones negate without overflow.
    return p.magnitude >= kLimit ? std::numeric_limits<int32_t>::min()
                                 : -static_cast<int32_t>(p.magnitude);
  }
  return p.magnitude > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
             ? std::numeric_limits<int32_t>::max()
             : static_cast<int32_t>(p.magnitude);
}

std::string UnsignedToText(uint32_t value, int radix) {
  if (radix < 2 || radix > 36) return {};
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string reversed;
  // The do-while emits one digit for 0; digits come least significant first, so 10 in radix 2
  // pushes 0,1,0,1 and reverses to "1010".
  do {
    reversed.push_back(kDigits[value % static_cast<uint32_t>(radix)]);
    value /= static_cast<uint32_t>(radix);
  } while (value != 0);
  return std::string(reversed.rbegin(), reversed.rend());
}

std::string FixedToText(double value, int decimals) { return StringPrintf("%.*f", decimals, value); }

std::string IncrementDecimalText(std::string_view text) {
  if (text.empty()) return {};
  for (char c : text) {
    if (c < '0' || c > '9') return {};
  }
  std::string result(text);
  // Walks from the last digit: each 9 becomes 0 and carries; the first other digit is raised and
  // ends the walk, so "0099" becomes "0100".
  for (size_t i = result.size(); i-- > 0;) {
    if (result[i] != '9') {
      ++result[i];
      break;
    }
    result[i] = '0';  // carry; past the first digit the text wraps to zeros
  }
  return result;
}

int CompareNoCase(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const auto ca = static_cast<unsigned char>(LowerAscii(a[i]));
    const auto cb = static_cast<unsigned char>(LowerAscii(b[i]));
    // Comparing as unsigned char puts bytes 0x80 and above after all ASCII; a text that is a
    // prefix of the other sorts first.
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::string StringVPrintf(const char* format, va_list args) {
  va_list copy;
  // The measuring vsnprintf consumes its va_list, so it works on a copy and args stays usable for
  // the real write.
  va_copy(copy, args);
  const int needed = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text;
  if (needed > 0) {
    // One extra byte for the terminator vsnprintf writes, trimmed afterwards; a zero or negative
    // count leaves the text empty.
    text.resize(static_cast<size_t>(needed) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(needed));
  }
  return text;
}

std::string StringPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = StringVPrintf(format, args);
  va_end(args);
  return text;
}

size_t EditDistance(std::string_view a, std::string_view b) {
  // One row of the Levenshtein table: row[j] is the distance from a's first i characters to b's
  // first j, and diagonal keeps the old row[j-1]; "cat" to "cut" gives 1.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string TerminalSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto escape = [&out](unsigned char c) {
    static const char kHex[] = "0123456789ABCDEF";
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  };
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) escape(c);
      else out += static_cast<char>(c);
      ++i;
      continue;
    }
    // The length of a well-formed UTF-8 sequence, and its code point.
    size_t length = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
    // Without this, leads 0xF5 to 0xFF would fall into the 3-byte branch; 0x80 to 0xC1 already get
    // 0, which also excludes overlong 2-byte forms.
    if (c >= 0xF5) length = 0;
    uint32_t cp = length == 2 ? c & 0x1F : length == 3 ? c & 0x0F : c & 0x07;
    for (size_t k = 1; k < length; ++k) {
      // A byte past the end reads as 0, fails the continuation test and marks the sequence
      // invalid.
      const auto next = i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
      if ((next & 0xC0) != 0x80) {
        length = 0;
        break;
      }
      cp = cp << 6 | (next & 0x3F);
    }
    const bool overlong = (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
    const bool invalid = length == 0 || overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF);
    if (invalid || (cp >= 0x80 && cp <= 0x9F)) {
      // An invalid sequence escapes only its first byte and resumes at the next; a C1 character
      // escapes both bytes, so C2 85 becomes \xC2\x85.
      const size_t n = invalid ? 1 : length;
      for (size_t k = 0; k < n; ++k) escape(static_cast<unsigned char>(text[i + k]));
      i += n;
      continue;
    }
    out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

}  // namespace tessel
