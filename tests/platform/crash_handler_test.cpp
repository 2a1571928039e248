#include "platform/crash_handler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "testing/test_files.h"

namespace tessel::platform {
namespace {

// The sanitizers would stop at the write themselves: the crash is the point.
[[gnu::noinline, gnu::no_sanitize("undefined", "address")]] void WriteThroughNull() {
  volatile int* volatile target = nullptr;
  *target = 1;
}

// Runs crash in a forked child with the handler installed for folder; returns
// the signal that ended the child (0 when it did not die of one).
int CrashChild(const std::string& folder, void (*crash)()) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (!InstallCrashHandler(folder)) _exit(100);
    crash();
    _exit(101);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  EXPECT_TRUE(WIFSIGNALED(status)) << "exit status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

TEST(CrashHandler, WritesTheReportAndTheProcessStillDiesOfTheSignal) {
  struct Case {
    void (*crash)();
    int signal;
    const char* line;
  };
  const Case cases[] = {
      {&WriteThroughNull, SIGSEGV, "signal: 11 (SIGSEGV)"},
      {[] { std::abort(); }, SIGABRT, "signal: 6 (SIGABRT)"},
  };
  for (const Case& c : cases) {
    testing::TempFolder dir;
    testing::WriteBytes(dir / kCrashDumpFileName, "old report");
    EXPECT_EQ(CrashChild(dir.Path(), c.crash), c.signal);
    const std::string report = testing::ReadBytes(dir / kCrashDumpFileName);
    EXPECT_EQ(report.find("old report"), std::string::npos) << "the file is truncated";
    EXPECT_NE(report.find(c.line), std::string::npos) << report;
    const size_t stack = report.find("\nstack:\n");
    const size_t maps = report.find("\nmaps:\n");
    ASSERT_NE(stack, std::string::npos);
    ASSERT_NE(maps, std::string::npos);
    EXPECT_GT(maps - stack, 20u) << "frames of the crashing thread";
    EXPECT_NE(report.find("platform_tests", maps), std::string::npos) << "the map names the program";
  }
}

TEST(CrashHandler, NothingIsWrittenWhereTheFileCannotBeCreated) {
  testing::TempFolder dir;
  EXPECT_EQ(CrashChild(dir / "missing/", &WriteThroughNull), SIGSEGV);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

}  // namespace
}  // namespace tessel::platform
