#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cwchar>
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

// Formats into a growing stream and cuts afterwards: vswprintf into a fixed buffer fails
// outright on overflow on this platform instead of cutting the text.
std::wstring FormatCut(const wchar_t* format, va_list args) {
  wchar_t* text = nullptr;
  size_t length = 0;
  FILE* stream = open_wmemstream(&text, &length);
  if (stream == nullptr) return {};
  const int written = std::vfwprintf(stream, format, args);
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
