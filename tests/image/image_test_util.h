#pragma once
// Shared helpers of the image tests: temporary folders, sample packages made
// with the package builder, and running the `tessel` binary and outside tools.
#include <cstdint>
#include <string>
#include <vector>

#include "image/package_builder.h"

namespace tessel::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::vector<uint8_t> PseudoRandomBytes(size_t size, uint32_t seed);
std::vector<uint8_t> ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);

extern const char kSampleParameter[];  // GPT parameter text with a uuid line

// A loader with one 0x471, one 0x472 and two loader entries.
LoaderSpec SampleLoader();
// A package: loader, parameter, "misc" and "boot" raw, "system" made sparse
// from raw data with zero and fill runs. Inputs are in memory.
PackageSpec SamplePackage();
// SamplePackage written to dir/name; returns the path.
std::string WriteSamplePackage(const TempDir& dir, const std::string& name = "update.img");

// Runs build/bin/tessel with the arguments; stdout and stderr captured.
struct RunResult {
  int status = -1;
  std::string out, err;
};
RunResult RunTessel(const std::vector<std::string>& args);
// Runs a shell command line; stdout captured, stderr as well into err.
RunResult RunShell(const std::string& command);

}  // namespace tessel::test
