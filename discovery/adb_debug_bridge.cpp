/*
 * Runs the adb program as a debug bridge, listing devices, rebooting one into its loader and
 * stopping the adb server. Each call goes through Run, which starts the program with a time limit,
 * returns its captured output and logs when it cannot start or times out. FindAdbProgram prefers a
 * copy under the application folder, and ParseAdbDevices splits each line of the `devices` listing
 * at its first tab.
 */
#include "discovery/adb_debug_bridge.h"

#include "discovery/tool_run.h"
#include "support/log_file.h"
#include "support/spawn.h"

namespace tessel {

namespace {

class AdbDebugBridge : public platform::DebugBridge {
 public:
  AdbDebugBridge(std::string program, LogFile* log, int timeoutMs)
      : program_(std::move(program)), log_(log), timeoutMs_(timeoutMs) {}

  bool ListDevices(std::vector<platform::DebugBridgeDevice>& out, std::string& output) override {
    out.clear();
    if (!Run({"devices"}, output)) return false;
    out = ParseAdbDevices(output);
    return true;
  }

  bool RebootLoader(const std::string& serial, std::string& output) override {
    // The serial number is one argument whatever it holds; no shell reads it.
    if (serial.empty()) return Run({"reboot", "loader"}, output);
    return Run({"-s", serial, "reboot", "loader"}, output);
  }

  bool KillServer(std::string& output) override { return Run({"kill-server"}, output); }

 private:
  bool Run(const std::vector<std::string>& args, std::string& output) {
    // With no program nothing is run and a default ToolResult is used; the log then names adb as
    // not found.
    const ToolResult r = program_.empty() ? ToolResult{} : RunTool(program_, args, timeoutMs_);
    output = r.output;
    // Only a failure to start or a timeout returns false; a nonzero exit from adb still returns
    // true along with its output.
    if (!r.started || r.timedOut) {
      if (log_)
        log_->Record("ERROR:DebugBridge-->%s %s,cmd=%s", r.timedOut ? "timed out" : "cannot run",
                     program_.empty() ? "adb (not found)" : program_.c_str(), CommandLineText(program_, args).c_str());
      return false;
    }
    return true;
  }

  std::string program_;
  LogFile* log_;
  int timeoutMs_;
};

}  // namespace

std::string FindAdbProgram(const std::string& appFolder) {
  if (!appFolder.empty()) {
    // A slash is added only when missing, so both "/opt/app" and "/opt/app/" give
    // "/opt/app/bin/adb".
    const std::string beside = FindProgram((appFolder.back() == '/' ? appFolder : appFolder + "/") + "bin/adb");
    if (!beside.empty()) return beside;
  }
  return FindProgram("adb");
}

std::unique_ptr<platform::DebugBridge> CreateAdbDebugBridge(std::string program, LogFile* log, int timeoutMs) {
  return std::make_unique<AdbDebugBridge>(std::move(program), log, timeoutMs);
}

std::vector<platform::DebugBridgeDevice> ParseAdbDevices(const std::string& output) {
  std::vector<platform::DebugBridgeDevice> out;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    start = end + 1;
    // Lines ending in CRLF lose the CR, so the second field carries none.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t tab = line.find('\t');
    // A line such as "abc123\tdevice" gives {"abc123", "device"}, and the second part is
    // everything after the first tab; a last line without a newline is still read.
    if (tab == std::string::npos || tab == 0) continue;  // header, daemon notes, blank lines
    out.push_back({line.substr(0, tab), line.substr(tab + 1)});
  }
  return out;
}

}  // namespace tessel
