#pragma once
// Helpers for tests that work with real files: a temporary folder that removes
// itself, and whole-file reads and writes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/utf.h"

namespace tessel::testing {

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessel-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern + "/";
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  // The folder with a trailing "/".
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + name; }

 private:
  std::string path_;
};

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// UTF-8 text as a UTF-16LE file with a byte-order mark ("\n" written as CR LF).
inline void WriteUtf16File(const std::string& path, const std::string& utf8) {
  std::string text;
  for (char c : utf8) {
    if (c == '\n') text += '\r';
    text += c;
  }
  std::string bytes = "\xFF\xFE";
  AppendUtf16Le(bytes, Utf8ToUtf16(text));
  WriteBytes(path, bytes);
}

// A UTF-16LE file (byte-order mark dropped) as UTF-8 text.
inline std::string ReadUtf16File(const std::string& path) {
  std::string bytes = ReadBytes(path);
  if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') bytes.erase(0, 2);
  return Utf16ToUtf8(ReadUtf16Le(bytes));
}

// Sets (or with a null value removes) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      old_ = old;
      hadOld_ = true;
    }
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (hadOld_) ::setenv(name_.c_str(), old_.c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool hadOld_ = false;
};

// The files of a folder whose names start with prefix.
inline std::vector<std::string> FilesWithPrefix(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) files.push_back(entry.path().string());
  }
  return files;
}

// The texts of the lines in the log files of folder whose names start with
// prefix, without their time stamps ("HH:MM:SS mmm<TAB>").
inline std::vector<std::string> LogTexts(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> lines;
  for (const auto& file : FilesWithPrefix(folder, prefix)) {
    const std::string text = ReadUtf16File(file);
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
      const size_t tab = text.find('\t', start);
      lines.push_back(tab < end ? text.substr(tab + 1, end - tab - 1) : text.substr(start, end - start));
    }
  }
  return lines;
}

}  // namespace tessel::testing
