/*
 * Takes the --emulate option out of a command's arguments and builds the USB host session that
 * device commands run on. OpenUsbHost chooses in a fixed order: a replay named by
 * TESSEL_USB_REPLAY, then a scene file's emulated bus, then libusb with the Linux disk, camera and
 * adb backends. The chosen host is then passed through WrapForRecording. The remaining helpers
 * check layer text, word usage messages, and report how a replay departed from its recording.
 */
#include "cli/usb_host_option.h"

#include <cstdlib>

#include "discovery/adb_debug_bridge.h"
#include "emulator/persona_backends.h"
#include "emulator/scene.h"
#include "platform/folders.h"
#include "platform/usb_libusb.h"
#include "platform/usb_record.h"

namespace tessel::cli {

namespace {

// How long OpenUsbHost lets a freshly loaded scene settle before the first scan, in milliseconds.
constexpr unsigned kSceneSettleMs = 5000;

}  // namespace

bool TakeUsbHostOption(std::vector<std::string>& args, UsbHostOption& out, std::string& error) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--emulate") {
      // A following word that starts with '-' is another option, so the file name counts as
      // missing.
      if (i + 1 >= args.size() || args[i + 1].empty() || args[i + 1][0] == '-') {
        error = "--emulate needs a scene file";
        return false;
      }
      out.scenePath = args[i + 1];
      args.erase(args.begin() + i, args.begin() + i + 2);
      // Steps back so the loop looks again at the argument that moved into slot i; at i = 0 this
      // wraps around and the ++ brings it back to 0.
      --i;
    } else if (args[i].rfind("--emulate=", 0) == 0) {
      // 10 is the length of "--emulate="; when the option is repeated, the last file name is kept.
      out.scenePath = args[i].substr(10);
      args.erase(args.begin() + i);
      --i;
      if (out.scenePath.empty()) {
        error = "--emulate needs a scene file";
        return false;
      }
    }
  }
  return true;
}

UsbHostSession OpenUsbHost(const UsbHostOption& option) {
  UsbHostSession session;
  // A replayed session needs neither USB nor a scene.
  const char* replay = std::getenv("TESSEL_USB_REPLAY");
  // An empty variable counts as unset.
  if (replay && *replay) {
    session.emulated = true;
    if (!option.scenePath.empty()) {
      session.error = "TESSEL_USB_REPLAY plays a recorded session; --emulate cannot be given with it";
      session.badArgument = true;
      return session;
    }
    std::string error;
    // With a null inner host the wrapper plays the recording and does not open real USB.
    session.host = platform::WrapForRecording(nullptr, &error);
    if (!session.host) {
      session.error = "cannot replay TESSEL_USB_REPLAY=" + std::string(replay) + ": " + error;
      session.badArgument = true;
    }
    return session;
  }
  std::unique_ptr<platform::UsbHost> inner;
  if (!option.scenePath.empty()) {
    std::string error;
    auto bus = emu::LoadSceneFile(option.scenePath, error, emu::SceneOptions{option.storageFile});
    if (!bus) {
      session.error = error;
      session.badArgument = true;
      return session;
    }
    bus->WaitQuiet(kSceneSettleMs);
    // Backends and time scale are taken from the bus before it is moved into `inner`.
    session.backends = emu::CreatePersonaBackends(*bus);
    session.timeScale = bus->TimeScale();
    inner = std::move(bus);
    session.emulated = true;
  } else {
    std::string error;
    inner = platform::CreateLibusbHost(error);
    if (!inner) {
      session.error = "USB is not available here (" + error + ")";
      // badArgument stays false, since missing USB is not an argument error, so the exit status
      // stays 1.
      return session;
    }
    session.backends.storage = platform::CreateLinuxBlockStorage();
    session.backends.camera = platform::CreateV4l2CameraSwitch();
    session.backends.debugBridge = CreateAdbDebugBridge(FindAdbProgram(platform::AppFolder()));
  }
  // A recording that cannot be set up only leaves a warning; the host is returned either way.
  session.host = platform::WrapForRecording(std::move(inner), &session.warning);
  return session;
}

bool IsLayer(const std::string& text) {
  platform::UsbLocation where;
  // A bare bus number such as "1" parses but has no ports, so it is not a layer.
  return platform::UsbLocation::FromLayer(text, where) && !where.ports.empty();
}

std::string LayerProblem(const std::string& option, const std::string& value) {
  return option + " takes a USB port such as 1-2-3 (see `tessel devices`), not \"" + value + "\"";
}

std::string ReplayDifference(const UsbHostSession& session) {
  // Any host that is not a replay host gives an empty text.
  const auto* replay = dynamic_cast<const platform::ReplayUsbHost*>(session.host.get());
  return replay ? replay->Mismatch() : std::string();
}

std::string UdevRuleHint() {
  return "The udev rule that gives your user access to these devices is missing.\n"
         "Install it with `sudo make install` in the source tree, or copy\n"
         "resources/udev/70-tessel.rules to /etc/udev/rules.d/, then run\n"
         "  sudo udevadm control --reload-rules && sudo udevadm trigger\n"
         "and plug the device in again.\n";
}

}  // namespace tessel::cli
