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
  bool badArgument = false;  // the error is the user's: a scene that does not load, a replay that cannot
                             // be played, or both at once (exit status 2, not 1)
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
// devices are configured, so that a first scan sees them all. A replay
// (TESSEL_USB_REPLAY) needs no scene and never falls back to real USB.
UsbHostSession OpenUsbHost(const UsbHostOption& option);

// After a replayed session: how it differed from the recording ("the replay
// differs from the recording at call 12: ..."); empty when it did not or when
// nothing was replayed. What a device seemed to do after a difference is
// made up by the replay, so this is what a command says instead.
std::string ReplayDifference(const UsbHostSession& session);

// A layer names a USB port: the bus and at least one port ("1-2-3").
bool IsLayer(const std::string& text);
// "--layer takes a USB port such as 1-2-3 (see `tessel devices`), not \"abc\""
std::string LayerProblem(const std::string& option, const std::string& value);

// What to tell a person whose device is there but cannot be opened.
std::string UdevRuleHint();

}  // namespace tessel::cli
