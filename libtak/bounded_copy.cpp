#include <cstddef>

#include "tak.h"

namespace {
// Copies src into dst from position `from` on, never past dst[size - 2]; dst[size - 1] is
// the terminator that cuts a longer source. With from = current length this appends.
template <class C>
void CopyFrom(C* dst, int size, const C* src, bool append) {
  if (dst == nullptr || src == nullptr || size <= 0) return;
  const size_t last = static_cast<size_t>(size) - 1;
  dst[last] = 0;
  size_t at = 0;
  if (append)
    while (dst[at] != 0) ++at;
  for (size_t i = 0; at < last; ++i, ++at) {
    dst[at] = src[i];
    if (src[i] == 0) break;
  }
}
}  // namespace

extern "C" {

TAK_API void TAK_WCSCOPY(wchar_t* dst, int size, const wchar_t* src) { CopyFrom(dst, size, src, false); }
TAK_API void TAK_STRCOPY(char* dst, int size, const char* src) { CopyFrom(dst, size, src, false); }
TAK_API void TAK_WCSCAT(wchar_t* dst, int size, const wchar_t* src) { CopyFrom(dst, size, src, true); }
TAK_API void TAK_STRCAT(char* dst, int size, const char* src) { CopyFrom(dst, size, src, true); }

}  // extern "C"
