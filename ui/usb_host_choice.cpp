/*
 * Picks the USB host and device backends for the window. With a scene path, it loads an emulated
 * bus whose persona backends and time scale come from the scene; otherwise it uses the libusb host
 * with Linux block storage, the V4L2 camera switch and adb. On failure the choice comes back with
 * a null host and the loader's error.
 */
#include "ui/usb_host_choice.h"

#include <chrono>
#include <thread>

#include "discovery/adb_debug_bridge.h"
#include "emulator/persona_backends.h"
#include "emulator/scene.h"
#include "platform/block_storage.h"
#include "platform/camera_switch.h"
#include "platform/usb_libusb.h"

namespace tessel::ui {

namespace {

// Long enough for a scene's devices to configure before the first scan.
constexpr unsigned kSceneSettleMs = 5000;

}  // namespace

UsbHostChoice OpenUsbHostChoice(const std::string& scenePath, const std::string& appFolder) {
  UsbHostChoice choice;
  if (!scenePath.empty()) {
    auto bus = emu::LoadSceneFile(scenePath, choice.error);
    if (!bus) return choice;
    // Gives the scene's devices kSceneSettleMs to settle before the backends are made from the
    // bus.
    bus->WaitQuiet(kSceneSettleMs);
    choice.backends = emu::CreatePersonaBackends(*bus);
    const double scale = bus->TimeScale();
    // Only a scale below 1 installs a sleep: 0.25 turns a 1000 ms pause into 250 ms, and a
    // negative scale is clamped to 0.
    if (scale < 1.0) {
      choice.engineSleep = [scale = scale > 0 ? scale : 0.0](unsigned ms) {
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms * scale));
      };
    }
    choice.host = std::move(bus);
    return choice;
  }
  choice.host = platform::CreateLibusbHost(choice.error);
  if (!choice.host) return choice;
  choice.backends.storage = platform::CreateLinuxBlockStorage();
  choice.backends.camera = platform::CreateV4l2CameraSwitch();
  choice.backends.debugBridge = CreateAdbDebugBridge(FindAdbProgram(appFolder));
  return choice;
}

}  // namespace tessel::ui
