/*
 * Checks the folder functions of the platform against the environment: the program's own folder
 * taken from /proc/self/exe, the data, state, settings and runtime folders chosen from the XDG
 * variables or HOME, the creation of nested folders together with its error code, and the version
 * text. Each test sets its variables through ScopedEnv, which restores them at the end of its
 * scope, so the loop's cases do not see each other's values.
 */
#include "platform/folders.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "platform/file_version.h"
#include "testing/test_files.h"
#include "tessel_version.h"

namespace tessel::platform {
namespace {

using testing::ScopedEnv;

TEST(Folders, AppFolderIsTheExecutablesFolderWithSlash) {
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  // The trailing slash is kept: "/usr/bin/x" gives "/usr/bin/".
  EXPECT_EQ(AppFolder(), exe.substr(0, exe.rfind('/') + 1));
  EXPECT_EQ(AppFolder().back(), '/');
}

TEST(Folders, XdgVariablesWinWhenAbsoluteElseHome) {
  const ScopedEnv home("HOME", "/home/tess");
  const ScopedEnv temp("TMPDIR", nullptr);
  // With TMPDIR unset, the runtime fallback is /tmp/tessel-<effective uid>.
  const std::string own = "/tmp/tessel-" + std::to_string(geteuid());
  struct Case {
    const char* value;  // of the XDG variable; null: unset
    const char* data;
    const char* settings;
    std::string runtime;
    const char* state;
  };
  // An absolute value loses its trailing slash ("/x/y/" gives "/x/y") and settings appends
  // TesselUpgrade; an empty or relative value is treated like an unset one.
  const Case cases[] = {
      {"/x/y/", "/x/y", "/x/y/TesselUpgrade", "/x/y", "/x/y"},
      {nullptr, "/home/tess/.local/share", "/home/tess/.config/TesselUpgrade", own, "/home/tess/.local/state"},
      {"", "/home/tess/.local/share", "/home/tess/.config/TesselUpgrade", own, "/home/tess/.local/state"},
      {"relative/path", "/home/tess/.local/share", "/home/tess/.config/TesselUpgrade", own,
       "/home/tess/.local/state"},
  };
  for (const Case& c : cases) {
    const ScopedEnv data("XDG_DATA_HOME", c.value);
    const ScopedEnv config("XDG_CONFIG_HOME", c.value);
    const ScopedEnv runtime("XDG_RUNTIME_DIR", c.value);
    const ScopedEnv state("XDG_STATE_HOME", c.value);
    EXPECT_EQ(DataFolder(), c.data);
    EXPECT_EQ(StateFolder(), c.state);
    EXPECT_EQ(SettingsFolder(), c.settings);
    EXPECT_EQ(RuntimeFolder(), c.runtime);
  }
}

TEST(Folders, MakeFoldersCreatesParentsAndReportsFailure) {
  testing::TempFolder dir;
  EXPECT_TRUE(MakeFolders(dir / "a/b/c"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/c"));
  EXPECT_TRUE(MakeFolders(dir / "a/b/c/")) << "an existing folder is fine";
  testing::WriteBytes(dir / "file", "x");
  int error = 0;
  EXPECT_FALSE(MakeFolders(dir / "file/sub", &error));
  // A regular file in the middle of the path reports ENOTDIR through the optional error pointer.
  EXPECT_EQ(error, ENOTDIR);
  EXPECT_FALSE(MakeFolders(dir / "file", &error));
  EXPECT_FALSE(MakeFolders("", &error));
}

TEST(FileVersion, FourPartsOfTheBuildVersion) {
  EXPECT_TRUE(std::regex_match(FileVersionText(), std::regex(R"( v\d+\.\d+\.\d+\.\d+)"))) << FileVersionText();
  // The text starts with a space before the "v".
  EXPECT_EQ(FileVersionText(), std::string(" v") + TESSEL_VERSION_TEXT);
}

}  // namespace
}  // namespace tessel::platform
