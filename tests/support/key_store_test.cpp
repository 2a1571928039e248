/*
 * Tests KeyStore, which keeps name-to-uint32 pairs in one section of an INI file given at
 * construction. ReadAll fills a vector in the file's key order, discarding what the vector held.
 * SetValue updates or appends one key and writes the file, creating missing folders on the way.
 * Both return false with a nonzero error code when the path cannot be used. The last test runs
 * writers in several processes at once.
 */
#include "support/key_store.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/ini_file.h"
#include "testing/test_files.h"

namespace tessel {
namespace {

using Entries = std::vector<std::pair<std::string, uint32_t>>;
using testing::TempFolder;

TEST(KeyStore, MissingFileIsEmptyAndValuesPersistInOrder) {
  TempFolder dir;
  const KeyStore store(dir / "cfg/TesselUpgrade/layers.ini", "Brennix");
  // The stale pair shows that ReadAll clears the vector even when the file does not exist yet.
  Entries entries{{"stale", 1}};
  int error = -1;
  ASSERT_TRUE(store.ReadAll(entries, error));
  EXPECT_TRUE(entries.empty());
  ASSERT_TRUE(store.SetValue("1-2", 1, error)) << error;
  ASSERT_TRUE(store.SetValue("1-10", 2, error));
  // 4294967295 is the largest uint32. Rewriting "1-2" keeps its first position, so order is the
  // order of first setting, not text order (where "1-10" would come before "1-2").
  ASSERT_TRUE(store.SetValue("1-2", 4294967295u, error));
  ASSERT_TRUE(store.ReadAll(entries, error));
  EXPECT_EQ(entries, (Entries{{"1-2", 4294967295u}, {"1-10", 2}}));

  // The file is an ordinary INI document of the program.
  IniFile doc;
  ASSERT_TRUE(doc.Load(store.Path(), false));
  EXPECT_EQ(doc.Serialize(true), "[Brennix]\r\n1-2=4294967295\r\n1-10=2\r\n");
}

// Only values that parse entirely as a uint32 are read. "seven", "-1" and 4294967296 (one past the
// largest) are skipped. " 9 " is accepted. SetValue then rewrites the file without losing the
// "Other" section.
TEST(KeyStore, HandEditedValuesThatAreNotNumbersAreSkipped) {
  TempFolder dir;
  testing::WriteUtf16File(dir / "layers.ini",
                          "[Other]\nx=1\n[Brennix]\na=7\nb=seven\nc=-1\nd=4294967296\ne= 9 \n");
  const KeyStore store(dir / "layers.ini", "Brennix");
  Entries entries;
  int error = 0;
  ASSERT_TRUE(store.ReadAll(entries, error));
  EXPECT_EQ(entries, (Entries{{"a", 7}, {"e", 9}}));
  ASSERT_TRUE(store.SetValue("f", 3, error));
  IniFile doc;
  ASSERT_TRUE(doc.Load(store.Path(), false));
  EXPECT_EQ(doc.GetSection("Other")->GetKeyValue("x"), "1") << "other sections are kept";
}

// A plain file stands where a folder is needed, so both reading and writing fail and set error.
TEST(KeyStore, UnusableFolderIsAnError) {
  TempFolder dir;
  testing::WriteBytes(dir / "file", "x");
  const KeyStore store(dir / "file/sub/layers.ini", "Brennix");
  Entries entries;
  int error = 0;
  EXPECT_FALSE(store.ReadAll(entries, error));
  EXPECT_NE(error, 0);
  EXPECT_FALSE(store.SetValue("1-1", 1, error));
  EXPECT_NE(error, 0);
}

// Four forked children each write 15 distinct keys into the same file. Exactly 60 entries
// afterwards means no child's read-modify-write overwrote another's keys. XDG_RUNTIME_DIR points
// into the temp folder while the test runs.
TEST(KeyStore, WritersInSeveralProcessesLoseNothing) {
  TempFolder dir;
  const testing::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.Path().c_str());
  const KeyStore store(dir / "layers.ini", "Brennix");
  constexpr int kProcesses = 4;
  constexpr int kEach = 15;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int error = 0;
      bool ok = true;
      for (int i = 0; i < kEach; ++i) ok = store.SetValue(std::to_string(p) + "-" + std::to_string(i), i, error) && ok;
      // _exit ends the child without running the test framework's or atexit teardown. The exit
      // code carries whether every SetValue succeeded.
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  Entries entries;
  int error = 0;
  ASSERT_TRUE(store.ReadAll(entries, error));
  EXPECT_EQ(entries.size(), static_cast<size_t>(kProcesses * kEach));
}

}  // namespace
}  // namespace tessel
