#pragma once
// The Android debug bridge as far as the tool needs it: which devices it sees
// and restarting one in loader mode. The real backend runs the `adb` program
// (discovery/adb_debug_bridge.h); the emulator has its own.
#include <string>
#include <vector>

namespace tessel::platform {

struct DebugBridgeDevice {
  std::string serial;
  std::string state;  // "device", "offline", "unauthorized", ...
};

class DebugBridge {
 public:
  virtual ~DebugBridge() = default;
  // Each call gives what the bridge printed in `output`, and false only when
  // the bridge could not be run at all; a refusal is text in the output
  // ("error: ...").
  virtual bool ListDevices(std::vector<DebugBridgeDevice>& out, std::string& output) = 0;
  // "reboot loader" on the device with this serial number; an empty serial
  // number addresses the only device.
  virtual bool RebootLoader(const std::string& serial, std::string& output) = 0;
  // Ends the bridge's server, so that the next call starts a fresh one.
  virtual bool KillServer(std::string& output) = 0;
};

}  // namespace tessel::platform
