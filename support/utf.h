#pragma once
// Conversions between the program's UTF-8 text and the UTF-16LE that some file
// formats (INI and language files, logs) prescribe.
#include <string>
#include <string_view>

namespace tessel {

// Invalid UTF-8 sequences become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);
// Unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);
// Surrogates and values beyond U+10FFFF become U+FFFD.
std::string Utf32ToUtf8(std::u32string_view text);

// Appends the code units of text as little-endian bytes.
void AppendUtf16Le(std::string& out, std::u16string_view text);
// Reads bytes as little-endian code units; an odd last byte is dropped.
std::u16string ReadUtf16Le(std::string_view bytes);

}  // namespace tessel
