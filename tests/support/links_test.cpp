// Files the program creates or appends to are never reached through a link put in
// their place: the write fails and what the link points at stays as it was.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <functional>

#include "support/log_file.h"
#include "support/path_util.h"
#include "support/random_access_file.h"
#include "testing/test_files.h"

namespace tessel {
namespace {

using testing::ReadBytes;
using testing::TempFolder;
using testing::WriteBytes;

// The name LogFile gives today's file: the prefix, then the local date as YYYY-MM-DD and ".txt".
// The link can then sit exactly where the log will open.
std::string TodaysLogName(const std::string& prefix) {
  const time_t now = std::time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char date[32];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d.txt", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  return prefix + date;
}

// For each writer, a symlink to "precious.txt" is put where the writer's target goes. The write
// must return false and the victim must still read "keep me".
TEST(Links, WritersDoNotFollowALinkInTheFilesPlace) {
  const struct {
    const char* what;
    std::function<std::string(const std::string& folder)> linkName;  // where the link is put
    std::function<bool(const std::string& folder, const std::string& link)> write;
  } cases[] = {
      {"WriteWholeFile", [](const std::string&) { return std::string("out.bin"); },
       [](const std::string&, const std::string& link) { return WriteWholeFile(link, "overwritten"); }},
      {"OutputFile::Create", [](const std::string&) { return std::string("out.img"); },
       [](const std::string&, const std::string& link) {
         OutputFile out;
         std::string error;
         const bool created = out.Create(link, &error);
         // Create must fail with an error that names the symbolic link.
         EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
         return created;
       }},
      {"the day's log", [](const std::string&) { return TodaysLogName("Log"); },
       [](const std::string& folder, const std::string&) {
         LogFile log(folder, "Log", true);
         // WriteLine returns 1 for a written line, so any other count means the append was
         // refused.
         return log.WriteLine("appended") == 1;
       }},
      {"a dump beside the log", [](const std::string&) { return std::string("dump.bin"); },
       [](const std::string& folder, const std::string& link) {
         LogFile log(folder, "Log", true);
         // 11 is the length of "overwritten".
         return log.SaveBuffer(link, "overwritten", 11);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder dir;
    const std::string victim = dir / "precious.txt";
    WriteBytes(victim, "keep me");
    const std::string link = dir / c.linkName(dir.Path());
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    EXPECT_FALSE(c.write(dir.Path(), link));
    EXPECT_EQ(ReadBytes(victim), "keep me");
  }
}

}  // namespace
}  // namespace tessel
