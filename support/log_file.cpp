#include "support/log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "support/path_util.h"
#include "support/text_util.h"
#include "support/utf.h"

namespace tessel {

namespace {

constexpr size_t kMaxRecordUnits = 1023;

// The folder with a trailing "/" when it exists; empty (a silent log) otherwise.
std::string ExistingFolder(std::string folder) {
  if (PathKind(folder) != kPathFolder) return {};
  if (folder.back() != '/') folder.push_back('/');
  return folder;
}

bool WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

LogFile::LogFile(std::string folder, std::string prefix, bool enabled)
    : folder_(ExistingFolder(std::move(folder))), prefix_(prefix.empty() ? "Log" : std::move(prefix)),
      enabled_(enabled) {}

AppLogFile::AppLogFile(std::string folder, bool* folderExisted) : LogFile(std::move(folder), "Log", true) {
  if (folderExisted) *folderExisted = !folder_.empty();
}

std::string LogFile::GetPrefix() const {
  std::lock_guard<std::mutex> guard(lock_);
  return prefix_;
}

void LogFile::SetPrefixLocked(std::string prefix) {
  std::lock_guard<std::mutex> guard(lock_);
  prefix_ = std::move(prefix);
}

void LogFile::Record(const char* format, ...) {
  if (!enabled_ || folder_.empty() || format == nullptr) return;
  va_list args;
  va_start(args, format);
  std::string text = StringVPrintf(format, args);
  va_end(args);
  std::u16string wide = Utf8ToUtf16(text);
  if (wide.size() > kMaxRecordUnits) {
    size_t cut = kMaxRecordUnits;
    // Never leave half of a surrogate pair at the end.
    if (wide[cut - 1] >= 0xD800 && wide[cut - 1] <= 0xDBFF) --cut;
    wide.resize(cut);
    text = Utf16ToUtf8(wide);
  }
  WriteLine(text);
}

int LogFile::WriteLine(std::string_view text) {
  if (folder_.empty()) return 0;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  ::localtime_r(&now.tv_sec, &local);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d %03d\t", local.tm_hour, local.tm_min,
                local.tm_sec, static_cast<int>(now.tv_nsec / 1000000));
  char date[32];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d.txt", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday);

  std::lock_guard<std::mutex> guard(lock_);
  const std::string path = folder_ + prefix_ + date;
  // O_EXCL tells whether this call created the file, so exactly one writer puts the mark.
  bool created = true;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    // An existing log is appended to only when it is the file itself, not a link.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd < 0) return 0;
  std::string bytes;
  if (created) bytes.append("\xFF\xFE", 2);
  std::u16string line = Utf8ToUtf16(stamp);
  line += Utf8ToUtf16(text);
  line += u"\r\n";
  AppendUtf16Le(bytes, line);
  // One write per line keeps lines of concurrent processes whole.
  const bool ok = WriteAll(fd, bytes.data(), bytes.size());
  ::close(fd);
  return ok ? 1 : 0;
}

bool LogFile::SaveBuffer(const std::string& path, const void* data, size_t length) {
  std::lock_guard<std::mutex> guard(lock_);
  // A dump cut short by a full disk is reported, not passed off as saved.
  return WriteWholeFile(path, std::string_view(static_cast<const char*>(data), length));
}

void LogFile::ToHexText(std::string& out, const uint8_t* data, size_t length, int bytesPerLine) {
  out.clear();
  int counter = 0;
  char hex[4];
  for (size_t i = 0; i < length; ++i) {
    if (counter >= bytesPerLine) {
      out += "\r\n";
      counter = 0;
    }
    std::snprintf(hex, sizeof hex, " %02X", data[i]);
    out += hex;
    ++counter;
  }
}

}  // namespace tessel
