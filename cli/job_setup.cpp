/*
 * Helpers shared by the commands that flash devices. They open a package and check that some
 * device class serves its chip and OS type, giving advice when the file is a manifest or a
 * misnamed loader. They open the USB host and report its warning and error. They poll or scan for
 * Maskrom and Loader devices, optionally by layer and until a deadline or a stop. Other helpers
 * pick the device log folder, build a sleep scaled by the session's time scale, apply --no-verify
 * and --band over the job options, and report failures before a flash starts, also as a JSON
 * result event.
 */
#include "cli/job_setup.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "app/app_paths.h"
#include "cli/arg_reader.h"
#include "cli/command.h"
#include "cli/device_report.h"
#include "discovery/device_scanner.h"
#include "flashing/device_factory.h"
#include "image/chip_families.h"
#include "platform/folders.h"

namespace tessel::cli {

// Looks only at the first 64 bytes: leading whitespace and '{' mean a manifest. "BOOT" or "LDR "
// at the start of a file whose name does not mark it as a bare loader means a misnamed loader.
// Anything else, including an unreadable file, gives "".
std::string WhatThisFileIs(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char head[64] = {};
  in.read(head, sizeof head);
  const std::string start(head, static_cast<size_t>(in.gcount()));
  const size_t text = start.find_first_not_of(" \t\r\n");
  if (text != std::string::npos && start[text] == '{')
    return path + " is a package manifest, not a package: build the package with `tessel image pack " + path +
           " package.img` and use that";
  const bool loader = start.compare(0, 4, "BOOT") == 0 || start.compare(0, 4, "LDR ") == 0;
  if (loader && !PathNamesBareLoader(path))
    return path + " is a loader file, which tessel takes as one only when its name contains \".bin\": rename it, "
           "or pack it into an update image with `tessel image pack`";
  return {};
}

// Always checks the MD5. It then asks for a device class using an empty descriptor, to find out
// before any device is touched whether this chip and OS type can be flashed at all.
bool OpenPackage(const std::string& path, UpdateImage& image, std::string& error) {
  if (image.Open(path, true) != UpdateImage::kOk) {
    const std::string hint = WhatThisFileIs(path);
    error = hint.empty() ? "cannot use " + path + ": " + image.LastError() : hint;
    return false;
  }
  if (!CreateDevice(DeviceDescriptor{}, image.Chip(), image.OsType())) {
    error = "no device class serves " + path + " (chip " + ChipText(image.Chip()) + ", OS type " +
            std::to_string(image.OsType()) + ")";
    return false;
  }
  return true;
}

// The session's warning is printed even when the host opens. A failure caused by a bad argument
// gives kExitUsage, any other kExitFailure.
bool OpenHost(const char* command, const UsbHostOption& option, UsbHostSession& session, std::string& error,
              int& exitCode) {
  session = OpenUsbHost(option);
  if (!session.warning.empty()) std::fprintf(stderr, "tessel %s: %s\n", command, session.warning.c_str());
  if (session.host) return true;
  error = session.error;
  exitCode = session.badArgument ? kExitUsage : kExitFailure;
  return false;
}

// Rescans every 200 ms until a device of the wanted USB type is found, the deadline passes or a
// stop is requested. waitSeconds 0 means a single scan. `others` is refilled on each scan, so it
// holds the devices of the last scan that matched the layer but not the wanted type.
std::vector<DeviceDescriptor> WaitForDevice(DeviceScanner& scanner, uint32_t wanted, const std::string& layer,
                                            int waitSeconds, std::vector<DeviceDescriptor>* others,
                                            const StopFlag* stop) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
  for (;;) {
    std::vector<DeviceDescriptor> found;
    if (others) others->clear();
    const int n = scanner.Search(Maskrom | Loader);
    for (int i = 0; i < n; ++i) {
      DeviceDescriptor d;
      if (!scanner.GetDevice(i, d) || (!layer.empty() && d.layer != layer)) continue;
      if (d.usbType & wanted) found.push_back(d);
      else if (others) others->push_back(d);
    }
    if (!found.empty() || std::chrono::steady_clock::now() >= deadline || (stop && stop->Requested())) return found;
    if (stop) stop->Sleep(200);
    else std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// An empty layer list keeps every device that the scanner can describe.
std::vector<DeviceDescriptor> ScanDevices(DeviceScanner& scanner, uint32_t mask,
                                          const std::vector<std::string>& layers) {
  std::vector<DeviceDescriptor> out;
  for (int i = 0, n = scanner.Search(mask); i < n; ++i) {
    DeviceDescriptor d;
    if (!scanner.GetDevice(i, d)) continue;
    if (layers.empty() || std::find(layers.begin(), layers.end(), d.layer) != layers.end()) out.push_back(d);
  }
  return out;
}

// Layers joined by ", ", or "none" for an empty list.
std::string LayerList(const std::vector<DeviceDescriptor>& devices) {
  std::string list;
  for (const auto& d : devices) list += (list.empty() ? "" : ", ") + d.layer;
  return list.empty() ? "none" : list;
}

// The --log-dir value gets a trailing '/'; without it the application's log folder is used. Both
// are created before use.
std::string DeviceLogFolder(const std::string& logDirOption) {
  const std::string folder = logDirOption.empty() ? ResolveAppPaths().logFolder : logDirOption + "/";
  platform::MakeFolders(folder);
  return folder;
}

// Returns an empty function when time is real and there is no stop flag, leaving the caller's own
// sleep. Otherwise the scale is clamped to 0..1: a time scale of 0.01 turns 1000 ms into 10, and
// zero or a negative scale sleeps 0 ms.
std::function<void(unsigned ms)> SessionSleep(const UsbHostSession& session, const StopFlag* stop) {
  if (session.timeScale >= 1.0 && !stop) return {};
  const double scale = session.timeScale >= 1.0 ? 1.0 : session.timeScale > 0 ? session.timeScale : 0.0;
  return [scale, stop](unsigned ms) {
    if (stop) stop->Sleep(ms * scale);
    else std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms * scale));
  };
}

// Only options given on the command line override the configuration; band 0 keeps its data band.
void ApplyEngineOptions(bool noVerify, int band, FlashJobOptions& options) {
  if (noVerify) options.readBackCheckOff = true;
  if (band) options.dataBand = band;
}

// Always writes the message to stderr; with --json it also writes a result event, so a JSON reader
// sees the end of the run.
int EarlyEnd::Fail(const UserPhase& phase, const std::string& message, int exitCode, const std::string& layer) const {
  std::fprintf(stderr, "tessel %s: %s\n", command_, message.c_str());
  if (json_) PrintResultEvent(EarlyFailure(phase, message, layer), exitCode, 0);
  return exitCode;
}

int EarlyEnd::Usage(const std::string& problem) const {
  UsageError(command_, problem);
  if (json_) PrintResultEvent(EarlyFailure(kSetupPhase, problem), kExitUsage, 0);
  return kExitUsage;
}

}  // namespace tessel::cli
