#pragma once
// Reads a command's arguments one at a time: flags, options with a value,
// numbers within a range and the operands. The first problem is kept for the
// usage message, in the same words for every command.
#include <string>
#include <vector>

namespace tessel::cli {

// "--help" or "-h" anywhere among the arguments.
bool WantsHelp(const std::vector<std::string>& args);
// "--json" anywhere among the arguments: a command that fails on its
// arguments still answers a script that asked for JSON.
bool WantsJson(const std::vector<std::string>& args);

// "unknown option --layers (did you mean --layer?)"
std::string UnknownOptionText(const std::string& arg, const std::vector<std::string>& known);
// "unexpected argument \"x\""
std::string ExtraArgumentText(const std::string& arg);
// Prints "tessel <command>: <problem>" and where the arguments are explained
// on standard error; returns the exit status of bad arguments.
int UsageError(const std::string& command, const std::string& problem);

class ArgReader {
 public:
  ArgReader(const std::vector<std::string>& args, std::string& problem) : args_(args), problem_(problem) {}

  // Moves to the next argument; false after the last.
  bool Next() { return ++at_ < args_.size(); }
  const std::string& Arg() const { return args_[at_]; }
  // The argument is this option; every option asked about is known to the
  // message for an unknown one.
  bool Is(const char* option);

  // The argument after this option, as its value.
  bool Value(std::string& out);
  // The value as a decimal number from low to high; `why` otherwise.
  bool Number(int low, int high, int& out, const std::string& why);
  // An argument that is no known option: the operand named `name`, once.
  bool Operand(std::string& out, const std::string& name);
  bool Refuse(const std::string& why);

 private:
  const std::vector<std::string>& args_;
  std::string& problem_;
  std::vector<std::string> known_;
  size_t at_ = static_cast<size_t>(-1);
};

}  // namespace tessel::cli
