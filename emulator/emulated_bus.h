#pragma once
// An emulated USB bus behind the platform's USB host interface: controllers
// (buses) with their root hubs, external hubs on ports (also hubs on hubs), and
// devices that are plugged, unplugged, power-cycled and moved at run time. The
// host code above platform/ cannot tell it from the libusb backend. Every
// attach and detach is announced to the subscribers; an arrival only after the
// device is configured. Thread-safe for any number of host threads.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emulator/emulated_device.h"
#include "emulator/link_model.h"
#include "emulator/trace.h"
#include "platform/usb_host.h"

namespace tessel::emu {

class EmulatedBus : public platform::UsbHost {
 public:
  EmulatedBus();
  ~EmulatedBus() override;
  EmulatedBus(const EmulatedBus&) = delete;
  EmulatedBus& operator=(const EmulatedBus&) = delete;

  // --- Topology -----------------------------------------------------------
  // A controller (bus) with a root hub of `ports` ports. Its root hub name is
  // "USB#ROOT_HUB#<bus>" at full speed (USB 1.1), "USB#ROOT_HUB20#<bus>" at
  // high speed, "USB#ROOT_HUB30#<bus>" at super speed.
  bool AddController(uint8_t bus, UsbSpeed speed, uint8_t ports, std::string* error = nullptr);
  // An external hub on the (empty) port `at`, e.g. {1,{2}} for port 2 of bus 1.
  bool AddHub(const platform::UsbLocation& at, uint8_t ports, UsbSpeed speed = UsbSpeed::kHigh,
              std::string* error = nullptr);
  // The next `failures` queries of the hub's port count fail (negative: all of
  // them), as for a hub the host cannot open. A root hub is {bus}.
  bool SetHubUnreachable(const platform::UsbLocation& hub, int failures);

  // --- Devices (test API) ----------------------------------------------------
  // Plugs a device into the empty port `at`; it is configured (and announced)
  // after its configure delay. kNotFound: no such port; kBusy: port occupied.
  platform::UsbStatus Plug(const platform::UsbLocation& at, std::shared_ptr<EmulatedDevice> device);
  // Removes whatever is on `at` (a hub with everything behind it) and returns it.
  std::shared_ptr<EmulatedDevice> Unplug(const platform::UsbLocation& at);
  // Unplugs, waits `offMs` emulated ms (on the bus's own thread) and plugs the
  // same device back in, which then starts in its power-on mode.
  bool PowerCycle(const platform::UsbLocation& at, unsigned offMs = 0);
  // Unplugs from `from` and plugs into the empty port `to`.
  bool Move(const platform::UsbLocation& from, const platform::UsbLocation& to);
  std::shared_ptr<EmulatedDevice> DeviceAt(const platform::UsbLocation& at) const;
  template <class T>
  std::shared_ptr<T> DeviceAs(const platform::UsbLocation& at) const {
    return std::dynamic_pointer_cast<T>(DeviceAt(at));
  }
  // Locations of the plugged devices (hubs excluded), in layer order.
  std::vector<platform::UsbLocation> DeviceLocations() const;
  // Whether a device is on `at` and configured.
  bool IsConfigured(const platform::UsbLocation& at) const;
  // Waits (real ms) until a device is configured on `at`; false on time-out.
  bool WaitConfigured(const platform::UsbLocation& at, unsigned realTimeoutMs);
  // Waits (real ms) until nothing is on `at` any more.
  bool WaitGone(const platform::UsbLocation& at, unsigned realTimeoutMs);
  // Waits (real ms) until no scheduled bus event (detach, re-attach, configure)
  // is due or running; with the manual clock, events it has not reached wait.
  bool WaitQuiet(unsigned realTimeoutMs);

  // --- Time and link -------------------------------------------------------
  // Real ms = emulated ms x scale (device delays and busy durations; not the
  // link model, which always runs in real time). 1 by default.
  void SetTimeScale(double scale);
  double TimeScale() const;
  // The one emulated clock: ms since the bus started, real time divided by
  // the scale (nothing at scale 0) plus what AdvanceClock added. Devices time
  // their own windows by it; a test whose host pauses do not sleep moves it
  // with them.
  void AdvanceClock(double emulatedMs);
  double EmulatedNowMs() const;
  // From now on the clock moves only by AdvanceClock (tests of time windows):
  // scheduled events (configure, detach, re-attach) fall due when it reaches
  // them, and device delays take no real time. Set before any device is plugged.
  void UseManualClock();
  void SetLinkModel(uint8_t bus, const LinkModel& model);
  LinkStats ControllerLinkStats(uint8_t bus) const;
  LinkStats DeviceLinkStats(const platform::UsbLocation& at) const;

  Trace& GetTrace() { return trace_; }
  // Real ms since the bus was created (the trace's clock).
  double NowMs() const;

  // --- platform::UsbHost ---------------------------------------------------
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
  struct State;
  class Port;
  class Handle;
  std::shared_ptr<State> state_;
  Trace trace_;
};

}  // namespace tessel::emu
