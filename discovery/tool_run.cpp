#include "discovery/tool_run.h"

#include <unistd.h>

#include <cstdlib>

#include "support/spawn.h"

namespace tessel {

ToolResult RunTool(const std::string& program, const std::vector<std::string>& args, int timeoutMs) {
  ToolResult result;
  cmSpawn spawn;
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

std::string FindProgram(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
  // Formatting tools live in the administrator's folders, which an ordinary
  // user's PATH often lacks; they are looked for there last.
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
  folders += ":/usr/sbin:/sbin";
  size_t start = 0;
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    const std::string folder = end > start ? folders.substr(start, end - start) : std::string(".");
    const std::string candidate = folder + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

std::string PathOperand(const std::string& path) {
  if (path.empty() || path[0] != '-') return path;
  std::string operand = "./";
  operand += path;
  return operand;
}

}  // namespace tessel
