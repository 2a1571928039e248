/*
 * Runs copies of the single-instance probe program as child processes, with pipes on their
 * standard input and output, to check the lock across processes and within one process. A copy
 * that printed "locked" holds the lock until the test closes its input. A copy that exits with 3
 * found the lock taken. The destructor kills and reaps any copy still running.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/named_mutex.h"
#include "testing/hang_guard.h"
#include "testing/test_files.h"

// posix_spawn passes this environment on, so the XDG_RUNTIME_DIR set by ScopedEnv reaches each
// probe.
extern char** environ;

namespace tessel::platform {
namespace {

// One copy of the probe program with pipes on its standard input and output.
struct Probe {
  pid_t pid = -1;
  int input = -1;   // write end of its standard input
  int output = -1;  // read end of its standard output

  bool Start() {
    int in[2], out[2];
    // Close-on-exec keeps pipe ends out of the probes, except the two that dup2 puts on 0 and 1. A
    // probe holding a write end of some standard input would keep that input from ever ending.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    char* argv[] = {const_cast<char*>(TESSEL_SINGLE_INSTANCE_PROBE), nullptr};
    const int rc = posix_spawn(&pid, TESSEL_SINGLE_INSTANCE_PROBE, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    input = in[1];
    output = out[0];
    return rc == 0;
  }
  // Reads byte by byte up to the newline, so nothing past the line is taken. A probe that exits
  // without printing gives "".
  std::string ReadLine() {
    std::string line;
    char c;
    while (read(output, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  // The exit status, or -1 when the probe has not ended within the time.
  int Wait(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        // Clearing pid once the probe is reaped keeps the destructor from killing or waiting
        // again. A death by signal gives 128 plus the signal number, so SIGKILL gives 137.
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  ~Probe() {
    if (input >= 0) close(input);
    if (output >= 0) close(output);
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

TEST(SingleInstance, SecondCopyEndsAtOnceWhileTheFirstRuns) {
  testing::TempFolder dir;
  const testing::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.Path().c_str());
  Probe first;
  ASSERT_TRUE(first.Start());
  ASSERT_EQ(first.ReadLine(), "locked");

  Probe second;
  ASSERT_TRUE(second.Start());
  EXPECT_EQ(second.Wait(std::chrono::milliseconds(testing::kHangGuardMs)), 3);

  close(first.input);
  first.input = -1;
  EXPECT_EQ(first.Wait(std::chrono::milliseconds(testing::kHangGuardMs)), 0);

  Probe third;
  ASSERT_TRUE(third.Start());
  EXPECT_EQ(third.ReadLine(), "locked") << "the lock is free once the first copy has ended";
}

TEST(SingleInstance, RepeatedCallsInTheHoldingProcessSucceed) {
  testing::TempFolder dir;
  const testing::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.Path().c_str());
  EXPECT_TRUE(AcquireSingleInstance("tessel-test-instance"));
  EXPECT_TRUE(AcquireSingleInstance("tessel-test-instance"));
}

}  // namespace
}  // namespace tessel::platform
