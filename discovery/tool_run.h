#pragma once
// Runs an outside program (mkfs.vfat, mcopy, adb) to its end with an argument
// list, never through a shell.
#include <string>
#include <vector>

namespace tessel {

struct ToolResult {
  bool started = false;  // false: the program could not be run
  bool timedOut = false; // it was stopped after the time limit
  int exitStatus = -1;   // when it ended normally
  std::string output;    // standard output and standard error together

  bool Succeeded() const { return started && !timedOut && exitStatus == 0; }
};

// timeoutMs <= 0: no limit. passFd >= 0: the program gets that descriptor as
// kToolDescriptorPath.
ToolResult RunTool(const std::string& program, const std::vector<std::string>& args, int timeoutMs, int passFd = -1);
inline constexpr const char* kToolDescriptorPath = "/dev/fd/3";

// The program as the absolute folders of PATH (then /usr/sbin and /sbin) find it ("/"
// in the name: the name itself when it is an executable file); empty when there is none.
std::string FindProgram(const std::string& name);

// A path handed to a program as an operand: a relative path that starts with
// "-" would be read as an option, so it gets "./" in front.
std::string PathOperand(const std::string& path);

}  // namespace tessel
