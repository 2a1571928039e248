#pragma once
// The USB host a device command works on: the real bus through libusb, or the
// emulated bus of a scene file given with "--emulate SCENE.json". Either one is
// wrapped for recording and replay (TESSEL_USB_RECORD / TESSEL_USB_REPLAY).
#include <memory>
#include <string>
#include <vector>

#include "platform/device_backends.h"
#include "platform/usb_host.h"

namespace tessel::cli {

inline constexpr char kUsbHostOptionHelp[] =
    "  --emulate SCENE.json  work on the emulated devices of a scene instead of USB\n";

struct UsbHostOption {
  std::string scenePath;    // empty: the real bus
  std::string storageFile;  // with a scene: its device's disk kept in this sparse file
};

// Takes "--emulate FILE" (or "--emulate=FILE") out of args. False with a
// message when the file name is missing.
bool TakeUsbHostOption(std::vector<std::string>& args, UsbHostOption& out, std::string& error);

struct UsbHostSession {
  std::unique_ptr<platform::UsbHost> host;
  bool emulated = false;
  std::string error;    // why there is no host
  std::string warning;  // a recording that could not be set up; the host works anyway
  // The disks, camera switch and debug bridge of the same devices (the Linux
  // ones, or the emulated scene's); none for a replayed session. Declared after
  // `host`, so they go before the emulated bus they reach.
  platform::DeviceBackends backends;
  // The scene's time scale: the engine's pauses shrink with the emulated
  // devices' delays (1 for real devices and replays).
  double timeScale = 1.0;
};

// Opens the host the option names. For a scene it waits until the emulated
// devices are configured, so that a first scan sees them all.
UsbHostSession OpenUsbHost(const UsbHostOption& option);

// A layer names a USB port: the bus and at least one port ("1-2-3").
bool IsLayer(const std::string& text);
// "--layer takes a USB port such as 1-2-3 (see `tessel devices`), not \"abc\""
std::string LayerProblem(const std::string& option, const std::string& value);

// What to tell a person whose device is there but cannot be opened.
std::string UdevRuleHint();

}  // namespace tessel::cli
