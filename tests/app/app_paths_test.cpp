/*
 * Checks how ResolveAppPaths places the program's files. A writable program folder without a
 * shipped data config is a portable copy that keeps its files beside the program; otherwise files
 * go to the user's config and state folders. Which config.ini exists, in the user's config folder,
 * beside the program or in share/tessel, decides the file that is read and the language bases that
 * are searched. The last test passes the resolved paths to MakeAppFolders and AppConfig to show
 * that a user's config finds the shipped languages.
 */
#include "app/app_paths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/app_config.h"
#include "testing/test_files.h"

namespace tessel {
namespace {

using testing::TempFolder;
using testing::WriteUtf16File;

// A file system with an installed program (<root>/usr/bin/) and a user's home.
class AppPathsTest : public ::testing::Test {
 protected:
  // Only folders are made here; each test writes the config.ini files that its case needs.
  void SetUp() override {
    for (const char* d : {"usr/bin", "usr/share/tessel/Language", "home/.config/TesselUpgrade"}) {
      std::filesystem::create_directories(root_ / d);
    }
  }
  // These are the inputs of an installed program: the program folder is read-only, and the config,
  // state and data homes lie under the temporary root.
  AppPathInputs Installed() const {
    AppPathInputs in;
    in.programFolder = root_ / "usr/bin/";
    in.programFolderWritable = false;
    in.configHome = root_ / "home/.config";
    in.stateHome = root_ / "home/.local/state";
    in.dataHome = root_ / "home/.local/share";
    return in;
  }

  TempFolder root_;
};

// Only programFolderWritable changes. layerStoreFile and downloadFolder stay in the user's folders
// even for a portable copy.
TEST_F(AppPathsTest, PortableCopyKeepsEverythingBesideTheProgram) {
  AppPathInputs in = Installed();
  in.programFolderWritable = true;
  const AppPaths p = ResolveAppPaths(in);
  const std::string bin = root_ / "usr/bin/";
  EXPECT_TRUE(p.portable);
  EXPECT_EQ(p.configFile, bin + "config.ini");
  EXPECT_EQ(p.languageBases, std::vector<std::string>{bin});
  EXPECT_EQ(p.projectFile, bin + "Project.ini");
  EXPECT_EQ(p.snFile, bin + "sn.dat");
  EXPECT_EQ(p.resultsFile, bin + "results.db");
  EXPECT_EQ(p.logFolder, bin + "Log/");
  EXPECT_EQ(p.crashFolder, bin);
  EXPECT_EQ(p.layerStoreFile, root_ / "home/.config/TesselUpgrade/layers.ini");
  EXPECT_EQ(p.downloadFolder, root_ / "home/.local/share/KvTesselFW/");
}

TEST_F(AppPathsTest, InstalledProgramWritesToTheUsersFolders) {
  struct Case {
    const char* name;
    bool configBesideProgram;
    bool usersOwnConfig;
    const char* configFile;                  // under root
    std::vector<const char*> languageBases;  // under root
  };
  const Case cases[] = {
      {"shipped data folder", false, false, "usr/share/tessel/config.ini", {"usr/share/tessel/"}},
      {"config beside the program", true, false, "usr/bin/config.ini", {"usr/bin/"}},
      {"user's own config wins", false, true, "home/.config/TesselUpgrade/config.ini",
       {"home/.config/TesselUpgrade/", "usr/share/tessel/"}},
  };
  // Both candidate config files are removed before each case, so no case sees the files of the one
  // before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(root_ / "usr/bin/config.ini");
    std::filesystem::remove(root_ / "home/.config/TesselUpgrade/config.ini");
    if (c.configBesideProgram) WriteUtf16File(root_ / "usr/bin/config.ini", "");
    if (c.usersOwnConfig) WriteUtf16File(root_ / "home/.config/TesselUpgrade/config.ini", "");
    const AppPaths p = ResolveAppPaths(Installed());
    EXPECT_FALSE(p.portable);
    EXPECT_EQ(p.configFile, root_ / c.configFile);
    std::vector<std::string> bases;
    for (const char* b : c.languageBases) bases.push_back(root_ / b);
    // With the user's own config present, its folder is searched before the shipped one.
    EXPECT_EQ(p.languageBases, bases);
    EXPECT_EQ(p.projectFile, root_ / "home/.config/TesselUpgrade/Project.ini");
    EXPECT_EQ(p.snFile, root_ / "home/.config/TesselUpgrade/sn.dat");
    EXPECT_EQ(p.resultsFile, root_ / "home/.local/state/TesselUpgrade/results.db");
    EXPECT_EQ(p.logFolder, root_ / "home/.local/state/TesselUpgrade/Log/");
    EXPECT_EQ(p.crashFolder, p.logFolder);
  }
}

// bin/ is writable for root and for an install into ~/.local; the shipped
// share/tessel/config.ini still marks the tree as installed, so nothing is
// written beside the programs.
TEST_F(AppPathsTest, WritableInstallTreeIsStillInstalled) {
  WriteUtf16File(root_ / "usr/share/tessel/config.ini", "");
  AppPathInputs in = Installed();
  in.programFolderWritable = true;
  const AppPaths p = ResolveAppPaths(in);
  EXPECT_FALSE(p.portable);
  EXPECT_EQ(p.configFile, root_ / "usr/share/tessel/config.ini");
  EXPECT_EQ(p.projectFile, root_ / "home/.config/TesselUpgrade/Project.ini");
  EXPECT_EQ(p.logFolder, root_ / "home/.local/state/TesselUpgrade/Log/");

  // A config.ini beside the programs makes the same tree a portable copy again.
  WriteUtf16File(root_ / "usr/bin/config.ini", "");
  EXPECT_TRUE(ResolveAppPaths(in).portable);
}

TEST_F(AppPathsTest, UsersConfigNamesTheShippedLanguages) {
  WriteUtf16File(root_ / "usr/share/tessel/Language/en.ini", "[PROMPT]\n");
  WriteUtf16File(root_ / "home/.config/TesselUpgrade/config.ini",
                 "[Language]\nKinds=1\nSelected=1\nLangPath=Language\nLang1File=en.ini\n[System]\nLOOP_TEST=TRUE\n");
  const AppPaths paths = ResolveAppPaths(Installed());
  // MakeAppFolders must create the log folder under the state home.
  ASSERT_TRUE(MakeAppFolders(paths));
  EXPECT_TRUE(std::filesystem::is_directory(paths.logFolder));
  AppConfig config(paths);
  ASSERT_TRUE(config.LoadConfig(nullptr));
  // The language folder found is the shipped one, the only base that holds Language/en.ini.
  EXPECT_EQ(config.Settings().languageFolder, root_ / "usr/share/tessel/Language/");
  EXPECT_TRUE(config.Settings().loopTest);
  EXPECT_TRUE(config.SaveProject(nullptr));
  EXPECT_TRUE(std::filesystem::exists(root_ / "home/.config/TesselUpgrade/Project.ini"));
}

}  // namespace
}  // namespace tessel
