#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cwchar>
#include <cwctype>
#include <iterator>
#include <mutex>
#include <string>

#include "boundary.h"
#include "charset.h"
#include "tak.h"

namespace {
using namespace tessel::tak;

// The longest text of one line, without the time prefix and the newline.
constexpr size_t kMaxText = 4095;

// Callers write their formats for the wide printf of the maker's original platform, where
// %s and %c take wide text and %hs/%hc (or %S/%C) narrow text; the C library's wide printf
// reads %s and %c as narrow. The format is rewritten into the C library's spelling:
// %s/%c/%ws/%wc -> %ls/%lc, %hs/%hc/%S/%C -> %s/%c; everything else stays as it is.
std::wstring CLibraryFormat(const wchar_t* format) {
  std::wstring out;
  for (const wchar_t* p = format; *p != L'\0';) {
    if (*p != L'%') {
      out += *p++;
      continue;
    }
    out += *p++;
    if (*p == L'%') {
      out += *p++;
      continue;
    }
    // Argument position, flags, width and precision pass unchanged.
    while (*p != L'\0' && std::wcschr(L"0123456789$-+ #'.*", *p) != nullptr) out += *p++;
    std::wstring length;
    while (*p != L'\0' && std::wcschr(L"hlLqjzZtw", *p) != nullptr) length += *p++;
    const wchar_t conversion = *p;
    const bool text = conversion == L's' || conversion == L'c';
    const bool narrowUpper = conversion == L'S' || conversion == L'C';
    if (text && (length.empty() || length == L"l" || length == L"w")) {
      out += L'l';
      out += conversion;
    } else if (text && length == L"h") {
      out += conversion;
    } else if (narrowUpper && length.empty()) {
      out += static_cast<wchar_t>(std::towlower(conversion));
    } else {
      out += length;
      if (conversion != L'\0') out += conversion;
    }
    if (conversion != L'\0') ++p;
  }
  return out;
}

// Formats into a growing stream and cuts afterwards: vswprintf into a fixed buffer fails
// outright on overflow on this platform instead of cutting the text.
std::wstring FormatCut(const wchar_t* format, va_list args) {
  wchar_t* text = nullptr;
  size_t length = 0;
  FILE* stream = open_wmemstream(&text, &length);
  if (stream == nullptr) return {};
  const int written = std::vfwprintf(stream, CLibraryFormat(format).c_str(), args);
  std::fclose(stream);
  std::wstring result;
  if (written >= 0 && text != nullptr) result.assign(text, std::min(length, kMaxText));
  std::free(text);
  return result;
}

std::wstring TimePrefix() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  wchar_t prefix[64];
  std::swprintf(prefix, std::size(prefix), L"[%4d-%02d-%02d %02d:%02d:%02d] ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return prefix;
}

class CLog {
 public:
  // A file that cannot be opened leaves a log that writes nothing.
  CLog(const char* path, bool truncate)
      : file_(path != nullptr ? std::fopen(path, truncate ? "w+" : "a+") : nullptr) {}
  virtual ~CLog() {
    if (file_ != nullptr) std::fclose(file_);
  }
  CLog(const CLog&) = delete;
  CLog& operator=(const CLog&) = delete;

  void Print(const wchar_t* format, va_list args) {
    const std::wstring line = TimePrefix() + FormatCut(format, args) + L"\n";
    const auto bytes = WideToLocale(line);
    if (!bytes) return;
    // The finished line is written as it is, never used as a format again.
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ == nullptr) return;
    std::fwrite(bytes->data(), 1, bytes->size(), file_);
    std::fflush(file_);
  }

 private:
  FILE* file_;
  std::mutex mutex_;
};

void* CreateLog(const wchar_t* path, bool truncate) {
  if (path == nullptr) return nullptr;
  return NoThrow<void*>(nullptr, [&]() -> void* {
    const auto name = WideToLocale(path);
    return new CLog(name ? name->c_str() : nullptr, truncate);
  });
}
}  // namespace

extern "C" {

TAK_API void* TAK_Log_Create(const wchar_t* path) { return CreateLog(path, true); }

TAK_API void* TAK_Log_CreateEx(const wchar_t* path, bool truncate) { return CreateLog(path, truncate); }

TAK_API int TAK_Log_Print(void* handle, const wchar_t* format, ...) {
  if (handle == nullptr) return TAK_ERR_INVALID_HANDLE;
  if (format == nullptr) return TAK_ERR_NULL_POINTER;
  va_list args;
  va_start(args, format);
  NoThrow<int>(TAK_OK, [&] {
    static_cast<CLog*>(handle)->Print(format, args);
    return TAK_OK;
  });
  va_end(args);
  return TAK_OK;
}

TAK_API int TAK_Log_Delete(void* handle) {
  if (handle == nullptr) return TAK_ERR_INVALID_HANDLE;
  delete static_cast<CLog*>(handle);
  return TAK_OK;
}

}  // extern "C"
