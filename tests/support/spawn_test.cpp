/*
 * Tests cmSpawn, which runs a program with an argument vector and collects its standard output and
 * error in one buffer. The order is Run, then WaitReading, then GetOutput. GetOutput is refused
 * while reading, reports the length including two NUL bytes, and zeroes the caller's buffer. The
 * tests also cover the output limit, passing a descriptor as the child's third, FindOnPath
 * ignoring non-absolute PATH entries, and RunExe, which logs each command and fails on error or
 * timeout.
 */
#include "support/spawn.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "support/log_file.h"
#include "testing/test_files.h"

namespace tessel {
namespace {

using testing::LogTexts;
using testing::TempFolder;

// Asks for the length with a null buffer, fetches, then drops the last two bytes, which are the
// NUL terminators counted in the length.
std::string OutputOf(cmSpawn& spawn) {
  EXPECT_TRUE(spawn.WaitReading(10000));
  size_t length = 0;
  EXPECT_TRUE(spawn.GetOutput(nullptr, length));
  if (length == 0) return {};
  std::string bytes(length, 'x');
  EXPECT_TRUE(spawn.GetOutput(bytes.data(), length));
  return bytes.substr(0, length - 2);
}

// The arguments reach the child unchanged, with no shell parsing. Spaces, quotes, "$HOME", "*" and
// the empty string all arrive in "$@", and "sh" becomes $0. "err" comes after the output because
// it was printed last.
TEST(cmSpawn, CapturesStandardOutputAndErrorWithArgumentsVerbatim) {
  cmSpawn spawn;
  const std::vector<std::string> args = {"-c", "printf '%s|' \"$@\"; printf err >&2", "sh",
                                         "a b", "it's", "\"q\"", "$HOME", "*", ""};
  ASSERT_TRUE(spawn.Run("sh", args)) << spawn.LastError();
  EXPECT_EQ(OutputOf(spawn), "a b|it's|\"q\"|$HOME|*||err");
  EXPECT_EQ(spawn.ExitStatus(), 0);
  EXPECT_FALSE(spawn.IsRunning());
}

// An unknown name, an empty name and a missing absolute path all fail with no child left running.
TEST(cmSpawn, MissingProgramIsReported) {
  cmSpawn spawn;
  EXPECT_FALSE(spawn.Run("tessel-no-such-program", {}));
  EXPECT_EQ(spawn.LastError(), "Create process failed");
  EXPECT_FALSE(spawn.Run("", {}));
  EXPECT_FALSE(spawn.Run("/no/such/dir/prog", {}));
  EXPECT_FALSE(spawn.IsRunning());
}

// Ten digits give a length of 12: 10 bytes plus two NULs. An 11-byte buffer is too small and
// fails. A 16-byte one gets the 12 bytes and zeroes in the rest.
TEST(cmSpawn, GetOutputSizeQueryAndTerminator) {
  cmSpawn spawn;
  ASSERT_TRUE(spawn.Run("printf", {"0123456789"}));
  ASSERT_TRUE(spawn.WaitReading(10000));
  size_t length = 0;
  ASSERT_TRUE(spawn.GetOutput(nullptr, length));
  EXPECT_EQ(length, 12u);
  char small[11];
  size_t smallLength = sizeof small;
  EXPECT_FALSE(spawn.GetOutput(small, smallLength));
  char buffer[16];
  std::memset(buffer, 'x', sizeof buffer);
  size_t bufferLength = sizeof buffer;
  ASSERT_TRUE(spawn.GetOutput(buffer, bufferLength));
  EXPECT_EQ(std::string(buffer, 12), std::string("0123456789\0\0", 12));
  EXPECT_EQ(std::string(buffer + 12, 4), std::string(4, '\0')) << "the whole buffer is cleared";

  ASSERT_TRUE(spawn.Run("true", {}));
  ASSERT_TRUE(spawn.WaitReading(10000));
  ASSERT_TRUE(spawn.GetOutput(nullptr, length));
  EXPECT_EQ(length, 0u);
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_TRUE(spawn.GetOutput(buffer, bufferLength));
  EXPECT_EQ(buffer[0], 'x') << "no output leaves the buffer alone";
}

// "sleep 0.3" keeps the child alive, so right after Run it is still reading and running, and
// GetOutput refuses until WaitReading ends.
TEST(cmSpawn, OutputIsRefusedWhileReading) {
  cmSpawn spawn;
  ASSERT_TRUE(spawn.Run("sleep", {"0.3"}));
  EXPECT_TRUE(spawn.IsReading());
  EXPECT_TRUE(spawn.IsRunning());
  size_t length = 0;
  EXPECT_FALSE(spawn.GetOutput(nullptr, length));
  EXPECT_TRUE(spawn.WaitReading(10000));
  EXPECT_FALSE(spawn.IsRunning());
  EXPECT_TRUE(spawn.GetOutput(nullptr, length));
}

// 100000 lines come to 588895 bytes, which checks that nothing is lost or reordered.
TEST(cmSpawn, LargeOutputArrivesWholeAndInOrder) {
  cmSpawn spawn;
  ASSERT_TRUE(spawn.Run("seq", {"1", "100000"}));
  const std::string out = OutputOf(spawn);
  std::string expected;
  for (int i = 1; i <= 100000; ++i) expected += std::to_string(i) + "\n";
  EXPECT_EQ(out.size(), expected.size());
  EXPECT_TRUE(out == expected);
}

// Output past the limit is drained and dropped: the child ends normally and the kept
// part is the start of what it printed.
TEST(cmSpawn, OutputBeyondTheLimitIsDropped) {
  // The limit keeps 10000 bytes of head's 1000000. Exit status 0 shows the child ran to its normal
  // end. The next Run clears OutputCut.
  cmSpawn spawn;
  spawn.SetOutputLimit(10000);
  ASSERT_TRUE(spawn.Run("sh", {"-c", "yes 0123456789 | head -c 1000000"})) << spawn.LastError();
  const std::string out = OutputOf(spawn);
  EXPECT_EQ(spawn.ExitStatus(), 0);
  ASSERT_EQ(out.size(), 10000u);
  EXPECT_EQ(out.substr(0, 22), "0123456789\n0123456789\n");
  EXPECT_TRUE(spawn.OutputCut());
  ASSERT_TRUE(spawn.Run("sh", {"-c", "printf short"}));
  EXPECT_EQ(OutputOf(spawn), "short");
  EXPECT_FALSE(spawn.OutputCut());
}

// A PATH with an empty or relative element must not run a program of the current folder.
TEST(FindOnPath, OnlyAbsoluteFoldersOfPathCount) {
  TempFolder dir;
  testing::WriteBytes(dir / "tessel-probe", "#!/bin/sh\necho from-cwd\n");
  ASSERT_EQ(chmod((dir / "tessel-probe").c_str(), 0755), 0);
  // getcwd with a null buffer allocates the result, which is freed at the end.
  char* old = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(dir.Path().c_str()), 0);
  for (const char* path : {":/usr/bin", "/usr/bin::/bin", ".:/usr/bin", "sub/..:/bin", "/usr/bin:"}) {
    SCOPED_TRACE(path);
    const testing::ScopedEnv env("PATH", path);
    EXPECT_EQ(FindOnPath("tessel-probe"), "");
    cmSpawn spawn;
    EXPECT_FALSE(spawn.Run("tessel-probe", {}));
    EXPECT_EQ(FindOnPath("sh"), std::string(path).find("/usr/bin") != std::string::npos ? "/usr/bin/sh" : "/bin/sh");
  }
  {
    const testing::ScopedEnv env("PATH", dir.Path().c_str());
    EXPECT_EQ(FindOnPath("tessel-probe"), dir / "tessel-probe");
    // The second argument is searched in place of the environment's PATH.
    EXPECT_EQ(FindOnPath("tessel-probe-missing", "/no/such:" + dir.Path()), "");
  }
  // A name holding a slash is returned as given, with no search.
  EXPECT_EQ(FindOnPath("./tessel-probe"), "./tessel-probe");
  ASSERT_EQ(chdir(old), 0);
  free(old);
}

// cat ends at once because its input is at its end. The background sleep inherits the pipe, yet
// WaitReading still returns. Its pid, printed by "echo $!", is killed at the end so it does not
// outlive the test.
TEST(cmSpawn, ChildEndsEvenWhenItReadsInputOrLeavesADaemonBehind) {
  cmSpawn spawn;
  ASSERT_TRUE(spawn.Run("cat", {}));  // standard input is at its end at once
  EXPECT_TRUE(spawn.WaitReading(10000));
  // The background sleep keeps the pipe open; the reader still ends with the child.
  ASSERT_TRUE(spawn.Run("sh", {"-c", "sleep 60 & echo $!"}));
  EXPECT_TRUE(spawn.WaitReading(10000));
  const std::string daemon = OutputOf(spawn);
  EXPECT_EQ(spawn.ExitStatus(), 0);
  const int pid = std::atoi(daemon.c_str());
  ASSERT_GT(pid, 0) << daemon;
  ::kill(pid, SIGKILL);
}

// The child works on what the caller opened, through /dev/fd/3, whatever number the
// caller's descriptor has (3 itself included); the caller keeps its descriptor.
TEST(cmSpawn, APassedDescriptorIsTheChildsThird) {
  TempFolder folder;
  testing::WriteBytes(folder / "opened", "the opened file");
  const int opened = ::open((folder / "opened").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(opened, 0);
  const int high = ::fcntl(opened, F_DUPFD_CLOEXEC, 20);
  ASSERT_GE(high, 20);
  // Whatever this process holds as 3 is set aside and put back afterwards.
  const int saved = opened == 3 ? -1 : ::fcntl(3, F_DUPFD_CLOEXEC, 20);
  if (opened != 3) {
    // Puts a copy of the file onto 3, so the second round passes descriptor 3 itself.
    ASSERT_EQ(::dup3(high, 3, O_CLOEXEC), 3);
  }
  for (const int passed : {high, 3}) {
    SCOPED_TRACE(passed);
    cmSpawn spawn;
    spawn.PassDescriptor(passed);
    ASSERT_TRUE(spawn.Run("cat", {"/dev/fd/3"})) << spawn.LastError();
    EXPECT_EQ(OutputOf(spawn), "the opened file");
    EXPECT_EQ(spawn.ExitStatus(), 0);
    // The caller's descriptor must still be open after the run.
    EXPECT_NE(::fcntl(passed, F_GETFD), -1) << "closed by the run";
  }
  if (saved >= 0) {
    ::dup3(saved, 3, O_CLOEXEC);
    ::close(saved);
  } else {
    ::close(3);
  }
  if (opened != 3) ::close(opened);
  ::close(high);
}

TEST(cmSpawn, ExitStatusOfTheChild) {
  cmSpawn spawn;
  ASSERT_TRUE(spawn.Run("sh", {"-c", "exit 3"}));
  ASSERT_TRUE(spawn.WaitReading(10000));
  EXPECT_EQ(spawn.ExitStatus(), 3);
}

// The logged command quotes the arguments that hold a blank or special characters, and leaves the
// bare name unquoted. kDecodeBytes keeps the byte 0xFF, while kDecodeUtf8 replaces the invalid
// byte with U+FFFD.
TEST(RunExe, ReturnsTheOutputAndLogsTheCommand) {
  TempFolder dir;
  LogFile log(dir.Path(), "Log", true);
  std::string out;
  ASSERT_TRUE(RunExe(&log, "printf", {"%s\\377", "a b"}, out, kDecodeBytes));
  EXPECT_EQ(out, "a b\xFF");
  ASSERT_TRUE(RunExe(&log, "printf", {"%s\\377", "a b"}, out, kDecodeUtf8));
  EXPECT_EQ(out, "a b\uFFFD");
  EXPECT_EQ(LogTexts(dir.Path(), "Log"),
            (std::vector<std::string>{"Info:RunExe->cmd=printf '%s\\377' 'a b'",
                                      "Info:RunExe->cmd=printf '%s\\377' 'a b'"}));
}

// A missing program clears out and logs LastError's text. A limit of 200 against "sleep 30" times
// out and logs the limit. "x" is logged unquoted.
TEST(RunExe, FailuresAndTimeoutsAreLoggedAndFalse) {
  TempFolder dir;
  LogFile log(dir.Path(), "Log", true);
  std::string out = "stale";
  EXPECT_FALSE(RunExe(&log, "tessel-no-such-program", {"x"}, out, kDecodeUtf8));
  EXPECT_EQ(out, "");
  EXPECT_FALSE(RunExe(&log, "sleep", {"30"}, out, kDecodeUtf8, 200));
  EXPECT_EQ(LogTexts(dir.Path(), "Log"),
            (std::vector<std::string>{
                "Info:RunExe->cmd=tessel-no-such-program x",
                "ERROR:RunExe-->Execute failed,Cmd(tessel-no-such-program x),Error(Create process failed)",
                "Info:RunExe->cmd=sleep 30",
                "ERROR:RunExe-->Timeout,Cmd(sleep 30),Limit(200 ms)",
            }));
}

}  // namespace
}  // namespace tessel
