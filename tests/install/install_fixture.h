#pragma once
// An install of the build into a throw-away DESTDIR (prefix /usr/local), made
// once per test program, and the helpers the install tests share.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/spawn.h"
#include "testing/run_program.h"
#include "testing/temp_folder.h"

namespace tessel::testing {

// Where a program the tests need lives; an empty text when the machine lacks it
// (`make setup` installs every one of them), which fails the test that asked.
inline std::string Tool(const std::string& name) { return FindOnPath(name); }

#define ASSERT_TOOL(name)                                                                   \
  ASSERT_FALSE(::tessel::testing::Tool(name).empty())                                       \
      << name << " is missing: `make setup` installs it (scripts/debian-packages.txt)"

class InstalledTree {
 public:
  // `cmake --install` of the build into <folder>/stage with DESTDIR.
  static const InstalledTree& Get() {
    static std::unique_ptr<InstalledTree> tree(new InstalledTree());
    return *tree;
  }
  const std::string& Error() const { return error_; }
  // <stage>/usr/local/
  std::string Prefix() const { return folder_ / "stage/usr/local/"; }
  std::string Stage() const { return folder_ / "stage/"; }

 private:
  InstalledTree() {
    const ProgramRun run = RunProgram({"cmake", "--install", BuildDir(), "--prefix", "/usr/local"},
                                      {{"DESTDIR", folder_ / "stage"}});
    if (run.exitCode != 0) error_ = "cmake --install failed: " + run.out + run.err;
  }
  TempFolder folder_;
  std::string error_;
};

}  // namespace tessel::testing
