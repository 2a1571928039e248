/*
 * Checks the conversions between UTF-8, UTF-16 and UTF-32: text outside the basic plane survives
 * each round trip, and malformed input in any form becomes U+FFFD.
 */
#include "support/utf.h"

#include <gtest/gtest.h>

namespace tessel {
namespace {

TEST(Utf, RoundTripsTextOutsideTheBasicPlane) {
  const std::string text = "升级 \xF0\x9F\x98\x80 ok";  // CJK, an emoji (surrogate pair), ASCII
  const std::u16string wide = Utf8ToUtf16(text);
  EXPECT_EQ(wide[0], u'升');
  EXPECT_EQ(Utf16ToUtf8(wide), text);
  EXPECT_EQ(Utf32ToUtf8(U"升级 \U0001F600 ok"), text);
}

TEST(Utf, MalformedInputBecomesReplacementCharacter) {
  struct Case { std::string in; std::u16string out; };
  const Case cases[] = {
      {"\xC3", u"\uFFFD"},                 // truncated sequence
      {"\xC0\xAF", u"\uFFFD"},             // overlong "/"
      {"\xED\xA0\x80", u"\uFFFD"},         // encoded surrogate
      {"a\xFF" "b", u"a\uFFFDb"},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8ToUtf16(c.in), c.out) << c.in;
  // A lone surrogate in UTF-16, and a surrogate or a value past 0x10FFFF in UTF-32, each become
  // the three UTF-8 bytes of U+FFFD.
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
  EXPECT_EQ(Utf32ToUtf8(std::u32string{char32_t(0xDC00), char32_t(0x110000), U'a'}), "\xEF\xBF\xBD\xEF\xBF\xBD" "a");
}

}  // namespace
}  // namespace tessel
