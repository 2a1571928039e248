#include "platform/named_mutex.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/test_files.h"

namespace tessel::platform {
namespace {

class NamedMutexTest : public ::testing::Test {
 protected:
  testing::TempFolder dir_;
  testing::ScopedEnv runtime_{"XDG_RUNTIME_DIR", dir_.Path().c_str()};
};

TEST_F(NamedMutexTest, LockFileIsNamedAfterTheMutexInTheRuntimeFolder) {
  EXPECT_EQ(NamedMutex::LockFilePath("ResetMutex"), dir_.Path() + "tessel-ResetMutex.lock");
  EXPECT_EQ(NamedMutex::LockFilePath("a/b"), dir_.Path() + "tessel-a_b.lock");
  const testing::ScopedEnv noRuntime("XDG_RUNTIME_DIR", nullptr);
  EXPECT_EQ(NamedMutex::LockFilePath("x"), "/tmp/tessel-x.lock");
}

TEST_F(NamedMutexTest, ExcludesThreadsOfThisProcess) {
  int inside = 0;
  int maxInside = 0;
  long total = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      NamedMutex mutex("DownloadBootMutex");  // separate objects, one lock
      for (int i = 0; i < 200; ++i) {
        std::lock_guard<NamedMutex> guard(mutex);
        maxInside = std::max(maxInside, ++inside);
        ++total;
        --inside;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(maxInside, 1);
  EXPECT_EQ(total, 800);
}

TEST_F(NamedMutexTest, ExcludesOtherProcesses) {
  int toParent[2], toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    NamedMutex mutex("ResetMutex");
    mutex.lock();
    char c = 'L';
    (void)!write(toParent[1], &c, 1);
    (void)!read(toChild[0], &c, 1);  // hold until told
    mutex.unlock();
    c = 'U';
    (void)!write(toParent[1], &c, 1);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(toParent[0], &c, 1), 1);
  ASSERT_EQ(c, 'L');
  NamedMutex mutex("ResetMutex");
  EXPECT_FALSE(mutex.try_lock()) << "held by the other process";
  NamedMutex other("SomethingElse");
  EXPECT_TRUE(other.try_lock()) << "names are independent";
  other.unlock();

  ASSERT_EQ(write(toChild[1], "go", 1), 1);
  ASSERT_EQ(read(toParent[0], &c, 1), 1);
  EXPECT_EQ(c, 'U');
  EXPECT_TRUE(mutex.try_lock());
  // Now the other direction: a new process cannot take it while we hold it.
  const pid_t probe = fork();
  ASSERT_GE(probe, 0);
  if (probe == 0) {
    NamedMutex again("ResetMutex");
    _exit(again.try_lock() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(probe, &status, 0), probe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  mutex.unlock();
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) close(fd);
}

TEST_F(NamedMutexTest, StillExcludesThreadsWhenTheLockFileCannotBeMade) {
  const testing::ScopedEnv badRuntime("XDG_RUNTIME_DIR", "/proc/no-such-folder");
  NamedMutex a("NoFile");
  NamedMutex b("NoFile");
  ASSERT_TRUE(a.try_lock());
  std::thread([&] { EXPECT_FALSE(b.try_lock()); }).join();
  a.unlock();
}

}  // namespace
}  // namespace tessel::platform
