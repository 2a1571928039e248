#pragma once
// The debug bridge through the `adb` program.
#include <memory>
#include <string>
#include <vector>

#include "platform/debug_bridge.h"

namespace tessel {

class LogFile;

// The adb program to run: appFolder + "bin/adb" when it is there, else "adb"
// as PATH finds it; empty when there is none.
std::string FindAdbProgram(const std::string& appFolder);

// A bridge that runs `program` (each call waits at most timeoutMs for it) and
// logs the commands and failures to log (may be null).
std::unique_ptr<platform::DebugBridge> CreateAdbDebugBridge(std::string program, LogFile* log = nullptr,
                                                            int timeoutMs = 60 * 1000);

// The devices of "adb devices" output ("SERIAL<TAB>STATE" lines after the
// header); other lines are skipped.
std::vector<platform::DebugBridgeDevice> ParseAdbDevices(const std::string& output);

}  // namespace tessel
