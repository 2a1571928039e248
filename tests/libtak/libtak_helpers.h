#pragma once
// Shared pieces of the LibTAK tests: ownership of library buffers, a temporary folder, and
// a runner for outside tools (the openssl command line, nm) with fixed arguments.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tak.h"

namespace tessel::tak_test {

struct TakFree {
  void operator()(void* block) const { TAK_Free(block); }
};
template <class T>
using TakPtr = std::unique_ptr<T, TakFree>;

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string File(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

struct ToolResult {
  int exitCode = -1;
  std::string output;  // standard output; error output goes to the test's own
};
// Runs argv[0] from PATH with exactly these arguments and waits for it.
ToolResult RunTool(const std::vector<std::string>& argv);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, std::string_view content);
std::string ToHex(std::string_view bytes);
// Reproducible bytes of every value, different for every seed.
std::string SampleBytes(size_t count, unsigned seed);

}  // namespace tessel::tak_test
