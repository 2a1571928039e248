#pragma once
// The device side of the emulated bus. Each persona or generation (Rockusb
// device, later mass storage, debug bridge, camera, older loaders) is one
// subclass of EmulatedDevice; the bus plugs it into a port, hands it a BusPort
// to reach the bus, and routes the host's transfers to it.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "emulator/link_model.h"
#include "emulator/trace.h"
#include "platform/usb_host.h"

namespace tessel::emu {

// How a device leaves its port and comes back (after a reset or mode switch).
struct ReenumeratePlan {
  unsigned detachAfterMs = 0;       // emulated ms from now
  int reattachAfterMs = -1;         // emulated ms after leaving; negative: stay away
  std::optional<platform::UsbLocation> reattachAt;  // unset: the same port
  // The device lingers on its port (still in its old mode) until the host has
  // seen it this many more times after detachAfterMs; 0: it leaves at once.
  unsigned lingerSightings = 0;
  bool configure = true;            // false: it comes back but is never configured
  // Instead of reattachAfterMs: back once the host has found the port empty this many times.
  unsigned reattachAfterLooks = 0;
  // Runs just before the device appears again: switch its mode here.
  std::function<void()> beforeReattach;
};

class EmulatedDevice;

// The bus as a plugged-in device sees it. Valid from Attached() to Detached().
class BusPort {
 public:
  virtual ~BusPort() = default;
  virtual platform::UsbLocation Location() const = 0;
  virtual uint16_t MaxPacketSize() const = 0;  // of bulk endpoints: 512, or 64 at full speed
  virtual void Record(TraceEvent event) = 0;   // fills time, layer and device
  // Leave the port and maybe come back; a later request replaces a pending one.
  virtual void Reenumerate(ReenumeratePlan plan) = 0;
  // The bus's emulated clock (EmulatedBus::EmulatedNowMs).
  virtual double EmulatedNowMs() const = 0;
  // Another device appears on the free port `at` (faults of this device: a
  // newcomer while it re-enumerates); it leaves again once the host has seen it
  // `staySightings` times (0: it stays).
  virtual void Introduce(const platform::UsbLocation& at, std::shared_ptr<EmulatedDevice> device,
                         unsigned staySightings) = 0;
};

class EmulatedDevice {
 public:
  virtual ~EmulatedDevice() = default;

  virtual std::string Name() const = 0;
  // Descriptor and interfaces in the current mode; activeConfiguration is set
  // by the bus. `maxPacket` is the port's bulk packet size.
  virtual platform::UsbDeviceInfo Descriptor(uint16_t maxPacket) const = 0;
  virtual bool ReadString(uint8_t index, std::string& out) const;
  virtual unsigned ConfigureDelayMs() const { return 0; }

  // Bus events (called with WireMutex() held). PowerLost follows Detached when
  // the device was unplugged or power-cycled rather than re-enumerated.
  virtual void Attached(BusPort* port) = 0;
  virtual void Detached() = 0;
  virtual void PowerLost() {}

  // Host side, called with WireMutex() held, only while attached and configured.
  // Open: a fault may refuse it (no permission, busy).
  virtual platform::UsbStatus OnOpen() { return platform::UsbStatus::kOk; }
  virtual platform::UsbStatus BulkOut(uint8_t interfaceNumber, std::span<const uint8_t> data,
                                      size_t& transferred) = 0;
  virtual platform::UsbStatus BulkIn(uint8_t interfaceNumber, std::span<uint8_t> data,
                                     size_t& transferred) = 0;
  virtual platform::UsbStatus ControlOut(uint8_t requestType, uint8_t request, uint16_t value,
                                         uint16_t index, std::span<const uint8_t> data);
  virtual platform::UsbStatus ControlIn(uint8_t requestType, uint8_t request, uint16_t value,
                                        uint16_t index, std::span<uint8_t> data, size_t& transferred);
  virtual platform::UsbStatus ClearHalt(uint8_t interfaceNumber) = 0;
  // After a host call returns from the device: emulated ms the answer is late
  // (slow-response faults); the bus sleeps it without holding the wire lock.
  virtual unsigned TakeResponseDelayMs() { return 0; }

  // Serialises the host's transfers with the bus's attach and detach.
  std::mutex& WireMutex() { return wireMutex_; }
  // The bus's bookkeeping on this device, guarded by WireMutex(): the id of the
  // current attachment (0 = not attached; handles of an older one are stale),
  // whether it is configured, the claimed interfaces and the link accounting.
  struct BusBinding {
    uint64_t attachment = 0;
    bool configured = false;
    std::set<int> claimed;
    LinkStats link;
  };
  BusBinding& Binding() { return binding_; }

 private:
  std::mutex wireMutex_;
  BusBinding binding_;
};

}  // namespace tessel::emu
