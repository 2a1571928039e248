// The Debian package as `make package` builds it: its control data, its files
// unpacked into a throw-away root, and lintian's verdict.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "install/install_fixture.h"

namespace tessel::testing {
namespace {

namespace fs = std::filesystem;

// The package CTest's fixture "DebianPackage.Build" made with `cpack -G DEB`
// from the build's CPack configuration, as `make package` does.
class DebianPackage : public ::testing::Test {
 protected:
  // The package comes from another test, so SetUp fails each test here with a message naming that
  // test when the .deb is missing.
  void SetUp() override {
    ASSERT_TOOL("dpkg-deb");
    ASSERT_TRUE(fs::is_regular_file(deb_)) << deb_ << " is missing: the DebianPackage.Build test makes it";
  }
  // TESSEL_TEST_VERSION and TESSEL_TEST_DEB_ARCH must be string literals, since the path is joined
  // by literal concatenation into tessel_<version>_<arch>.deb.
  const std::string deb_ =
      BuildDir() + "/tests/package/tessel_" TESSEL_TEST_VERSION "_" TESSEL_TEST_DEB_ARCH ".deb";
};

// Returns the value of the first line that reads "Name: value" after any leading spaces, the
// indented form dpkg-deb --info prints; the match includes ": ", so asking for "Depends" does not
// match a " Pre-Depends: x" line.
std::string Field(const std::string& control, const std::string& name) {
  std::istringstream lines(control);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find_first_not_of(' ');
    if (at != std::string::npos && line.compare(at, name.size() + 2, name + ": ") == 0)
      return line.substr(at + name.size() + 2);
  }
  // No matching line gives an empty string, which compares unequal to every expected value.
  return {};
}

TEST_F(DebianPackage, ControlDataNamesVersionDependenciesAndConffiles) {
  const ProgramRun info = RunProgram({"dpkg-deb", "--info", deb_});
  ASSERT_EQ(info.exitCode, 0) << info.err;
  EXPECT_EQ(Field(info.out, "Package"), "tessel");
  EXPECT_EQ(Field(info.out, "Version"), TESSEL_TEST_VERSION);
  // The libraries the programs link, found by shlibdeps.
  const std::string depends = Field(info.out, "Depends");
  // A substring search, so versioned entries such as "libc6 (>= 2.34)" still match.
  for (const char* library : {"libc6", "libusb-1.0-0", "libcurl4", "libssl3", "libstdc++6"})
    EXPECT_NE(depends.find(library), std::string::npos) << library << " not in " << depends;

  TempFolder control;
  // --control extracts the control files into the DEBIAN folder that the three reads below expect.
  ASSERT_EQ(RunProgram({"dpkg-deb", "--control", deb_, control / "DEBIAN"}).exitCode, 0);
  // The conffiles list must hold exactly this one path and nothing more.
  EXPECT_EQ(ReadBytes(control / "DEBIAN/conffiles"), "/etc/tessel/config.ini\n");
  EXPECT_NE(ReadBytes(control / "DEBIAN/postinst").find("udevadm control --reload-rules"), std::string::npos);
  EXPECT_NE(ReadBytes(control / "DEBIAN/triggers").find("ldconfig"), std::string::npos);
}

TEST_F(DebianPackage, UnpacksIntoAThrowAwayRootThatRuns) {
  const ProgramRun contents = RunProgram({"dpkg-deb", "--contents", deb_});
  ASSERT_EQ(contents.exitCode, 0);
  TempFolder root;
  // -x unpacks only the files; no maintainer script runs, so the check below needs no root rights.
  ASSERT_EQ(RunProgram({"dpkg-deb", "-x", deb_, root.Path()}).exitCode, 0);
  const char* const files[] = {
      "usr/bin/tessel", "usr/bin/tessel-fwservice", "usr/include/tak.h",
      "usr/lib/libtak.so." TESSEL_TEST_VERSION, "usr/lib/pkgconfig/tak.pc", "usr/lib/udev/rules.d/70-tessel.rules",
      "usr/share/tessel/Language/en.ini", "usr/share/man/man1/tessel.1.gz",
      "usr/share/bash-completion/completions/tessel", "usr/share/doc/tessel/copyright", "etc/tessel/config.ini",
#ifdef TESSEL_TEST_HAS_WINDOW
      "usr/bin/TesselUpgrade", "usr/share/applications/TesselUpgrade.desktop",
#endif
  };
  for (const char* file : files) {
    EXPECT_TRUE(fs::is_regular_file(root / file)) << file;
    // dpkg-deb --contents prints each path with a leading "./".
    EXPECT_NE(contents.out.find(std::string("./") + file), std::string::npos) << file;
  }
  // The administrator's config.ini in /etc is the one the programs read.
  EXPECT_EQ(fs::read_symlink(root / "usr/share/tessel/config.ini").string(), "/etc/tessel/config.ini");
  const ProgramRun version =
      RunProgram({root / "usr/bin/tessel", "--version"}, {{"LD_LIBRARY_PATH", root / "usr/lib"}});
  EXPECT_EQ(version.out, "tessel " TESSEL_TEST_VERSION "\n");
}

TEST_F(DebianPackage, LintianFindsNoError) {
  ASSERT_TOOL("lintian");
  const ProgramRun lint = RunProgram({"lintian", "--no-tag-display-limit", deb_});
  std::istringstream lines(lint.out);
  // rfind with position 0 tests whether the line starts with "E: "; each error line fails on its
  // own and is printed.
  for (std::string line; std::getline(lines, line);) EXPECT_NE(line.rfind("E: ", 0), 0u) << line;
  EXPECT_EQ(lint.exitCode, 0) << lint.out << lint.err;
}

}  // namespace
}  // namespace tessel::testing
