// Error texts, text conversions and the bounded copy and append of the library.
#include <gtest/gtest.h>
#include <locale.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "libtak_helpers.h"
#include "tak.h"

// Present only in sanitizer builds.
extern "C" void __lsan_disable() __attribute__((weak));
// Being weak, each of these names is a null address when the sanitizer runtime is absent, which is
// why the test checks them before calling.
extern "C" void __lsan_enable() __attribute__((weak));

namespace tessel::tak_test {
namespace {

// Codes 0 to 19 each have a text; 20 and -1 fall outside the table and give null.
TEST(TakErrorText, TableAndOutOfRangeCodes) {
  for (int code = 0; code <= 19; ++code) EXPECT_NE(TAK_GetErrorStr(code), nullptr) << code;
  EXPECT_STREQ(TAK_GetErrorStr(TAK_OK), L"no error");
  EXPECT_STREQ(TAK_GetErrorStr(TAK_ERR_UNICODE_TO_UTF8),
               L"convert UNICODE characters to UTF8 characters failure");
  EXPECT_STREQ(TAK_GetErrorStr(TAK_ERR_TRANSFER), L"failed to perform a file transfer");
  EXPECT_STREQ(TAK_GetErrorStr(TAK_ERR_AES_DECRYPT_KEY), L"failed to set AES decryption key");
  EXPECT_EQ(TAK_GetErrorStr(20), nullptr);
  EXPECT_EQ(TAK_GetErrorStr(-1), nullptr);
}

// The block is owned by TakPtr and released through TAK_Free; a size of -1 gives null, and freeing
// null must return without harm.
TEST(TakMemory, AllocIsZeroFilledAndNegativeSizesFail) {
  TakPtr<unsigned char> block(static_cast<unsigned char*>(TAK_Alloc(64)));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(block.get()[i], 0);
  EXPECT_EQ(TAK_Alloc(-1), nullptr);
  TAK_Free(nullptr);
}

// Both helpers take ownership so the converted buffer is freed with TAK_Free, and turn null into
// "<null>" so that a failed conversion shows up in the failure message instead of crashing.
std::wstring Wide(TakPtr<wchar_t> text) { return text ? std::wstring(text.get()) : L"<null>"; }
std::string Narrow(TakPtr<char> text) { return text ? std::string(text.get()) : "<null>"; }

// Holds the same text as kWide, with UTF-8 sequences of 2 bytes (ü, ß), 3 bytes (€) and 4 bytes
// (U+1D11E); the split after \x9F keeps 'e' out of the escape.
const char kUtf8[] = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC\xF0\x9D\x84\x9E";
const wchar_t kWide[] = L"Gr\u00FC\u00DFe \u20AC\U0001D11E";

TEST(TakConversion, Utf8AndWideRoundTrip) {
  EXPECT_EQ(Wide(TakPtr<wchar_t>(TAK_UTF8_To_UNICODE(kUtf8))), kWide);
  EXPECT_EQ(Narrow(TakPtr<char>(TAK_UNICODE_To_UTF8(kWide))), kUtf8);
  EXPECT_EQ(Wide(TakPtr<wchar_t>(TAK_UTF8_To_UNICODE(""))), L"");
}

TEST(TakConversion, MalformedInputBecomesReplacementCharacter) {
  // 0xFF never starts a valid sequence and becomes one U+FFFD; the 3-byte sequence cut after two
  // bytes becomes two, one for each byte left.
  EXPECT_EQ(Wide(TakPtr<wchar_t>(TAK_UTF8_To_UNICODE("a\xFF" "b"))), L"a\uFFFDb");
  EXPECT_EQ(Wide(TakPtr<wchar_t>(TAK_UTF8_To_UNICODE("a\xE2\x82"))), L"a\uFFFD\uFFFD");
  // 0xD800, a lone surrogate, and 0x110000, past the last code point, are no scalar values; each
  // becomes EF BF BD, the UTF-8 form of U+FFFD.
  const wchar_t notScalar[] = {L'a', static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0x110000), L'b', 0};
  EXPECT_EQ(Narrow(TakPtr<char>(TAK_UNICODE_To_UTF8(notScalar))),
            "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
}

TEST(TakConversion, NullInputGivesNull) {
  EXPECT_EQ(TAK_UTF8_To_UNICODE(nullptr), nullptr);
  EXPECT_EQ(TAK_UNICODE_To_UTF8(nullptr), nullptr);
  EXPECT_EQ(TAK_UNICODE_To_ANSI(nullptr), nullptr);
  EXPECT_EQ(TAK_ANSI_To_UNICODE(nullptr), nullptr);
  EXPECT_EQ(TAK_UTF8_To_ANSI(nullptr), nullptr);
  EXPECT_EQ(TAK_ANSI_To_UTF8(nullptr), nullptr);
}

// The test program never calls setlocale: it runs in the "C" locale, whose ASCII set the
// library takes as UTF-8.
TEST(TakConversion, CLocaleCodePageIsUtf8) {
  // In the "C" locale all four ANSI conversions give exactly the same bytes as the UTF-8 ones.
  EXPECT_EQ(Narrow(TakPtr<char>(TAK_UNICODE_To_ANSI(kWide))), kUtf8);
  EXPECT_EQ(Wide(TakPtr<wchar_t>(TAK_ANSI_To_UNICODE(kUtf8))), kWide);
  EXPECT_EQ(Narrow(TakPtr<char>(TAK_UTF8_To_ANSI(kUtf8))), kUtf8);
  EXPECT_EQ(Narrow(TakPtr<char>(TAK_ANSI_To_UTF8(kUtf8))), kUtf8);
}

// A Latin-1 locale built into a temporary folder, used by this thread only.
TEST(TakConversion, Latin1LocaleCodePage) {
  TempFolder dir;
  // -c writes the locale despite warnings; the test is skipped where localedef is missing or
  // fails.
  if (RunProgram({"localedef", "-c", "-i", "en_US", "-f", "ISO-8859-1", dir / "en_US.ISO-8859-1"})
          .exitCode != 0)
    GTEST_SKIP() << "localedef cannot build a Latin-1 locale here";
  locale_t latin1 = nullptr;
  {
    // LOCPATH makes newlocale look in the temporary folder; ScopedEnv restores it at the end of
    // the block.
    const ScopedEnv locales("LOCPATH", dir.Path().c_str());
    // glibc keeps the search path of newlocale for good: not a leak of ours.
    if (__lsan_disable) __lsan_disable();
    latin1 = newlocale(LC_CTYPE_MASK, "en_US.ISO-8859-1", nullptr);
    if (__lsan_enable) __lsan_enable();
  }
  ASSERT_NE(latin1, nullptr);
  // uselocale changes only this thread's locale; it is switched back before freelocale, since a
  // locale still in use must not be freed.
  const locale_t old = uselocale(latin1);

  // é is byte 0xE9 in Latin-1, but € has no Latin-1 byte and comes out as '?'.
  EXPECT_EQ(Narrow(TakPtr<char>(TAK_UNICODE_To_ANSI(L"caf\u00E9 \u20AC"))), "caf\xE9 ?");
  EXPECT_EQ(Wide(TakPtr<wchar_t>(TAK_ANSI_To_UNICODE("caf\xE9"))), L"caf\u00E9");
  EXPECT_EQ(Narrow(TakPtr<char>(TAK_UTF8_To_ANSI("caf\xC3\xA9"))), "caf\xE9");
  EXPECT_EQ(Narrow(TakPtr<char>(TAK_ANSI_To_UTF8("caf\xE9"))), "caf\xC3\xA9");

  uselocale(old);
  freelocale(latin1);
}

// Bounded copy and append, run on bytes and on wide characters alike. Every buffer has 12
// characters; those from `size` on must never be written.
struct BoundedCase {
  const char* what;
  bool append;
  // The 12th character is always '.', added by RunBoundedCases.
  const char* before;  // the first 11 characters of the destination
  int size;
  const char* source;
  const char* after;  // the whole 12-character buffer afterwards
};

// Traced example: "append to an unterminated buffer" finds no terminator in the first 6
// characters, so it writes '\0' at index 5 (size − 1) and appends nothing, leaving "gh" after it
// untouched; with size 0, no character is written.
const BoundedCase kBoundedCases[] = {
    {"copy cut to size - 1", false, "...........", 4, "abcdefghij", "abc\0........"},
    {"copy stops after the terminator", false, "...........", 12, "ab", "ab\0........\0"},
    {"copy that just fits", false, "...........", 11, "abcdefghij", "abcdefghij\0."},
    {"copy into one character", false, "...........", 1, "abc", "\0..........."},
    {"copy with size 0", false, "...........", 0, "abc", "............"},
    {"append cut", true, "ab\0........", 6, "cdefgh", "abcde\0......"},
    {"append to a full buffer", true, "abcde\0.....", 6, "xyz", "abcde\0......"},
    {"append to an unterminated buffer", true, "abcdefgh...", 6, "xyz", "abcde\0gh...."},
    {"append stops after the terminator", true, "a\0.........", 12, "bc", "abc\0.......\0"},
};

template <class C>
std::basic_string<C> Widen(const char* text, size_t count) {
  std::basic_string<C> out;
  for (size_t i = 0; i < count; ++i) out.push_back(static_cast<C>(text[i]));
  return out;
}

template <class C>
void RunBoundedCases(void (*copy)(C*, int, const C*), void (*append)(C*, int, const C*)) {
  for (const BoundedCase& c : kBoundedCases) {
    SCOPED_TRACE(c.what);
    // The 12th character is a '.' sentinel, so any write at or past size shows in the comparison.
    std::basic_string<C> buffer = Widen<C>(c.before, 11) + static_cast<C>('.');
    // The source keeps its terminator (strlen + 1), so that the functions see a proper C string of
    // C.
    const std::basic_string<C> source = Widen<C>(c.source, std::strlen(c.source) + 1);
    (c.append ? append : copy)(buffer.data(), c.size, source.c_str());
    // All 12 characters are compared, including those after the terminator, which must keep their
    // earlier values.
    EXPECT_TRUE(buffer == Widen<C>(c.after, 12));
  }
}

TEST(TakBoundedCopy, CopyAndAppendOnBytesAndWideCharacters) {
  // The same table is checked for the byte and the wide versions, so both must cut, terminate and
  // leave the buffer alike.
  RunBoundedCases<char>(TAK_STRCOPY, TAK_STRCAT);
  RunBoundedCases<wchar_t>(TAK_WCSCOPY, TAK_WCSCAT);
}

TEST(TakBoundedCopy, NullArgumentsDoNothing) {
  wchar_t wide[4] = L"abc";
  TAK_WCSCOPY(nullptr, 4, L"x");
  TAK_WCSCOPY(wide, 4, nullptr);
  // A negative size counts as no room at all: nothing is appended.
  TAK_WCSCAT(wide, -1, L"x");
  EXPECT_STREQ(wide, L"abc");
  char bytes[4] = "abc";
  TAK_STRCOPY(bytes, 4, nullptr);
  TAK_STRCAT(nullptr, 4, "x");
  EXPECT_STREQ(bytes, "abc");
}

}  // namespace
}  // namespace tessel::tak_test
