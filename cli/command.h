#pragma once
// Sub-command registry of the `tessel` front end. Each cmd_*.cpp file registers
// its commands with a static CommandRegistration, so adding a command never
// touches main.cpp.
#include <functional>
#include <string>
#include <vector>

namespace tessel::cli {

// Exit status of every command (documented in the README).
enum ExitCode : int {
  kExitOk = 0,
  kExitFailure = 1,      // the operation ran and failed (device, file, network)
  kExitUsage = 2,        // bad arguments
  kExitNoDevice = 3,     // no device where one was needed
};

struct Command {
  std::string name;      // first word after `tessel`, e.g. "image"
  std::string summary;   // one line for `tessel --help`
  std::function<int(const std::vector<std::string>& args)> run;  // args after the name
};

std::vector<Command>& Commands();

struct CommandRegistration {
  explicit CommandRegistration(Command c) { Commands().push_back(std::move(c)); }
};

}  // namespace tessel::cli
