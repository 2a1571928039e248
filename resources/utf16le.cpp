// Build helper: writes a UTF-8 text file as UTF-16LE with a byte-order mark and
// CR LF line ends, the form the program's INI and language files take.
// Usage: tessel_utf16le <input> <output>
#include <cstdio>
#include <string>

#include "support/path_util.h"
#include "support/utf.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <input> <output>\n", argv[0]);
    return 2;
  }
  std::string text;
  if (!tessel::ReadWholeFile(argv[1], text)) {
    std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
    return 1;
  }
  const std::u16string wide = tessel::Utf8ToUtf16(text);
  if (tessel::Utf16ToUtf8(wide) != text) {
    std::fprintf(stderr, "%s: %s is not valid UTF-8\n", argv[0], argv[1]);
    return 1;
  }
  std::u16string crlf;
  for (char16_t c : wide) {
    if (c == u'\n' && (crlf.empty() || crlf.back() != u'\r')) crlf += u'\r';
    crlf += c;
  }
  std::string bytes = "\xFF\xFE";
  tessel::AppendUtf16Le(bytes, crlf);
  if (!tessel::WriteWholeFile(argv[2], bytes)) {
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
    return 1;
  }
  return 0;
}
