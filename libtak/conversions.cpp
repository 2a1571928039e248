#include <optional>
#include <string>

#include "boundary.h"
#include "charset.h"
#include "tak.h"

namespace {
using namespace tessel::tak;

// Runs one conversion of a NUL-terminated text into a TAK_Alloc copy; nullptr for null
// input or a failed conversion.
template <class In, class Convert>
auto ConvertOut(const In* text, Convert convert) noexcept {
  using Out = typename decltype(convert(std::basic_string_view<In>()))::value_type::value_type;
  return NoThrow<Out*>(nullptr, [&]() -> Out* {
    if (text == nullptr) return nullptr;
    const auto converted = convert(std::basic_string_view<In>(text));
    if (!converted) return nullptr;
    return CopyOut<Out>(*converted);
  });
}

// The two-step conversions go through wide text, as the original code-page API did.
std::optional<std::string> Utf8ToLocale(std::string_view text) {
  const auto wide = Utf8ToWide(text);
  if (!wide) return std::nullopt;
  return WideToLocale(*wide);
}

std::optional<std::string> LocaleToUtf8(std::string_view text) {
  const auto wide = LocaleToWide(text);
  if (!wide) return std::nullopt;
  return WideToUtf8(*wide);
}
}  // namespace

extern "C" {

TAK_API wchar_t* TAK_UTF8_To_UNICODE(const char* text) { return ConvertOut(text, Utf8ToWide); }
TAK_API char* TAK_UNICODE_To_UTF8(const wchar_t* text) { return ConvertOut(text, WideToUtf8); }
TAK_API char* TAK_UNICODE_To_ANSI(const wchar_t* text) { return ConvertOut(text, WideToLocale); }
TAK_API wchar_t* TAK_ANSI_To_UNICODE(const char* text) { return ConvertOut(text, LocaleToWide); }
TAK_API char* TAK_UTF8_To_ANSI(const char* text) { return ConvertOut(text, Utf8ToLocale); }
TAK_API char* TAK_ANSI_To_UTF8(const char* text) { return ConvertOut(text, LocaleToUtf8); }

}  // extern "C"
