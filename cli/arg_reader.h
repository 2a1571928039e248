#pragma once
// Reads a command's arguments one at a time: flags, options with a value,
// numbers within a range and the one operand. The first problem is kept for
// the usage message.
#include <cstdlib>
#include <string>
#include <vector>

namespace tessel::cli {

// "--help" or "-h" anywhere among the arguments.
inline bool WantsHelp(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--help" || a == "-h") return true;
  return false;
}

class ArgReader {
 public:
  ArgReader(const std::vector<std::string>& args, std::string& problem) : args_(args), problem_(problem) {}

  // Moves to the next argument; false after the last.
  bool Next() { return ++at_ < args_.size(); }
  const std::string& Arg() const { return args_[at_]; }

  // The argument after this option, as its value.
  bool Value(std::string& out) {
    if (at_ + 1 >= args_.size()) return Refuse(Arg() + " needs a value");
    out = args_[++at_];
    return true;
  }
  // The value as a decimal number from low to high; `why` otherwise.
  bool Number(int low, int high, int& out, const std::string& why) {
    std::string text;
    if (!Value(text)) return Refuse(why);
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || v < low || v > high) return Refuse(why);
    out = static_cast<int>(v);
    return true;
  }
  // An argument that is no known option: the operand named `name`, once.
  bool Operand(std::string& out, const std::string& name) {
    if (!Arg().empty() && Arg()[0] == '-') return Refuse("unknown option " + Arg());
    if (!out.empty()) return Refuse("only one " + name + ", got also " + Arg());
    out = Arg();
    return true;
  }
  bool Refuse(const std::string& why) {
    problem_ = why;
    return false;
  }

 private:
  const std::vector<std::string>& args_;
  std::string& problem_;
  size_t at_ = static_cast<size_t>(-1);
};

}  // namespace tessel::cli
