/*
 * Tests LogFile, which writes one file per day named prefix, date and ".txt" in a folder. The text
 * is UTF-16LE, with a mark only when the file is created, and each record is a line "HH:MM:SS
 * mmm", a tab, the text and CRLF. ReadLog checks the file name and that the whole file is made of
 * such lines, and returns the texts without stamps. The tests also cover AppLogFile, concurrent
 * writers, SaveBuffer and ToHexText.
 */
#include "support/log_file.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "testing/test_files.h"

namespace tessel {
namespace {

using testing::FilesWithPrefix;
using testing::ReadBytes;
using testing::ReadUtf16File;
using testing::TempFolder;
using testing::WriteBytes;

// The one file the log wrote, and its lines without the time stamps.
struct Written {
  std::string bytes;
  std::vector<std::string> texts;
};

// Expects exactly one file. Each match must start where the previous one ended and the last must
// end at the text's end, so stray or unterminated text fails.
Written ReadLog(const std::string& folder, const std::string& prefix) {
  Written w;
  const auto files = FilesWithPrefix(folder, prefix);
  EXPECT_EQ(files.size(), 1u);
  if (files.empty()) return w;
  EXPECT_TRUE(std::regex_match(files[0], std::regex(".*/" + prefix + R"(\d{4}-\d\d-\d\d\.txt)")));
  w.bytes = ReadBytes(files[0]);
  const std::string text = ReadUtf16File(files[0]);
  const std::regex line(R"((\d\d):(\d\d):(\d\d) (\d{3})\t([^\r\n]*)\r\n)");
  size_t consumed = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
    EXPECT_EQ(static_cast<size_t>(it->position()), consumed) << "stray text before a line";
    consumed = static_cast<size_t>(it->position() + it->length());
    w.texts.push_back((*it)[5]);
  }
  EXPECT_EQ(consumed, text.size()) << "unterminated line";
  return w;
}

// Record takes a printf-style format. FF FE only at offset 0 shows the mark is written once, at
// creation, not per write.
TEST(LogFile, NewFileStartsWithMarkAndHoldsOneLinePerRecord) {
  TempFolder dir;
  LogFile log(dir.Path(), "ScanLog", true);
  log.Record("first %d", 1);
  log.Record("zweite Zeile 升级");
  const Written w = ReadLog(dir.Path(), "ScanLog");
  ASSERT_GE(w.bytes.size(), 2u);
  EXPECT_EQ(w.bytes.substr(0, 2), "\xFF\xFE");
  EXPECT_EQ(w.bytes.find("\xFF\xFE", 2), std::string::npos) << "a second byte-order mark";
  EXPECT_EQ(w.texts, (std::vector<std::string>{"first 1", "zweite Zeile 升级"}));
}

// The probe creates the file only to learn today's name. Its content is then replaced by an
// earlier run's, and a new LogFile must append after it.
TEST(LogFile, ExistingFileOfTheDayIsAppendedWithoutMark) {
  TempFolder dir;
  {
    LogFile probe(dir.Path(), "Log", true);
    probe.Record("x");
  }
  const std::string file = FilesWithPrefix(dir.Path(), "Log")[0];
  // An earlier run's file: its content stays, no mark is added in the middle.
  std::string earlier = "\xFF\xFE";
  AppendUtf16Le(earlier, u"00:00:00 000\tearlier\r\n");
  WriteBytes(file, earlier);
  LogFile log(dir.Path(), "Log", true);
  log.Record("later");
  const Written w = ReadLog(dir.Path(), "Log");
  EXPECT_EQ(w.bytes.substr(0, earlier.size()), earlier);
  EXPECT_EQ(w.texts, (std::vector<std::string>{"earlier", "later"}));
}

// The limit is 1023 UTF-16 units, so 2000 'a' keep 1023. 1022 'b' plus the emoji need 1024 units,
// so the emoji is dropped whole and "tail" after it too, leaving 1022.
TEST(LogFile, LongMessagesAreCutAt1023Units) {
  TempFolder dir;
  LogFile log(dir.Path(), "Log", true);
  log.Record("%s", std::string(2000, 'a').c_str());
  // A character outside the basic plane takes two units and is never split.
  log.Record("%s\xF0\x9F\x98\x80tail", std::string(1022, 'b').c_str());
  const Written w = ReadLog(dir.Path(), "Log");
  ASSERT_EQ(w.texts.size(), 2u);
  EXPECT_EQ(w.texts[0], std::string(1023, 'a'));
  EXPECT_EQ(w.texts[1], std::string(1022, 'b'));
}

// The formatted text is not formatted again. "%d", "%s" and "%n" from an argument stay literal,
// while "%%" in the format gives "%".
TEST(LogFile, PercentSignsInTheFormattedTextAreWrittenUnchanged) {
  TempFolder dir;
  LogFile log(dir.Path(), "Log", true);
  log.Record("%s", "100% done %d %s %n");
  log.Record("50%%");
  EXPECT_EQ(ReadLog(dir.Path(), "Log").texts, (std::vector<std::string>{"100% done %d %s %n", "50%"}));
}

// A missing folder leaves GetFolder empty, and WriteLine returns 0. A disabled log creates no file
// even in a folder that exists.
TEST(LogFile, SilentWhenFolderMissingOrDisabled) {
  TempFolder dir;
  LogFile missing(dir / "no-such-folder", "Log", true);
  EXPECT_EQ(missing.GetFolder(), "");
  missing.Record("lost");
  EXPECT_EQ(missing.WriteLine("lost"), 0);

  LogFile disabled(dir.Path(), "Off", false);
  disabled.Record("lost");
  EXPECT_TRUE(FilesWithPrefix(dir.Path(), "").empty());
}

// dir.Path() ends with a slash, so dropping it checks that the log adds it back. An empty prefix
// becomes "Log".
TEST(LogFile, FolderGetsTrailingSlashAndEmptyPrefixBecomesLog) {
  TempFolder dir;
  std::string folder = dir.Path();
  folder.pop_back();
  LogFile log(folder, "", true);
  EXPECT_EQ(log.GetFolder(), dir.Path());
  EXPECT_EQ(log.GetPrefix(), "Log");
  log.Record("x");
  EXPECT_EQ(FilesWithPrefix(dir.Path(), "Log").size(), 1u);
}

// The constructor reports through the pointer whether the folder exists. SetPrefix changes the
// file name used by later records.
TEST(AppLogFile, ReportsWhetherFolderExistedAndTakesNewPrefix) {
  TempFolder dir;
  bool existed = false;
  AppLogFile log(dir.Path(), &existed);
  EXPECT_TRUE(existed);
  EXPECT_EQ(log.GetPrefix(), "Log");
  log.SetPrefix("AppLog");
  log.Record("Info:started");
  EXPECT_EQ(ReadLog(dir.Path(), "AppLog").texts, std::vector<std::string>{"Info:started"});

  AppLogFile missing(dir / "none", &existed);
  EXPECT_FALSE(existed);
  EXPECT_EQ(missing.GetFolder(), "");
}

// 4 threads with 50 records each must give 200 whole lines. ReadLog's back-to-back match fails if
// two lines interleave.
TEST(LogFile, LinesOfConcurrentThreadsStayWhole) {
  TempFolder dir;
  LogFile log(dir.Path(), "Log", true);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 50; ++i) log.Record("thread %d line %d %s", t, i, std::string(100, 'x').c_str());
    });
  }
  for (auto& th : threads) th.join();
  const Written w = ReadLog(dir.Path(), "Log");
  EXPECT_EQ(w.texts.size(), 200u);
  EXPECT_EQ(w.bytes.find("\xFF\xFE", 2), std::string::npos);
}

TEST(LogFile, SaveBufferWritesTheBytes) {
  TempFolder dir;
  LogFile log(dir.Path(), "Log", true);
  const std::string data("\x00\x01\xFFzz", 5);
  EXPECT_TRUE(log.SaveBuffer(dir / "dump.bin", data.data(), data.size()));
  EXPECT_EQ(ReadBytes(dir / "dump.bin"), data);
  EXPECT_FALSE(log.SaveBuffer(dir / "missing/dump.bin", data.data(), data.size()));
}

// out starts as "stale" to show ToHexText replaces it. Each byte becomes " XX" in upper case. With
// 16 per line, CRLF comes before the 17th byte. With 0, it comes before every byte, even the
// first. No bytes give an empty string.
TEST(LogFile, ToHexText) {
  struct Case {
    std::vector<uint8_t> bytes;
    int perLine;
    std::string text;
  };
  std::vector<uint8_t> seventeen(17, 0x5A);
  std::string seventeenText;
  for (int i = 0; i < 16; ++i) seventeenText += " 5A";
  seventeenText += "\r\n 5A";
  const Case cases[] = {
      {{}, 16, ""},
      {{0x01, 0xAB}, 16, " 01 AB"},
      {seventeen, 16, seventeenText},
      {{0x01, 0xAB}, 0, "\r\n 01\r\n AB"},
  };
  for (const Case& c : cases) {
    std::string out = "stale";
    LogFile::ToHexText(out, c.bytes.data(), c.bytes.size(), c.perLine);
    EXPECT_EQ(out, c.text);
  }
}

}  // namespace
}  // namespace tessel
