#pragma once
// A scripted stand-in for the USB host: a small tree of buses, hubs and devices
// for scanner tests, and devices whose bulk and control transfers follow a
// script of single exchanges with injected faults for transport tests. Every
// open, close, transfer and pipe reset lands in one trace, in order.
//
//   ScriptedUsbHost host;
//   host.AddController(1, "USB#ROOT_HUB20#1", 4);
//   auto& dev = host.Plug({1, {2}}, ScriptedUsbHost::RockusbInfo(0x2207, 0x350A, 0x0201));
//   dev.Expect(Step::Out()).Expect(Step::In({1, 2, 3})).Expect(Step::Status(0));
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/usb_host.h"

namespace tessel::fakes {

// One scripted answer of a device.
struct Step {
  enum class Kind { kOut, kIn, kStatus, kControlOut };
  Kind kind = Kind::kOut;
  platform::UsbStatus status = platform::UsbStatus::kOk;
  std::vector<uint8_t> data;               // kIn: what the device sends
  size_t accept = SIZE_MAX;                // kOut, kControlOut: bytes the device takes
  uint8_t cswStatus = 0;                   // kStatus
  std::array<uint8_t, 4> residue{};        // kStatus
  bool wrongTag = false;                   // kStatus
  bool wrongSignature = false;             // kStatus

  // The device takes the next bulk OUT transfer (a wrapper or data).
  static Step Out() { return Step{}; }
  // The next bulk OUT transfer fails.
  static Step OutFails(platform::UsbStatus s) { Step x; x.status = s; return x; }
  // The device sends bytes on the next bulk IN transfer.
  static Step In(std::vector<uint8_t> bytes) { Step x; x.kind = Kind::kIn; x.data = std::move(bytes); return x; }
  // The next bulk IN transfer fails.
  static Step InFails(platform::UsbStatus s) { Step x; x.kind = Kind::kIn; x.status = s; return x; }
  // A status wrapper echoing the tag of the last command block received.
  static Step Status(uint8_t cswStatus, std::array<uint8_t, 4> residue = {}) {
    Step x; x.kind = Kind::kStatus; x.cswStatus = cswStatus; x.residue = residue; return x;
  }
  static Step StatusWrongTag() { Step x = Status(0); x.wrongTag = true; return x; }
  static Step Control() { Step x; x.kind = Kind::kControlOut; return x; }
};

struct TraceEvent {
  enum class Kind { kOpen, kClose, kOut, kIn, kControlOut, kClearHalt, kNote };
  TraceEvent(Kind k, platform::UsbLocation w) : kind(k), where(std::move(w)) {}
  Kind kind;
  platform::UsbLocation where;
  int interfaceNumber = 0;          // kOpen
  std::vector<uint8_t> data;        // kOut, kIn, kControlOut: bytes moved
  size_t requested = 0;             // kIn: buffer size
  unsigned timeoutMs = 0;
  uint8_t requestType = 0, request = 0;  // kControlOut
  uint16_t value = 0, index = 0;         // kControlOut
  platform::UsbStatus status = platform::UsbStatus::kOk;
  std::string note;                 // kNote
};

class ScriptedUsbHost;

// A device plugged into the fake tree.
class ScriptedDevice {
 public:
  ScriptedDevice& Expect(Step step);
  // Results of the next Open calls, in order; Open succeeds when none is left.
  ScriptedDevice& OpenResults(std::vector<platform::UsbStatus> results);
  ScriptedDevice& ClearHaltResult(platform::UsbStatus status);
  // Steps not used yet.
  size_t Pending() const { return steps_.size(); }

  platform::UsbDeviceInfo info;
  int hubPorts = 0;        // for a hub
  int hubFailures = 0;     // HubPortCount fails this many more times
  int hubCountCalls = 0;

 private:
  friend class ScriptedUsbHost;
  friend class ScriptedHandle;
  std::vector<Step> steps_;
  std::vector<platform::UsbStatus> openResults_;
  platform::UsbStatus clearHaltResult_ = platform::UsbStatus::kOk;
  uint32_t lastTag_ = 0;
};

class ScriptedUsbHost : public platform::UsbHost {
 public:
  ScriptedUsbHost();
  ~ScriptedUsbHost() override;

  // Descriptor helpers.
  static platform::UsbDeviceInfo RockusbInfo(uint16_t vid, uint16_t pid, uint16_t bcdUsb);
  static platform::UsbDeviceInfo DeviceInfo(uint16_t vid, uint16_t pid, int interfaces = 1);
  static platform::UsbDeviceInfo HubInfo();

  void AddController(uint8_t bus, std::string rootHubName, int ports);
  // Puts a hub with `ports` ports on a port; quiet (no notification).
  ScriptedDevice& AddHub(const platform::UsbLocation& at, int ports);
  // Attaches a device and notifies the subscribers.
  ScriptedDevice& Plug(const platform::UsbLocation& at, platform::UsbDeviceInfo info);
  void Unplug(const platform::UsbLocation& at);
  ScriptedDevice* Find(const platform::UsbLocation& at);
  // Root hub port count failures: HubPortCount of the bus fails this many times.
  void FailRootHub(uint8_t bus, int failures);

  // Called with the scan number (0, 1, ...) at the start of every Controllers().
  std::function<void(int scan)> onScan;
  int Scans() const { return scans_; }

  // Adds a line to the trace (tests note their pauses here).
  void Note(std::string text);
  std::vector<TraceEvent> Trace() const;
  // Everything the devices received on bulk OUT, decoded as command blocks
  // where 31 bytes long.
  std::vector<std::vector<uint8_t>> OutTransfers() const;
  int Opens() const;
  // Transfers no step was scripted for, or of the wrong kind.
  std::vector<std::string> Unexpected() const;

  std::vector<platform::UsbControllerInfo> Controllers() override;
  int HubPortCount(const platform::UsbLocation& hub) override;
  platform::UsbStatus QueryPort(const platform::UsbLocation& hub, uint8_t port,
                                platform::UsbPortInfo& out) override;
  platform::UsbStatus ReadString(const platform::UsbLocation& device, uint8_t index,
                                 std::string& out) override;
  platform::UsbStatus Open(const platform::UsbLocation& device, int interfaceNumber,
                           std::unique_ptr<platform::UsbDeviceHandle>& out) override;
  uint64_t Subscribe(ChangeCallback callback) override;
  void Unsubscribe(uint64_t token) override;

 private:
  friend class ScriptedHandle;
  struct Controller {
    platform::UsbControllerInfo info;
    int ports = 0;
    int failures = 0;
  };
  void Notify(const platform::UsbLocation& where, bool arrived);
  void Record(TraceEvent event);
  void Unexpect(std::string what);

  mutable std::mutex mutex_;
  std::vector<Controller> controllers_;
  std::map<std::string, std::unique_ptr<ScriptedDevice>> devices_;  // by layer
  std::map<uint64_t, ChangeCallback> subscribers_;
  uint64_t nextToken_ = 1;
  std::vector<TraceEvent> trace_;
  std::vector<std::string> unexpected_;
  int scans_ = 0;
};

}  // namespace tessel::fakes
