#include "charset.h"

#include <iconv.h>
#include <langinfo.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tessel::tak {

namespace {
constexpr const char* kWideSet = "WCHAR_T";
constexpr const char* kUtf8Set = "UTF-8";
constexpr wchar_t kReplacement = 0xFFFD;

struct Iconv {
  iconv_t cd;
  Iconv(const char* to, const char* from) : cd(iconv_open(to, from)) {}
  ~Iconv() {
    if (ok()) iconv_close(cd);
  }
  bool ok() const { return cd != reinterpret_cast<iconv_t>(-1); }
};

// Converts all of input; a unit (inputUnit bytes) that the source does not define or the
// target cannot hold is dropped and replaced by the target-encoded replacement bytes.
std::optional<std::string> Convert(const char* to, const char* from, std::string_view input,
                                   size_t inputUnit, std::string_view replacement) {
  Iconv conv(to, from);
  if (!conv.ok()) return std::nullopt;
  std::string out;
  char* in = const_cast<char*>(input.data());
  size_t inLeft = input.size();
  char buffer[1024];
  for (;;) {
    char* dst = buffer;
    size_t dstLeft = sizeof buffer;
    const bool flushing = inLeft == 0;
    const size_t rc = flushing ? iconv(conv.cd, nullptr, nullptr, &dst, &dstLeft)
                               : iconv(conv.cd, &in, &inLeft, &dst, &dstLeft);
    const int error = rc == static_cast<size_t>(-1) ? errno : 0;
    out.append(buffer, static_cast<size_t>(dst - buffer));
    if (error == E2BIG) continue;
    if (error == EILSEQ || error == EINVAL) {
      const size_t skip = std::min(inputUnit, inLeft);
      if (skip == 0) return std::nullopt;
      in += skip;
      inLeft -= skip;
      out.append(replacement);
      continue;
    }
    if (error != 0) return std::nullopt;
    if (flushing) return out;
  }
}

std::string_view AsBytes(std::wstring_view text) {
  return {reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t)};
}

std::wstring FromBytes(const std::string& bytes) {
  std::wstring text(bytes.size() / sizeof(wchar_t), L'\0');
  std::memcpy(text.data(), bytes.data(), text.size() * sizeof(wchar_t));
  return text;
}

// wchar_t values that are no Unicode scalar value (surrogates, beyond U+10FFFF) become
// U+FFFD, since iconv would pass some of them on as malformed UTF-8.
std::wstring ScalarValuesOnly(std::wstring_view text) {
  std::wstring clean(text);
  for (wchar_t& c : clean) {
    const auto v = static_cast<unsigned long>(c);
    if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) c = kReplacement;
  }
  return clean;
}

std::optional<std::wstring> ToWide(const char* from, std::string_view text) {
  const wchar_t replacement = kReplacement;
  auto bytes = Convert(kWideSet, from, text, 1,
                       {reinterpret_cast<const char*>(&replacement), sizeof replacement});
  if (!bytes) return std::nullopt;
  return FromBytes(*bytes);
}

// After ScalarValuesOnly the only characters iconv refuses are those the target set cannot
// hold; like the code-page conversions of the original platform they become '?'.
std::optional<std::string> FromWide(const char* to, std::wstring_view text) {
  return Convert(to, kWideSet, AsBytes(ScalarValuesOnly(text)), sizeof(wchar_t), "?");
}
}  // namespace

std::string LocaleCharset() {
  const char* set = nl_langinfo(CODESET);
  if (set == nullptr || *set == '\0' || strcmp(set, "ANSI_X3.4-1968") == 0 ||
      strcasecmp(set, "ASCII") == 0 || strcasecmp(set, "US-ASCII") == 0)
    return kUtf8Set;
  return set;
}

std::optional<std::wstring> Utf8ToWide(std::string_view text) { return ToWide(kUtf8Set, text); }

std::optional<std::string> WideToUtf8(std::wstring_view text) {
  return FromWide(kUtf8Set, text);
}

std::optional<std::wstring> LocaleToWide(std::string_view text) {
  return ToWide(LocaleCharset().c_str(), text);
}

std::optional<std::string> WideToLocale(std::wstring_view text) {
  return FromWide(LocaleCharset().c_str(), text);
}

}  // namespace tessel::tak
