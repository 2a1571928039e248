// The shipped desktop files pass their validators, and the bash completion
// offers the commands, options and layers the installed tessel knows.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "install/install_fixture.h"

namespace tessel::testing {
namespace {

TEST(DesktopFiles, DesktopEntryAndAppStreamFileValidate) {
  ASSERT_TOOL("desktop-file-validate");
  ASSERT_TOOL("appstreamcli");
  const ProgramRun entry = RunProgram({"desktop-file-validate", SourcePath("packaging/desktop/TesselUpgrade.desktop")});
  EXPECT_EQ(entry.exitCode, 0) << entry.out << entry.err;
  EXPECT_EQ(entry.out + entry.err, "");  // not even a hint
  const std::string metainfo = BuildDir() + "/generated/com.korvan.TesselUpgrade.metainfo.xml";
  const ProgramRun appstream = RunProgram({"appstreamcli", "validate", "--no-net", metainfo});
  EXPECT_EQ(appstream.exitCode, 0) << appstream.out << appstream.err;
  // The release is the project's version.
  EXPECT_NE(ReadBytes(metainfo).find(std::string("<release version=\"") + TESSEL_TEST_VERSION + "\""),
            std::string::npos);
}

// The words bash would offer for `tessel <words...>` (the last word is the one
// being completed), with the built tessel standing for the installed one.
std::vector<std::string> Complete(const std::vector<std::string>& words) {
  std::string script = "source \"$1\"; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$(( $# - 1 )); _tessel; "
                       "printf '%s\\n' \"${COMPREPLY[@]}\"";
  std::vector<std::string> argv{"bash", "-c", script, "bash", SourcePath("packaging/tessel.bash"),
                                BuildDir() + "/bin/tessel"};
  argv.insert(argv.end(), words.begin(), words.end());
  const ProgramRun run = RunProgram(argv);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  std::vector<std::string> offered;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) offered.push_back(line);
  std::sort(offered.begin(), offered.end());
  return offered;
}

TEST(BashCompletion, OffersCommandsOptionsAndLayers) {
  ASSERT_TOOL("bash");
  // The commands `tessel --help` lists, read here from its text.
  const ProgramRun help = RunTessel({"--help"});
  std::vector<std::string> commands{"--help", "--version"};
  const std::regex listed("\n  ([a-z]+) ");
  for (auto it = std::sregex_iterator(help.out.begin(), help.out.end(), listed); it != std::sregex_iterator(); ++it)
    commands.push_back((*it)[1]);
  std::sort(commands.begin(), commands.end());
  ASSERT_GE(commands.size(), 8u);
  EXPECT_EQ(Complete({""}), commands);
  EXPECT_EQ(Complete({"up"}), (std::vector<std::string>{"update", "upgrade"}));

  EXPECT_EQ(Complete({"image", ""}), (std::vector<std::string>{"gpt", "info", "pack", "unpack"}));
  EXPECT_EQ(Complete({"flash", "--no-v"}), std::vector<std::string>{"--no-verify"});
  EXPECT_EQ(Complete({"image", "unpack", "--exp"}), std::vector<std::string>{"--expand-sparse"});
  EXPECT_EQ(Complete({"upgrade", "--efuse", ""}), (std::vector<std::string>{"burn", "check"}));
  // Layers of the scene named on the same line.
  EXPECT_EQ(Complete({"flash", "--emulate", SourcePath("tests/rockusb/data/several_devices.json"), "--layer", ""}),
            (std::vector<std::string>{"1-1", "1-3-2", "1-4", "2-1"}));
}

}  // namespace
}  // namespace tessel::testing
