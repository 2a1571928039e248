#pragma once
// Conversions between the library's wide text (wchar_t) and byte text: UTF-8, and the
// character set of the current locale that stands for the "ANSI" and "OEM" code pages.
#include <optional>
#include <string>
#include <string_view>

namespace tessel::tak {

// Malformed input becomes U+FFFD (wide side) or is skipped as one unit and replaced;
// wide characters the locale's set cannot hold become '?'. Only a character set the
// system cannot convert at all gives nullopt.
std::optional<std::wstring> Utf8ToWide(std::string_view text);
std::optional<std::string> WideToUtf8(std::wstring_view text);
std::optional<std::wstring> LocaleToWide(std::string_view text);
std::optional<std::string> WideToLocale(std::wstring_view text);

// The locale's character set as iconv names it; "UTF-8" for the plain-ASCII "C" locale.
std::string LocaleCharset();

}  // namespace tessel::tak
