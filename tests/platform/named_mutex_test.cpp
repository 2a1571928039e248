#include "platform/named_mutex.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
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
  const testing::ScopedEnv noTemp("TMPDIR", nullptr);
  EXPECT_EQ(NamedMutex::LockFilePath("x"), "/tmp/tessel-" + std::to_string(geteuid()) + "/tessel-x.lock");
}

// Without a runtime folder the lock files go to a folder of the user's own in the
// temporary folder, where no other user can put a lock file first.
TEST_F(NamedMutexTest, WithoutRuntimeFolderTheLocksLiveInAFolderOfTheUsersOwn) {
  const testing::ScopedEnv noRuntime("XDG_RUNTIME_DIR", nullptr);
  const testing::ScopedEnv temp("TMPDIR", dir_.Path().c_str());
  const std::string own = dir_.Path() + "tessel-" + std::to_string(geteuid());
  NamedMutex mutex("ResetMutex");
  std::string why;
  ASSERT_TRUE(mutex.Lock(&why)) << why;
  mutex.Unlock();
  struct stat st {};
  ASSERT_EQ(lstat(own.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(NamedMutex::LockFilePath("ResetMutex"), own + "/tessel-ResetMutex.lock");

  // A folder that others may enter is closed to them.
  ASSERT_EQ(chmod(own.c_str(), 0777), 0);
  ASSERT_TRUE(mutex.Lock(&why)) << why;
  mutex.Unlock();
  ASSERT_EQ(lstat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A link someone put in its place, or a folder of another user, is refused.
  ASSERT_EQ(rename(own.c_str(), (own + "-old").c_str()), 0);
  ASSERT_EQ(symlink((own + "-old").c_str(), own.c_str()), 0);
  EXPECT_FALSE(mutex.Lock(&why));
  EXPECT_NE(why.find("is not a folder"), std::string::npos) << why;
  ASSERT_EQ(unlink(own.c_str()), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
    ASSERT_EQ(chown(own.c_str(), 65534, 65534), 0);
    EXPECT_EQ(mutex.TryLock(&why), LockResult::kFailed);
    EXPECT_NE(why.find("belongs to another user"), std::string::npos) << why;
  }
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
        NamedMutexLock guard(mutex);
        ASSERT_TRUE(guard.Held()) << guard.Why();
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
    if (!mutex.Lock()) _exit(1);
    char c = 'L';
    (void)!write(toParent[1], &c, 1);
    (void)!read(toChild[0], &c, 1);  // hold until told
    mutex.Unlock();
    c = 'U';
    (void)!write(toParent[1], &c, 1);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(toParent[0], &c, 1), 1);
  ASSERT_EQ(c, 'L');
  NamedMutex mutex("ResetMutex");
  EXPECT_EQ(mutex.TryLock(), LockResult::kHeldElsewhere) << "held by the other process";
  NamedMutex other("SomethingElse");
  EXPECT_EQ(other.TryLock(), LockResult::kTaken) << "names are independent";
  other.Unlock();

  ASSERT_EQ(write(toChild[1], "go", 1), 1);
  ASSERT_EQ(read(toParent[0], &c, 1), 1);
  EXPECT_EQ(c, 'U');
  EXPECT_EQ(mutex.TryLock(), LockResult::kTaken);
  // Now the other direction: a new process cannot take it while we hold it.
  const pid_t probe = fork();
  ASSERT_GE(probe, 0);
  if (probe == 0) {
    NamedMutex again("ResetMutex");
    _exit(again.TryLock() == LockResult::kHeldElsewhere ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(probe, &status, 0), probe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  mutex.Unlock();
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) close(fd);
}

// A lock file that cannot be made is a failure, never a lock of this process alone; the
// failed attempt leaves nothing held.
TEST_F(NamedMutexTest, ALockFileThatCannotBeMadeIsAFailure) {
  const testing::ScopedEnv badRuntime("XDG_RUNTIME_DIR", "/proc/no-such-folder");
  NamedMutex a("NoFile");
  NamedMutex b("NoFile");
  std::string why;
  EXPECT_FALSE(a.Lock(&why));
  EXPECT_NE(why.find("/proc/no-such-folder"), std::string::npos) << why;
  std::thread([&] { EXPECT_EQ(b.TryLock(), LockResult::kFailed); }).join();
  NamedMutexLock held(a);
  EXPECT_FALSE(held.Held());
  EXPECT_FALSE(held.Why().empty());
  std::string instance;
  EXPECT_FALSE(AcquireSingleInstance("tessel-test-no-file", &instance));
  EXPECT_FALSE(instance.empty());
}

}  // namespace
}  // namespace tessel::platform
