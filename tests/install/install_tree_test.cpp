// `cmake --install` into a throw-away DESTDIR: every file where it belongs, the
// library usable through pkg-config, and the installed programs working from a
// copy of the tree, away from the build folder.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <filesystem>
#include <string>

#include "install/install_fixture.h"

namespace tessel::testing {
namespace {

namespace fs = std::filesystem;

TEST(InstallTree, EveryFileWhereItBelongs) {
  const InstalledTree& tree = InstalledTree::Get();
  // An empty Error() means the install step succeeded; stopping here gives one clear message
  // instead of a separate failure for every path checked below.
  ASSERT_EQ(tree.Error(), "");
  const std::string version = TESSEL_TEST_VERSION;
  const char* const files[] = {
      "bin/tessel",
      "bin/tessel-fwservice",
      "include/tak.h",
      "lib/pkgconfig/tak.pc",
      "share/tessel/config.ini",
      "share/tessel/Language/en.ini",
      "share/tessel/Language/zh-CN.ini",
      "share/tessel/Language/zh-TW.ini",
      "lib/udev/rules.d/70-tessel.rules",
      "share/man/man1/tessel.1.gz",
      "share/man/man1/tessel-fwservice.1.gz",
      "share/bash-completion/completions/tessel",
      "share/doc/tessel/copyright",
      "share/doc/tessel/changelog.gz",
#ifdef TESSEL_TEST_HAS_WINDOW
      "bin/TesselUpgrade",
      "share/man/man1/TesselUpgrade.1.gz",
      "share/applications/TesselUpgrade.desktop",
      "share/metainfo/com.korvan.TesselUpgrade.metainfo.xml",
      "share/icons/hicolor/scalable/apps/tesselupgrade.svg",
      "share/icons/hicolor/16x16/apps/tesselupgrade.png",
      "share/icons/hicolor/48x48/apps/tesselupgrade.png",
      "share/icons/hicolor/256x256/apps/tesselupgrade.png",
#endif
  };
  // is_regular_file follows symlinks, so a link to a regular file also passes, while a directory
  // or a missing path fails; the streamed file name tells which entry was wrong.
  for (const char* file : files) EXPECT_TRUE(fs::is_regular_file(tree.Prefix() + file)) << file;
  // Nothing the programs write, and no resource, beside the installed programs.
  for (const auto& entry : fs::directory_iterator(tree.Prefix() + "bin")) {
    const std::string name = entry.path().filename().string();
    // Only the three program names are accepted, and TesselUpgrade is allowed even when the window
    // build is off, so this loop rejects extra entries in bin but does not require all three to be
    // there.
    EXPECT_TRUE(name == "tessel" || name == "tessel-fwservice" || name == "TesselUpgrade") << name;
  }

  // The library's file name carries the project version; its SONAME the interface's.
  const std::string library = tree.Prefix() + "lib/libtak.so." + version;
  ASSERT_TRUE(fs::is_regular_file(library));
  // read_symlink returns the target as stored, so the chain libtak.so -> libtak.so.1 ->
  // libtak.so.<version> passes only with bare relative names, not absolute paths.
  EXPECT_EQ(fs::read_symlink(tree.Prefix() + "lib/libtak.so.1").string(), "libtak.so." + version);
  EXPECT_EQ(fs::read_symlink(tree.Prefix() + "lib/libtak.so").string(), "libtak.so.1");
  ASSERT_TOOL("readelf");
  const ProgramRun elf = RunProgram({"readelf", "-d", library});
  // readelf -d prints the dynamic section; its SONAME must be libtak.so.1, the name a program
  // linked through libtak.so records as the library it needs.
  EXPECT_NE(elf.out.find("Library soname: [libtak.so.1]"), std::string::npos) << elf.out;
}

TEST(InstallTree, PkgConfigBuildsACProgramThatCallsTheLibrary) {
  const InstalledTree& tree = InstalledTree::Get();
  ASSERT_EQ(tree.Error(), "");
  ASSERT_TOOL("pkg-config");
  ASSERT_TOOL("cc");
  TempFolder work;
  // The C source uses only the installed tak.h and library, so it builds only if the header and
  // the pkg-config flags are complete.
  WriteBytes(work / "md5.c",
             "#include <stdio.h>\n#include \"tak.h\"\n"
             "int main(void) { char hex[33]; TAK_MD5(\"abc\", 3, hex); puts(hex); return 0; }\n");
  // PKG_CONFIG_PATH makes pkg-config read the staged tak.pc rather than any copy installed on the
  // system.
  const EnvVars env{{"PKG_CONFIG_PATH", tree.Prefix() + "lib/pkgconfig"}};
  const ProgramRun flags = RunProgram({"pkg-config", "--cflags", "--libs", "tak"}, env);
  ASSERT_EQ(flags.exitCode, 0) << flags.err;
  const ProgramRun modversion = RunProgram({"pkg-config", "--modversion", "tak"}, env);
  EXPECT_EQ(modversion.out, std::string(TESSEL_TEST_VERSION) + "\n");

  // The flags as a shell would split them (the tree's path holds no spaces).
  std::vector<std::string> cc{"cc", work / "md5.c", "-o", work / "md5"};
  std::string word;
  // The appended space flushes the last word; runs of spaces or newlines give empty words, which
  // are skipped, so "-I/p/include -L/p/lib -ltak\n" adds exactly three arguments.
  for (char c : flags.out + " ") {
    if (c == ' ' || c == '\n') {
      if (!word.empty()) cc.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  const ProgramRun built = RunProgram(cc);
  ASSERT_EQ(built.exitCode, 0) << built.err;
  // LD_LIBRARY_PATH is needed because the staged lib folder is not in the loader's search path,
  // and the program needs libtak.so.1 at run time.
  const ProgramRun md5 = RunProgram({work / "md5"}, {{"LD_LIBRARY_PATH", tree.Prefix() + "lib"}});
  EXPECT_EQ(md5.exitCode, 0) << md5.err;
  EXPECT_EQ(md5.out, "900150983cd24fb0d6963f7d28e17f72\n");  // RFC 1321's "abc"
}

TEST(InstallTree, InstalledProgramsRunFromACopyOfTheTree) {
  const InstalledTree& tree = InstalledTree::Get();
  ASSERT_EQ(tree.Error(), "");
  // A copy elsewhere: nothing may reach back into the build folder or the stage.
  TempFolder elsewhere;
  // copy_symlinks keeps the libtak links as links, so the relative targets checked in the first
  // test still resolve inside the copy.
  fs::copy(tree.Stage(), elsewhere / "root", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  // The stage holds the default usr/local prefix below its root; the trailing slash lets the paths
  // below be built by plain concatenation.
  const std::string prefix = elsewhere / "root/usr/local/";
  TempFolder home;
  // The XDG folders point into an empty home, so the run neither reads nor writes the user's own
  // settings, and TESSEL_BUILD_DIR names a folder that does not exist.
  const EnvVars env{{"XDG_CONFIG_HOME", home / "config"},
                    {"XDG_STATE_HOME", home / "state"},
                    {"XDG_DATA_HOME", home / "data"},
                    {"LD_LIBRARY_PATH", prefix + "lib"},
                    {"TESSEL_BUILD_DIR", "/nonexistent"}};
  for (const char* program : {"tessel", "tessel-fwservice"}) {
    const ProgramRun run = RunProgram({prefix + "bin/" + program, "--version"}, env);
    EXPECT_EQ(run.exitCode, 0) << program << run.err;
    EXPECT_EQ(run.out, std::string(program) + " " + TESSEL_TEST_VERSION + "\n");
  }

  // The installed tessel finds the shipped config.ini and languages in share/tessel/.
  TempFolder emptyRoot;
  // doctor runs against an empty root folder and prints a JSON report whose "checks" array holds
  // objects with "check", "status" and "detail" members.
  const ProgramRun doctor = RunProgram({prefix + "bin/tessel", "doctor", "--json", "--root", emptyRoot.Path()}, env);
  rapidjson::Document report;
  ASSERT_FALSE(report.Parse(doctor.out.c_str()).HasParseError()) << doctor.out << doctor.err;
  std::string config, languages;
  // Each wanted check becomes "status detail"; a check missing from the report leaves its string
  // empty, so the comparisons below fail.
  for (const auto& check : report["checks"].GetArray()) {
    const std::string name = check["check"].GetString();
    if (name == "config") config = std::string(check["status"].GetString()) + " " + check["detail"].GetString();
    if (name == "languages") languages = std::string(check["status"].GetString()) + " " + check["detail"].GetString();
  }
  EXPECT_EQ(config, "ok " + prefix + "share/tessel/config.ini");
  EXPECT_EQ(languages, "ok en.ini, zh-CN.ini, zh-TW.ini in " + prefix + "share/tessel/Language/");
  // Running the installed program must not create a Log folder beside it.
  EXPECT_FALSE(fs::exists(prefix + "bin/Log"));

#ifdef TESSEL_TEST_HAS_WINDOW
  const ProgramRun window = RunProgram({prefix + "bin/TesselUpgrade", "--help"}, env);
  EXPECT_EQ(window.exitCode, 0) << window.err;
  EXPECT_NE(window.out.find("usage: TesselUpgrade"), std::string::npos) << window.out;
#endif
}

}  // namespace
}  // namespace tessel::testing
