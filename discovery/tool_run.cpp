#include "discovery/tool_run.h"

#include "support/spawn.h"

namespace tessel {

ToolResult RunTool(const std::string& program, const std::vector<std::string>& args, int timeoutMs, int passFd) {
  static_assert(cmSpawn::kPassedDescriptor == 3, "kToolDescriptorPath names descriptor 3");
  ToolResult result;
  cmSpawn spawn;
  spawn.PassDescriptor(passFd);
  if (!spawn.Run(program, args)) return result;
  result.started = true;
  if (!spawn.WaitReading(timeoutMs > 0 ? timeoutMs : -1)) {
    spawn.Kill();
    spawn.WaitReading(-1);
    result.timedOut = true;
  }
  size_t length = 0;
  spawn.GetOutput(nullptr, length);
  if (length > 0) {
    result.output.assign(length, '\0');
    spawn.GetOutput(result.output.data(), length);
    result.output.resize(length - 2);  // the terminator
  }
  result.exitStatus = spawn.ExitStatus();
  return result;
}

// Formatting tools live in the administrator's folders, which an ordinary user's PATH
// often lacks; they are looked for there last.
std::string FindProgram(const std::string& name) { return FindOnPath(name, "/usr/sbin:/sbin"); }

std::string PathOperand(const std::string& path) {
  if (path.empty() || path[0] != '-') return path;
  std::string operand = "./";
  operand += path;
  return operand;
}

}  // namespace tessel
