/*
 * A scripted fake USB host for tests. Devices are plugged at layer strings with a queue of
 * expected steps, and each handle opened on a device consumes those steps in order, answering bulk
 * OUT, bulk IN, status and control OUT transfers as the script says. Every open, transfer,
 * clear-halt, close and note goes into a trace, and each request that does not fit the script is
 * kept as an unexpected message. Devices, controllers, subscribers, the trace and that list share
 * one host mutex, and handles call back into the host, so the host must outlive them.
 */
#include "fakes/scripted_usb_host.h"

#include <algorithm>
#include <cstring>

namespace tessel::fakes {

using platform::UsbLocation;
using platform::UsbStatus;

namespace {

// These signatures are compared with the first four bytes of a wrapper, read little-endian.
constexpr uint32_t kUsbc = 0x43425355;
constexpr uint32_t kUsbs = 0x53425355;

// Little-endian: p[0] is the least significant byte.
uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Names used in the unexpected-step messages. The final return covers values outside the enum's
// cases.
const char* KindName(Step::Kind k) {
  switch (k) {
    case Step::Kind::kOut: return "bulk OUT";
    case Step::Kind::kIn: return "bulk IN";
    case Step::Kind::kStatus: return "status";
    case Step::Kind::kControlOut: return "control OUT";
  }
  return "?";
}

}  // namespace

// Steps are consumed in the order they were added. Returning the device lets a test chain Expect
// calls.
ScriptedDevice& ScriptedDevice::Expect(Step step) {
  steps_.push_back(std::move(step));
  return *this;
}

// Each Open consumes the front result. Once the list is empty, opens succeed.
ScriptedDevice& ScriptedDevice::OpenResults(std::vector<UsbStatus> results) {
  openResults_ = std::move(results);
  return *this;
}

ScriptedDevice& ScriptedDevice::ClearHaltResult(UsbStatus status) {
  clearHaltResult_ = status;
  return *this;
}

// A handle for one interface of one device. It keeps only the location, so every call looks the
// device up again and sees an unplug at once.
class ScriptedHandle final : public platform::UsbDeviceHandle {
 public:
  ScriptedHandle(ScriptedUsbHost& host, UsbLocation where, int iface)
      : host_(host), where_(std::move(where)), iface_(iface) {}
  // Destruction records a close event carrying the interface number, so tests can pair opens with
  // closes.
  ~ScriptedHandle() override {
    TraceEvent e{TraceEvent::Kind::kClose, where_};
    e.interfaceNumber = iface_;
    host_.Record(std::move(e));
  }

  UsbStatus BulkOut(std::span<const uint8_t> data, size_t& transferred,
                    unsigned timeoutMs) override {
    transferred = 0;
    Step step;
    ScriptedDevice* dev = Next(Step::Kind::kOut, step);
    TraceEvent e{TraceEvent::Kind::kOut, where_};
    e.timeoutMs = timeoutMs;
    if (!dev) {
      e.status = UsbStatus::kNoDevice;
      host_.Record(std::move(e));
      return UsbStatus::kNoDevice;
    }
    // Only a 31-byte transfer that starts with the command signature counts as a command wrapper.
    // Its tag at offset 4 is kept for the next status step on this device.
    if (data.size() == 31 && Le32(data.data()) == kUsbc) {
      std::lock_guard lock(host_.mutex_);
      dev->lastTag_ = Le32(data.data() + 4);
    }
    // accept caps how many bytes the device takes: with accept 10 and 31 bytes sent, 10 are
    // reported transferred. A failing step whose accept is SIZE_MAX reports nothing taken.
    transferred = std::min(step.accept, data.size());
    if (step.status != UsbStatus::kOk && step.accept == SIZE_MAX) transferred = 0;
    e.data.assign(data.begin(), data.begin() + transferred);
    e.status = step.status;
    host_.Record(std::move(e));
    return step.status;
  }

  UsbStatus BulkIn(std::span<uint8_t> data, size_t& transferred, unsigned timeoutMs) override {
    transferred = 0;
    Step step;
    ScriptedDevice* dev = Next(Step::Kind::kIn, step);
    TraceEvent e{TraceEvent::Kind::kIn, where_};
    e.timeoutMs = timeoutMs;
    e.requested = data.size();
    if (!dev) {
      e.status = UsbStatus::kNoDevice;
      host_.Record(std::move(e));
      return UsbStatus::kNoDevice;
    }
    // A plain IN step answers with its data, while a status step replaces it with the wrapper
    // built below.
    std::vector<uint8_t> bytes = step.data;
    if (step.kind == Step::Kind::kStatus) {
      std::lock_guard lock(host_.mutex_);
      const uint32_t sig = step.wrongSignature ? 0x12345678 : kUsbs;
      // ~ flips every bit, so a wrong tag never equals the last command's tag.
      const uint32_t tag = step.wrongTag ? ~dev->lastTag_ : dev->lastTag_;
      bytes.assign(13, 0);
      // Layout: bytes 0-3 hold the signature and bytes 4-7 the tag, both little-endian. Bytes 8-11
      // are the residue bytes copied as given, and byte 12 is the status.
      for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<uint8_t>(sig >> (8 * i));
        bytes[4 + i] = static_cast<uint8_t>(tag >> (8 * i));
        bytes[8 + i] = step.residue[i];
      }
      bytes[12] = step.cswStatus;
    }
    UsbStatus status = step.status;
    if (status == UsbStatus::kOk) {
      // A reply longer than the caller's buffer gives kOverflow, with nothing copied and no data
      // traced. For example, the 13-byte wrapper against a 12-byte buffer overflows.
      if (bytes.size() > data.size()) {
        status = UsbStatus::kOverflow;
      } else {
        std::copy(bytes.begin(), bytes.end(), data.begin());
        transferred = bytes.size();
        e.data = bytes;
      }
    }
    e.status = status;
    host_.Record(std::move(e));
    return status;
  }

  UsbStatus ControlOut(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                       std::span<const uint8_t> data, unsigned timeoutMs) override {
    Step step;
    ScriptedDevice* dev = Next(Step::Kind::kControlOut, step);
    TraceEvent e{TraceEvent::Kind::kControlOut, where_};
    e.timeoutMs = timeoutMs;
    e.requestType = requestType;
    e.request = request;
    e.value = value;
    e.index = index;
    e.data.assign(data.begin(), data.end());
    // The request and its data are traced even when the device is gone.
    e.status = dev ? step.status : UsbStatus::kNoDevice;
    host_.Record(std::move(e));
    return dev ? step.status : UsbStatus::kNoDevice;
  }

  // No control IN step exists, so every such call is noted as unexpected and refused.
  UsbStatus ControlIn(uint8_t, uint8_t, uint16_t, uint16_t, std::span<uint8_t>,
                      size_t& transferred, unsigned) override {
    transferred = 0;
    host_.Unexpect("control IN at " + where_.ToLayer());
    return UsbStatus::kNotSupported;
  }

  UsbStatus ClearHalt() override {
    // ClearHalt consumes no step. It returns the device's configured result, or kNoDevice once the
    // device has been unplugged.
    UsbStatus status = UsbStatus::kNoDevice;
    {
      std::lock_guard lock(host_.mutex_);
      auto it = host_.devices_.find(where_.ToLayer());
      if (it != host_.devices_.end()) status = it->second->clearHaltResult_;
    }
    TraceEvent e{TraceEvent::Kind::kClearHalt, where_};
    e.status = status;
    host_.Record(std::move(e));
    return status;
  }

 private:
  // The device's next step when it is of the wanted kind (a status step counts
  // as bulk IN); null when the device is gone. A missing or wrong step is
  // noted as unexpected and answered with an I/O error.
  ScriptedDevice* Next(Step::Kind wanted, Step& step) {
    std::string problem;
    ScriptedDevice* dev = nullptr;
    {
      std::lock_guard lock(host_.mutex_);
      auto it = host_.devices_.find(where_.ToLayer());
      if (it == host_.devices_.end()) return nullptr;
      dev = it->second.get();
      if (dev->steps_.empty()) {
        problem = std::string("no step for ") + KindName(wanted) + " at " + where_.ToLayer();
      } else {
        const Step::Kind k = dev->steps_.front().kind;
        // A status step fits a bulk IN request because it is read the same way.
        const bool fits = k == wanted || (wanted == Step::Kind::kIn && k == Step::Kind::kStatus);
        if (!fits) {
          problem = std::string("expected ") + KindName(k) + ", got " + KindName(wanted) +
                    " at " + where_.ToLayer();
        } else {
          step = dev->steps_.front();
          // A step is consumed only when it fits. A mismatched step stays at the front, so later
          // calls keep failing against it.
          dev->steps_.erase(dev->steps_.begin());
          return dev;
        }
      }
    }
    // Unexpect locks the mutex itself, so it is called outside the lock scope above.
    host_.Unexpect(problem);
    step = Step{};
    step.kind = wanted;
    step.status = UsbStatus::kIo;
    return dev;
  }

  ScriptedUsbHost& host_;
  UsbLocation where_;
  int iface_;
};

ScriptedUsbHost::ScriptedUsbHost() = default;
ScriptedUsbHost::~ScriptedUsbHost() = default;

// Starts from DeviceInfo with one interface, then sets bcdUsb and the interface's class, subclass
// and protocol.
platform::UsbDeviceInfo ScriptedUsbHost::RockusbInfo(uint16_t vid, uint16_t pid, uint16_t bcdUsb) {
  platform::UsbDeviceInfo info = DeviceInfo(vid, pid, 1);
  info.bcdUsb = bcdUsb;
  info.interfaces[0].interfaceClass = 0xFF;
  info.interfaces[0].interfaceSubClass = 6;
  info.interfaces[0].interfaceProtocol = 5;
  return info;
}

// Interfaces are numbered from 0. Each gets bulk IN endpoint 0x81 and bulk OUT endpoint 0x01, both
// with 512-byte packets.
platform::UsbDeviceInfo ScriptedUsbHost::DeviceInfo(uint16_t vid, uint16_t pid, int interfaces) {
  platform::UsbDeviceInfo info;
  info.vid = vid;
  info.pid = pid;
  info.bcdUsb = 0x0200;
  info.activeConfiguration = 1;
  for (int i = 0; i < interfaces; ++i) {
    platform::UsbInterfaceInfo iface;
    iface.number = static_cast<uint8_t>(i);
    iface.interfaceClass = 0xFF;
    iface.endpoints = {{0x81, platform::UsbTransferType::kBulk, 512},
                       {0x01, platform::UsbTransferType::kBulk, 512}};
    info.interfaces.push_back(iface);
  }
  return info;
}

// Hub class 9 is set on both the device and its single interface, which has a one-byte interrupt
// endpoint.
platform::UsbDeviceInfo ScriptedUsbHost::HubInfo() {
  platform::UsbDeviceInfo info;
  info.vid = 0x05E3;
  info.pid = 0x0608;
  info.bcdUsb = 0x0200;
  info.deviceClass = 9;
  info.activeConfiguration = 1;
  info.interfaces.push_back({0, 9, 0, 0, {{0x81, platform::UsbTransferType::kInterrupt, 1}}});
  return info;
}

void ScriptedUsbHost::AddController(uint8_t bus, std::string rootHubName, int ports) {
  std::lock_guard lock(mutex_);
  // New controllers start with no pending root-hub failures.
  controllers_.push_back({{bus, std::move(rootHubName)}, ports, 0});
}

// Sets how many of the next HubPortCount calls on this bus's root hub fail with kIo. Each call
// counts the number down.
void ScriptedUsbHost::FailRootHub(uint8_t bus, int failures) {
  std::lock_guard lock(mutex_);
  for (auto& c : controllers_) {
    if (c.info.bus == bus) c.failures = failures;
  }
}

ScriptedDevice& ScriptedUsbHost::AddHub(const UsbLocation& at, int ports) {
  std::lock_guard lock(mutex_);
  // Adding at an occupied layer replaces the device there, and unlike Plug it sends no change
  // notification.
  auto& slot = devices_[at.ToLayer()];
  slot = std::make_unique<ScriptedDevice>();
  slot->info = HubInfo();
  slot->hubPorts = ports;
  return *slot;
}

ScriptedDevice& ScriptedUsbHost::Plug(const UsbLocation& at, platform::UsbDeviceInfo info) {
  ScriptedDevice* dev;
  {
    std::lock_guard lock(mutex_);
    auto& slot = devices_[at.ToLayer()];
    slot = std::make_unique<ScriptedDevice>();
    slot->info = std::move(info);
    dev = slot.get();
  }
  // Notify runs after the lock is released, because it locks the mutex again itself.
  Notify(at, true);
  return *dev;
}

void ScriptedUsbHost::Unplug(const UsbLocation& at) {
  {
    std::lock_guard lock(mutex_);
    // Erasing destroys the device, so later calls on handles opened at this layer get kNoDevice.
    devices_.erase(at.ToLayer());
  }
  Notify(at, false);
}

ScriptedDevice* ScriptedUsbHost::Find(const UsbLocation& at) {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(at.ToLayer());
  return it == devices_.end() ? nullptr : it->second.get();
}

void ScriptedUsbHost::Notify(const UsbLocation& where, bool arrived) {
  std::vector<ChangeCallback> callbacks;
  {
    std::lock_guard lock(mutex_);
    // Callbacks are copied under the lock and called outside it, so a callback may call Subscribe
    // or Unsubscribe, which lock the mutex.
    for (auto& [token, cb] : subscribers_) callbacks.push_back(cb);
  }
  for (auto& cb : callbacks) cb(where, arrived);
}

void ScriptedUsbHost::Note(std::string text) {
  TraceEvent e{TraceEvent::Kind::kNote, {}};
  e.note = std::move(text);
  Record(std::move(e));
}

void ScriptedUsbHost::Record(TraceEvent event) {
  std::lock_guard lock(mutex_);
  trace_.push_back(std::move(event));
}

void ScriptedUsbHost::Unexpect(std::string what) {
  std::lock_guard lock(mutex_);
  unexpected_.push_back(std::move(what));
}

std::vector<TraceEvent> ScriptedUsbHost::Trace() const {
  std::lock_guard lock(mutex_);
  return trace_;
}

std::vector<std::vector<uint8_t>> ScriptedUsbHost::OutTransfers() const {
  std::lock_guard lock(mutex_);
  std::vector<std::vector<uint8_t>> out;
  for (const auto& e : trace_) {
    if (e.kind == TraceEvent::Kind::kOut) out.push_back(e.data);
  }
  return out;
}

int ScriptedUsbHost::Opens() const {
  std::lock_guard lock(mutex_);
  // Failed opens are traced as well, but only successful ones are counted.
  return static_cast<int>(std::count_if(trace_.begin(), trace_.end(), [](const TraceEvent& e) {
    return e.kind == TraceEvent::Kind::kOpen && e.status == UsbStatus::kOk;
  }));
}

std::vector<std::string> ScriptedUsbHost::Unexpected() const {
  std::lock_guard lock(mutex_);
  return unexpected_;
}

std::vector<platform::UsbControllerInfo> ScriptedUsbHost::Controllers() {
  int scan;
  {
    std::lock_guard lock(mutex_);
    // Each call takes the next scan number, counting from 0. onScan runs with it outside the lock,
    // so a test can change the host between scans.
    scan = scans_++;
  }
  if (onScan) onScan(scan);
  std::lock_guard lock(mutex_);
  std::vector<platform::UsbControllerInfo> out;
  for (const auto& c : controllers_) out.push_back(c.info);
  return out;
}

int ScriptedUsbHost::HubPortCount(const UsbLocation& hub) {
  std::lock_guard lock(mutex_);
  // An empty port list means a root hub, found by its bus number.
  if (hub.ports.empty()) {
    for (auto& c : controllers_) {
      if (c.info.bus != hub.bus) continue;
      if (c.failures > 0) {
        --c.failures;
        // Errors come back as negated status values, so any negative result is a failure and any
        // other value is a port count.
        return -static_cast<int>(UsbStatus::kIo);
      }
      return c.ports;
    }
    return -static_cast<int>(UsbStatus::kNotFound);
  }
  auto it = devices_.find(hub.ToLayer());
  if (it == devices_.end() || !it->second->info.IsHub()) return -static_cast<int>(UsbStatus::kNotFound);
  ScriptedDevice& dev = *it->second;
  // The count includes calls that then fail.
  ++dev.hubCountCalls;
  if (dev.hubFailures > 0) {
    --dev.hubFailures;
    return -static_cast<int>(UsbStatus::kIo);
  }
  return dev.hubPorts;
}

UsbStatus ScriptedUsbHost::QueryPort(const UsbLocation& hub, uint8_t port,
                                     platform::UsbPortInfo& out) {
  std::lock_guard lock(mutex_);
  out = platform::UsbPortInfo{};
  // An empty port is still kOk, with connected left false.
  auto it = devices_.find(hub.Child(port).ToLayer());
  if (it == devices_.end()) return UsbStatus::kOk;
  out.connected = true;
  out.device = it->second->info;
  return UsbStatus::kOk;
}

// No string descriptors are scripted, so every read is refused with an empty string.
UsbStatus ScriptedUsbHost::ReadString(const UsbLocation&, uint8_t, std::string& out) {
  out.clear();
  return UsbStatus::kNotSupported;
}

UsbStatus ScriptedUsbHost::Open(const UsbLocation& device, int interfaceNumber,
                                std::unique_ptr<platform::UsbDeviceHandle>& out) {
  UsbStatus status = UsbStatus::kOk;
  {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(device.ToLayer());
    if (it == devices_.end()) {
      status = UsbStatus::kNoDevice;
    } else if (!it->second->openResults_.empty()) {
      status = it->second->openResults_.front();
      it->second->openResults_.erase(it->second->openResults_.begin());
    }
  }
  TraceEvent e{TraceEvent::Kind::kOpen, device};
  e.interfaceNumber = interfaceNumber;
  e.status = status;
  Record(std::move(e));
  // The open is traced before the status is checked, so failed opens appear in the trace too.
  if (status != UsbStatus::kOk) return status;
  out = std::make_unique<ScriptedHandle>(*this, device, interfaceNumber);
  return UsbStatus::kOk;
}

uint64_t ScriptedUsbHost::Subscribe(ChangeCallback callback) {
  std::lock_guard lock(mutex_);
  // Tokens only increase from nextToken_, so an unsubscribed token is never handed out again.
  const uint64_t token = nextToken_++;
  subscribers_[token] = std::move(callback);
  return token;
}

void ScriptedUsbHost::Unsubscribe(uint64_t token) {
  std::lock_guard lock(mutex_);
  subscribers_.erase(token);
}

}  // namespace tessel::fakes
