#pragma once
// Helpers for tests that work with the project's UTF-16LE files (INI files,
// logs), on top of the temporary folder and whole-file helpers.
#include <filesystem>
#include <string>
#include <vector>

#include "support/utf.h"
#include "testing/temp_folder.h"

namespace tessel::testing {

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
