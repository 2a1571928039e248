// README.md's examples run as a new user would type them: the walk-through
// block as it stands, and every other documented command that works on an
// emulated scene. The commands are taken from README.md itself, so that the
// text and the program cannot drift apart.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "output_schema.h"
#include "testing/run_program.h"
#include "testing/temp_folder.h"

namespace tessel::testing {
namespace {

// The lines of every ```sh block of the README, block by block, each with the
// heading it stands under.
struct ShellBlock {
  std::string heading;
  std::vector<std::string> lines;
};

std::vector<ShellBlock> ShellBlocks(const std::string& readme) {
  std::vector<ShellBlock> blocks;
  std::istringstream in(readme);
  std::string line, heading;
  bool inside = false;
  while (std::getline(in, line)) {
    if (!inside && line.rfind("#", 0) == 0) heading = line;
    if (!inside && line == "```sh") {
      inside = true;
      blocks.push_back({heading, {}});
    } else if (inside && line.rfind("```", 0) == 0) {
      inside = false;
    } else if (inside) {
      blocks.back().lines.push_back(line);
    }
  }
  return blocks;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text;
}

// A folder that looks like a built source tree to the README's commands (its
// build/ is the build under test, whichever folder that is), with a
// temporary folder of its own for `mktemp -d`.
class SourceTreeStandIn {
 public:
  SourceTreeStandIn() {
    namespace fs = std::filesystem;
    const char* build = std::getenv("TESSEL_BUILD_DIR");
    fs::create_directory_symlink(fs::absolute(build ? build : "."), folder_ / "build");
    for (const char* top : {"emulator", "tests", "docs"})
      fs::create_directory_symlink(fs::absolute(SourcePath(top)), folder_ / top);
    fs::create_directory(folder_ / "tmp");
  }

  // Runs `script` with /bin/sh, stopping at the first command that fails,
  // in the stand-in with the given working folder below it.
  ProgramRun Run(const std::string& script, const std::string& below = "") const {
    WriteBytes(folder_ / "script.sh", "set -e\n" + script);
    return RunProgram({"/bin/sh", "-c", "cd \"$1\" && exec /bin/sh -x ./script.sh", "sh", folder_ / below},
                      {{"TMPDIR", folder_ / "tmp"}});
  }

  std::string operator/(const std::string& name) const { return folder_ / name; }

 private:
  TempFolder folder_;
};

TEST(ReadmeWalkthrough, TheFirstPackageBlockRunsAsItStands) {
  const auto blocks = ShellBlocks(ReadBytes(SourcePath("README.md")));
  const ShellBlock* walk = nullptr;
  for (const auto& b : blocks)
    if (b.heading == "### A first package on the emulator") walk = &b;
  ASSERT_NE(walk, nullptr) << "README.md has no walk-through block";

  SourceTreeStandIn tree;
  const auto run = tree.Run(Joined(walk->lines));
  ASSERT_EQ(run.exitCode, 0) << run.err << run.out;

  // What the user is told to look at: the package's chip by name, the flashed
  // device back in Loader mode, a valid GPT, and sixteen passed devices.
  EXPECT_NE(run.out.find("RK32 (0x80)"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("tessel flash: flashed 1.2.03 onto layer "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("came back"), std::string::npos) << run.err;
  EXPECT_NE(run.out.find("No problems found."), std::string::npos) << run.out;
  const std::string csvHeader = "time,layer,end_layer,serial,";
  const size_t header = run.out.find(csvHeader);
  ASSERT_NE(header, std::string::npos) << run.out;
  const auto records = Lines(run.out.substr(header));
  ASSERT_EQ(records.size(), 17u) << run.out;
  for (size_t i = 1; i < records.size(); ++i) EXPECT_NE(records[i].find(",pass,"), std::string::npos) << records[i];
}

// The other examples that name a scene, run from the source tree with the
// package of the walk-through in place of PACKAGE.
TEST(ReadmeWalkthrough, EveryEmulatedExampleRuns) {
  const auto blocks = ShellBlocks(ReadBytes(SourcePath("README.md")));
  std::vector<std::string> commands;
  std::string walkScript;
  for (const auto& b : blocks) {
    if (b.heading == "### A first package on the emulator") {
      walkScript = Joined(b.lines);
      continue;
    }
    for (const auto& line : b.lines) {
      const size_t scene = line.find("--emulate ");
      // A scene of the source tree, not a placeholder such as SCENE.json.
      if (line.rfind("tessel ", 0) == 0 && scene != std::string::npos &&
          line.substr(scene + 10, line.find(' ', scene + 10) - scene - 10).find('/') != std::string::npos)
        commands.push_back(line.substr(0, line.find(" #")));
    }
  }
  ASSERT_FALSE(walkScript.empty());
  // Flash, upgrade and devices each have an emulated example.
  ASSERT_GE(commands.size(), 3u);

  SourceTreeStandIn tree;
  // The user's shell after the walk-through: its first line puts `tessel` on PATH.
  const std::string shell = walkScript.substr(0, walkScript.find('\n') + 1);
  ASSERT_NE(shell.find("PATH="), std::string::npos) << shell;
  // Only the package of the walk-through: its lines up to `tessel image pack`.
  const std::string packLine = "tessel image pack manifest.json package.img\n";
  const size_t packAt = walkScript.find(packLine);
  ASSERT_NE(packAt, std::string::npos) << walkScript;
  const std::string makePackage = walkScript.substr(0, packAt + packLine.size());
  ASSERT_EQ(tree.Run(makePackage + "mv package.img \"$TMPDIR/package.img\"\n").exitCode, 0);

  for (std::string command : commands) {
    SCOPED_TRACE(command);
    for (size_t at; (at = command.find("PACKAGE")) != std::string::npos;)
      command.replace(at, 7, "tmp/package.img");
    const bool flashes = command.rfind("tessel flash ", 0) == 0 || command.rfind("tessel upgrade ", 0) == 0;
    const auto run = tree.Run(shell + command + (flashes ? " --log-dir tmp/Log\n" : "\n"));
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
  }
}

}  // namespace
}  // namespace tessel::testing
