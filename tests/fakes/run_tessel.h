#pragma once
// Runs the built `tessel` command line (TESSEL_BUILD_DIR/bin/tessel) as a
// person would, with extra environment variables, and captures what it says.
#include <string>
#include <utility>
#include <vector>

namespace tessel::fakes {

struct TesselRun {
  int exitCode = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

TesselRun RunTesselCli(const std::vector<std::string>& args,
                       const std::vector<std::pair<std::string, std::string>>& env = {});

// A file of the source tree (TESSEL_SOURCE_DIR), e.g. "tests/rockusb/data/x.json".
std::string SourcePath(const std::string& relative);

}  // namespace tessel::fakes
