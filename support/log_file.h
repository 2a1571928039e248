#pragma once
// Daily log files: UTF-16LE text with a byte-order mark, one line per record,
// "HH:MM:SS mmm<TAB>text\r\n", in a file named prefix + "YYYY-MM-DD.txt".
// The file is opened and closed for every line so that other programs may read
// or move it at any time.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace tessel {

class LogFile {
 public:
  // A folder that does not exist leaves the log silent. "/" is appended to the
  // folder when missing; an empty prefix becomes "Log".
  LogFile(std::string folder, std::string prefix, bool enabled);
  virtual ~LogFile() = default;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // printf-style; the formatted text is cut at 1023 UTF-16 code units.
  void Record(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Appends one line; 1 on success, 0 when the line was lost.
  int WriteLine(std::string_view text);

  std::string GetFolder() const { return folder_; }
  std::string GetPrefix() const;
  bool IsEnabled() const { return enabled_; }

  // Creates or truncates path and writes the bytes, under the log's lock.
  bool SaveBuffer(const std::string& path, const void* data, size_t length);

  // " XX" per byte, "\r\n" before every bytesPerLine-th byte.
  static void ToHexText(std::string& out, const uint8_t* data, size_t length, int bytesPerLine);

 protected:
  void SetPrefixLocked(std::string prefix);

  std::string folder_;
  std::string prefix_;
  bool enabled_ = true;
  mutable std::mutex lock_;
};

// The application's own log: always enabled; prefix "Log" until SetPrefix.
class AppLogFile : public LogFile {
 public:
  AppLogFile(std::string folder, bool* folderExisted);
  void SetPrefix(std::string prefix) { SetPrefixLocked(std::move(prefix)); }
};

}  // namespace tessel
