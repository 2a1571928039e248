// The log object: line form, cut of long text, truncate or append, several threads.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libtak_helpers.h"
#include "tak.h"

namespace tessel::tak_test {
namespace {

// Pattern of the "[YYYY-MM-DD HH:MM:SS] " prefix that each log line is matched against; the date
// and time themselves are not checked.
const char kStamp[] = R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] )";

// Splits the file at '\n' and drops the newlines; a final newline yields no empty last entry, so
// the count equals the number of lines written.
std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(ReadBytes(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Copies each byte into one wide character, which keeps ASCII paths unchanged.
std::wstring WidePath(const std::string& path) { return std::wstring(path.begin(), path.end()); }

TEST(TakLog, WritesTimeStampedFormattedLines) {
  TempFolder dir;
  const std::string path = dir / "log.txt";
  void* log = TAK_Log_Create(WidePath(path).c_str());
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(TAK_Log_Print(log, L"layer %d: %ls", 3, L"Gr\u00FC\u00DFe"), TAK_OK);
  // Text given as an argument is written as it stands, never read as a format.
  EXPECT_EQ(TAK_Log_Print(log, L"%ls", L"100%s %n done"), TAK_OK);
  EXPECT_EQ(TAK_Log_Delete(log), TAK_OK);
  const auto lines = Lines(path);
  ASSERT_EQ(lines.size(), 2u);
  // The log writes wide text as UTF-8, so ü and ß arrive as two bytes each; the literal is split
  // after \x9F so that 'e' is not read as another hex digit.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(std::string(kStamp) + "layer 3: Gr\xC3\xBC\xC3\x9F" "e")))
      << lines[0];
  // Both %s and %n from the argument appear literally, which shows that the argument text went
  // through no second formatting.
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(std::string(kStamp) + "100%s %n done"))) << lines[1];
}

// Formats are written for the wide printf where %s and %c take wide text and %hs, %S narrow.
TEST(TakLog, TextConversionsFollowTheWidePrintfOfTheCallers) {
  const struct {
    const char* expected;
    std::function<void(void*)> print;
  } cases[] = {
      {"wide and W", [](void* log) { TAK_Log_Print(log, L"%s and %c", L"wide", L'W'); }},
      {"[  wide|W  |wi]", [](void* log) { TAK_Log_Print(log, L"[%6s|%-3c|%.2s]", L"wide", L'W', L"wide"); }},
      {"narrow n", [](void* log) { TAK_Log_Print(log, L"%hs %hc", "narrow", 'n'); }},
      {"abc", [](void* log) { TAK_Log_Print(log, L"%S%C", "ab", 'c'); }},
      {"ls c", [](void* log) { TAK_Log_Print(log, L"%ls %lc", L"ls", L'c'); }},
      {"100% x 7", [](void* log) { TAK_Log_Print(log, L"100%% %s %d", L"x", 7); }},
      {"%s as text", [](void* log) { TAK_Log_Print(log, L"%%s as text"); }},
      {"b a", [](void* log) { TAK_Log_Print(log, L"%2$s %1$s", L"a", L"b"); }},
      {"12345678901 z", [](void* log) { TAK_Log_Print(log, L"%lld %s", 12345678901LL, L"z"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    TempFolder dir;
    const std::string path = dir / "log.txt";
    void* log = TAK_Log_Create(WidePath(path).c_str());
    c.print(log);
    TAK_Log_Delete(log);
    const auto lines = Lines(path);
    ASSERT_EQ(lines.size(), 1u);
    // Only the text after the first "] ", the end of the stamp, is compared.
    EXPECT_EQ(lines[0].substr(lines[0].find("] ") + 2), c.expected);
  }
}

TEST(TakLog, LongTextIsCutTo4095Characters) {
  TempFolder dir;
  const std::string path = dir / "long.txt";
  void* log = TAK_Log_Create(WidePath(path).c_str());
  const std::wstring text(5000, L'x');
  EXPECT_EQ(TAK_Log_Print(log, L"%ls", text.c_str()), TAK_OK);
  EXPECT_EQ(TAK_Log_Print(log, L"next"), TAK_OK);
  TAK_Log_Delete(log);
  const auto lines = Lines(path);
  ASSERT_EQ(lines.size(), 2u);
  // 5000 'x' characters come out as 4095, counted after the stamp; the following "next" line shows
  // that the rest of the text is dropped rather than written as another line.
  EXPECT_EQ(lines[0].size() - lines[0].find("] ") - 2, 4095u);
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(std::string(kStamp) + "next")));
}

TEST(TakLog, CreateTruncatesCreateExAppendsOnRequest) {
  const struct {
    const char* what;
    bool viaCreate;
    bool truncate;
    size_t linesAfter;
  } cases[] = {{"Create", true, true, 1}, {"CreateEx truncate", false, true, 1},
               {"CreateEx append", false, false, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder dir;
    const std::string path = dir / "log.txt";
    WriteBytes(path, "old line 1\nold line 2\n");
    const std::wstring wide = WidePath(path);
    // With truncate false, the two old lines stay ahead of "new", giving 3 lines; the other two
    // cases leave only "new".
    void* log = c.viaCreate ? TAK_Log_Create(wide.c_str()) : TAK_Log_CreateEx(wide.c_str(), c.truncate);
    TAK_Log_Print(log, L"new");
    TAK_Log_Delete(log);
    const auto lines = Lines(path);
    ASSERT_EQ(lines.size(), c.linesAfter);
    if (c.linesAfter == 3) {
      EXPECT_EQ(lines[0], "old line 1");
    }
    EXPECT_TRUE(std::regex_match(lines.back(), std::regex(std::string(kStamp) + "new")));
  }
}

TEST(TakLog, LinesOfSeveralThreadsStayWhole) {
  TempFolder dir;
  const std::string path = dir / "threads.txt";
  void* log = TAK_Log_Create(WidePath(path).c_str());
  const std::wstring filler(300, L'=');
  std::vector<std::thread> threads;
  // 4 threads × 200 prints give the 800 lines expected below; the 300-character filler makes each
  // write long enough that interleaved writes would show.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) TAK_Log_Print(log, L"thread %d line %d %ls", t, i, filler.c_str());
    });
  for (auto& thread : threads) thread.join();
  TAK_Log_Delete(log);
  const auto lines = Lines(path);
  ASSERT_EQ(lines.size(), 800u);
  const std::regex whole(std::string(kStamp) + R"(thread \d line \d+ ={300})");
  // Each line must match whole, so a line holding parts of two writes, or a missing newline, fails
  // the pattern.
  for (const auto& line : lines) ASSERT_TRUE(std::regex_match(line, whole)) << line;
}

TEST(TakLog, NullArgumentsAndAFileThatCannotBeOpened) {
  EXPECT_EQ(TAK_Log_Create(nullptr), nullptr);
  EXPECT_EQ(TAK_Log_CreateEx(nullptr, false), nullptr);
  EXPECT_EQ(TAK_Log_Print(nullptr, L"x"), TAK_ERR_INVALID_HANDLE);
  EXPECT_EQ(TAK_Log_Delete(nullptr), TAK_ERR_INVALID_HANDLE);
  TempFolder dir;
  // The folder does not exist, yet Create still returns a handle and later prints report TAK_OK
  // with nothing written.
  void* log = TAK_Log_Create(WidePath(dir / "no/such/folder/log.txt").c_str());
  ASSERT_NE(log, nullptr);
  // A null format is the one print failure here, TAK_ERR_NULL_POINTER, and the handle stays usable
  // afterwards.
  EXPECT_EQ(TAK_Log_Print(log, nullptr), TAK_ERR_NULL_POINTER);
  EXPECT_EQ(TAK_Log_Print(log, L"goes nowhere"), TAK_OK);
  EXPECT_EQ(TAK_Log_Delete(log), TAK_OK);
}

}  // namespace
}  // namespace tessel::tak_test
