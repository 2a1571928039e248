#pragma once
// Pieces of `tessel image`, one file each.
#include <string>
#include <utility>
#include <vector>

namespace tessel::cli {

int RunImageInfo(const std::vector<std::string>& args);
int RunImageUnpack(const std::vector<std::string>& args);

// Prints "tessel image <sub>: <text>" on stderr and returns `code`.
int ImageError(const char* sub, const std::string& text, int code);
struct ImageArgs {
  std::vector<std::string> words;                              // positional
  std::vector<std::pair<std::string, std::string>> options;  // option, value ("" for flags)
  bool Has(const std::string& option) const;
  std::string Value(const std::string& option) const;
};
// Splits args into positional words, flags and options that take a value;
// false (after an error message) on an unknown option or a missing value.
bool SplitImageArgs(const char* sub, const std::vector<std::string>& args,
                    const std::vector<std::string>& flags, const std::vector<std::string>& valued,
                    ImageArgs& out);

}  // namespace tessel::cli
