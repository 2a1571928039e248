#pragma once
// The USB host the window works on: the real bus through libusb, or the
// emulated devices of a scene file (--emulate), with the disks, camera switch
// and debug bridge of the same devices and the pauses that fit them.
#include <functional>
#include <memory>
#include <string>

#include "platform/device_backends.h"
#include "platform/usb_host.h"

namespace tessel::ui {

struct UsbHostChoice {
  std::unique_ptr<platform::UsbHost> host;  // null: no USB (error says why)
  // Declared after `host`: they go before the emulated bus they reach.
  platform::DeviceBackends backends;
  // The engine's pauses, shortened with an emulated scene's time scale; null: real time.
  std::function<void(unsigned ms)> engineSleep;
  std::string error;
};

// scenePath empty: the real bus.
UsbHostChoice OpenUsbHostChoice(const std::string& scenePath, const std::string& appFolder);

}  // namespace tessel::ui
