// `tessel devices`: the attached devices by layer, once or as they come and
// go. `tessel device info`: what a Rockusb device says about itself.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "cli/arg_reader.h"
#include "cli/command.h"
#include "cli/device_info.h"
#include "cli/job_setup.h"
#include "cli/json_out.h"
#include "cli/usb_host_option.h"
#include "discovery/device_scanner.h"
#include "discovery/device_watcher.h"
#include "rockusb/rk_usb_comm.h"

namespace tessel::cli {

namespace {

// Mask of every device type, used both for the one-time listing and for the watcher.
constexpr uint32_t kEveryType = Maskrom | Loader | Msc | Adb | Wpd | UVC;
// Given to the scanner as both of its first two numbers.
constexpr int kWaitSeconds = 20;
// Pause after each poll; the timeout is only checked once per poll, so a run can end up to this
// long after the timeout.
constexpr unsigned kWatchPollMs = 200;

// The %s is filled with the USB host option help when printed.
constexpr char kDevicesUsage[] =
    "usage: tessel devices [--watch [--timeout SECONDS]] [--json] [--emulate SCENE.json]\n\n"
    "Lists the attached devices by layer (the USB port they sit on): layer, type\n"
    "(Maskrom, Loader, Msc, Adb, Wpd, UVC), VID:PID and chip family.\n\n"
    "  --watch            keep running and report every arrival (+) and removal (-);\n"
    "                     stop with Ctrl-C, or after --timeout SECONDS\n"
    "  --json             a JSON array; with --watch one JSON event per line\n"
    "%s\n"
    "Exit status: 0 success (also when no device is attached), 1 USB is not available,\n"
    "2 bad arguments.\n";

constexpr char kDeviceUsage[] =
    "usage: tessel device info [LAYER] [--json] [--emulate SCENE.json]\n\n"
    "Asks a Rockusb device (Maskrom or Loader) on LAYER, or every Rockusb device when no\n"
    "layer is given, for its readiness, capability flags, flash ID, flash information,\n"
    "chip information and the serial number in its vendor storage.\n\n"
    "  --json             one JSON array of devices\n"
    "%s\n"
    "Exit status: 0 success, 1 a device could not be read, 2 bad arguments,\n"
    "3 no Rockusb device attached (or none on LAYER).\n";

// Set from the signal handler and read by the loop in Watch; it is never cleared again.
std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop = true; }

// Accepts a positive number of seconds up to one day: "1.5" passes, while "0", "5s" and "" fail.
bool ParseSeconds(const std::string& text, double& out) {
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  return !text.empty() && *end == 0 && out > 0 && out <= 86400;
}

// Opens the host the arguments name and makes a scanner for it; prints why not.
struct Session {
  // Declared before scanner, so the scanner, which holds a reference to this host, is destroyed
  // first.
  UsbHostSession usb;
  std::unique_ptr<DeviceScanner> scanner;
};

// Why there is no host: a scene that does not load is a bad argument; a
// machine without a USB stack is a failure of the operation.
int SessionFailure(const char* command, const UsbHostSession& session, const std::string& error) {
  // A scene that fails to load is reported as a usage error with exit status 2; anything else gets
  // kExitFailure.
  if (session.badArgument) return UsageError(command, error);
  std::fprintf(stderr, "tessel %s: %s\n", command, error.c_str());
  return kExitFailure;
}

// A replayed session that differed from its recording says so instead of
// showing devices the replay made up.
bool ReplayDiffers(const char* command, const UsbHostSession& session) {
  // An empty text means there was nothing to report.
  const std::string difference = ReplayDifference(session);
  if (difference.empty()) return false;
  std::fprintf(stderr, "tessel %s: %s\n", command, difference.c_str());
  return true;
}

bool StartSession(const UsbHostOption& option, Session& s) {
  s.usb = OpenUsbHost(option);
  // A warning is printed even when the host opens.
  if (!s.usb.warning.empty()) std::fprintf(stderr, "tessel: %s\n", s.usb.warning.c_str());
  if (!s.usb.host) return false;
  s.scanner = std::make_unique<DeviceScanner>(*s.usb.host, kWaitSeconds, kWaitSeconds, true);
  s.scanner->InitTables();
  // Registers this VID:PID as a UVC device in the scanner's tables, after InitTables.
  s.scanner->AddDevice(UVC, 0x2207, 0x0005);
  return true;
}

// Devices that are there but cannot be opened, for the udev advice.
std::vector<std::string> InaccessibleLayers(platform::UsbHost& host,
                                            const std::vector<DeviceDescriptor>& devices) {
  std::vector<std::string> layers;
  for (const auto& d : devices) {
    platform::UsbLocation where;
    std::unique_ptr<platform::UsbDeviceHandle> probe;
    if (platform::UsbLocation::FromLayer(d.layer, where) &&
        host.Open(where, platform::UsbHost::kNoInterface, probe) == platform::UsbStatus::kNoPermission) {
      layers.push_back(d.layer);
    }
  }
  return layers;
}

void PrintAccessAdvice(const std::vector<std::string>& layers) {
  if (layers.empty()) return;
  std::string list;
  for (const auto& l : layers) list += (list.empty() ? "" : ", ") + l;
  // The list is joined with commas, then followed by the udev rule hint.
  std::fprintf(stderr, "\nNot accessible: %s.\n%s", list.c_str(), UdevRuleHint().c_str());
}

void PrintJsonEvent(const char* event, const DeviceDescriptor& d) {
  JsonLine line(event);
  WriteDeviceMembers(line.Writer(), d);
  line.Print();
}

// {"schema": 1, "devices": [...]}, each device written by `member`.
template <class Item, class Write>
void PrintDeviceList(const std::vector<Item>& items, Write member) {
  // Wraps the array in one JSON line, as in {"schema": 1, "devices": [...]}.
  JsonLine line;
  JsonWriter& w = line.Writer();
  w.Key("devices");
  w.StartArray();
  for (const auto& item : items) member(w, item);
  w.EndArray();
  line.Print();
}

int Watch(Session& s, bool json, double timeoutSeconds) {
  DeviceWatcher watcher(*s.usb.host, *s.scanner, kEveryType);
  // Ctrl-C and SIGTERM only set g_stop, so the loop finishes its current pass and returns success.
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  const auto start = std::chrono::steady_clock::now();
  bool first = true;
  std::vector<DeviceDescriptor> arrived, removed;
  while (!g_stop) {
    // Nothing is printed while Poll reports no change, and `first` stays true until the first poll
    // that does. The devices of that poll are shown as "present", not "+".
    if (watcher.Poll(arrived, removed)) {
      // Removals are printed before arrivals, so a device that left and came back between two
      // polls reads "-" then "+".
      for (const auto& d : removed) {
        if (json) PrintJsonEvent("removed", d);
        else std::printf("- %s\n", DeviceLine(d).c_str());
      }
      if (first && !json) {
        std::printf("  %s\n", kDeviceLineHeader);
        if (arrived.empty()) std::printf("No device is attached; waiting for one (Ctrl-C stops).\n");
      }
      for (const auto& d : arrived) {
        if (json) PrintJsonEvent(first ? "present" : "arrived", d);
        else std::printf("%s%s\n", first ? "  " : "+ ", DeviceLine(d).c_str());
      }
      // Access advice covers only this poll's arrivals and is not given in JSON mode.
      if (!json) PrintAccessAdvice(InaccessibleLayers(*s.usb.host, arrived));
      // Flushed after each batch so that a reader on a pipe sees events as they happen.
      std::fflush(stdout);
      first = false;
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    // A timeout of 0 means run until a signal arrives.
    if (timeoutSeconds > 0 && elapsed.count() >= timeoutSeconds) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(kWatchPollMs));
  }
  return kExitOk;
}

int RunDevices(const std::vector<std::string>& input) {
  // A copy, because TakeUsbHostOption is given a modifiable list.
  std::vector<std::string> args = input;
  if (WantsHelp(args)) {
    std::printf(kDevicesUsage, kUsbHostOptionHelp);
    return kExitOk;
  }
  UsbHostOption option;
  std::string problem;
  bool json = false, watch = false;
  double timeout = 0;
  const auto parse = [&] {
    if (!TakeUsbHostOption(args, option, problem)) return false;
    ArgReader r(args, problem);
    std::string text;
    while (r.Next()) {
      bool ok = true;
      if (r.Is("--json")) json = true;
      else if (r.Is("--watch")) watch = true;
      else if (r.Is("--timeout")) ok = (r.Value(text) && ParseSeconds(text, timeout)) ||
                                       r.Refuse("--timeout takes a number of seconds");
      else ok = r.Refuse(r.Arg()[0] == '-' ? UnknownOptionText(r.Arg(), {"--json", "--watch", "--timeout"})
                                           : ExtraArgumentText(r.Arg()));
      if (!ok) return false;
    }
    // ParseSeconds never yields 0, so 0 means --timeout was not given; giving it without --watch
    // is refused.
    return timeout == 0 || watch || r.Refuse("--timeout belongs to --watch");
  };
  if (!parse()) return UsageError("devices", problem);

  Session s;
  if (!StartSession(option, s)) return SessionFailure("devices", s.usb, s.usb.error);
  // Watch always returns success.
  if (watch) return Watch(s, json, timeout);

  const auto devices = ScanDevices(*s.scanner, kEveryType);
  // The replay is compared after the scan, so a mismatch fails the command before anything is
  // printed.
  if (ReplayDiffers("devices", s.usb)) return kExitFailure;
  if (json) {
    PrintDeviceList(devices, [](JsonWriter& w, const DeviceDescriptor& d) {
      w.StartObject();
      WriteDeviceMembers(w, d);
      w.EndObject();
    });
    return kExitOk;
  }
  if (devices.empty()) {
    std::printf("No device is attached.\n");
    return kExitOk;
  }
  std::printf("%s\n", kDeviceLineHeader);
  for (const auto& d : devices) std::printf("%s\n", DeviceLine(d).c_str());
  PrintAccessAdvice(InaccessibleLayers(*s.usb.host, devices));
  return kExitOk;
}

// Taken by value because TakeUsbHostOption receives it as modifiable.
int RunDeviceInfo(std::vector<std::string> args) {
  UsbHostOption option;
  std::string problem, layer;
  bool json = false;
  const auto parse = [&] {
    if (!TakeUsbHostOption(args, option, problem)) return false;
    ArgReader r(args, problem);
    while (r.Next()) {
      bool ok = true;
      if (r.Is("--json")) json = true;
      else ok = r.Operand(layer, "LAYER") && (IsLayer(layer) || r.Refuse(LayerProblem("LAYER", layer)));
      if (!ok) return false;
    }
    return true;
  };
  if (!parse()) return UsageError("device info", problem);

  Session s;
  if (!StartSession(option, s)) return SessionFailure("device info", s.usb, s.usb.error);
  std::vector<DeviceDescriptor> targets;
  std::vector<DeviceDescriptor> others;
  // An empty list means the scan is not limited to one layer.
  const std::vector<std::string> only = layer.empty() ? std::vector<std::string>{} : std::vector{layer};
  for (const auto& d : ScanDevices(*s.scanner, kEveryType, only)) {
    ((d.usbType == Maskrom || d.usbType == Loader) ? targets : others).push_back(d);
  }
  if (targets.empty()) {
    if (ReplayDiffers("device info", s.usb)) return kExitFailure;
    if (!others.empty()) {
      // Only the first non-Rockusb device is named.
      std::printf("The device on %s is in %s mode, not a Rockusb device (Maskrom or Loader).\n",
                  others[0].layer.c_str(), UsbDeviceTypeText(others[0].usbType));
    } else if (!layer.empty()) {
      std::printf("No device is attached on %s.\n", layer.c_str());
    } else {
      std::printf("No device is attached.\n");
    }
    // Exit status 3, as the usage text gives, whichever of the three messages was printed.
    return kExitNoDevice;
  }

  // One Rockusb connection object is shared by every target, which are read one after another.
  CRKUsbComm comm(*s.usb.host, nullptr);
  std::vector<DeviceInfoReport> reports;
  for (const auto& d : targets) reports.push_back(CollectDeviceInfo(*s.usb.host, comm, d));

  if (ReplayDiffers("device info", s.usb)) return kExitFailure;
  bool allRead = true;
  std::vector<std::string> noPermission;
  for (const auto& r : reports) {
    // One unanswered device turns the exit status into a failure. Devices refused for permission
    // are gathered separately for the advice.
    allRead = allRead && r.Answered();
    if (r.access == platform::UsbStatus::kNoPermission) noPermission.push_back(r.device.layer);
  }
  if (json) {
    PrintDeviceList(reports, WriteDeviceInfo);
  } else {
    for (size_t i = 0; i < reports.size(); ++i) {
      if (i) std::printf("\n");
      PrintDeviceInfo(reports[i]);
    }
  }
  // The advice goes to standard error, so it is printed in JSON mode too without mixing into the
  // JSON.
  PrintAccessAdvice(noPermission);
  return allRead ? kExitOk : kExitFailure;
}

int RunDevice(const std::vector<std::string>& input) {
  std::vector<std::string> args = input;
  if (args.empty() || WantsHelp(args)) {
    // With no subcommand this is a usage error; "--help" prints the usage and succeeds.
    if (args.empty()) return UsageError("device", "which device command? (info)");
    std::printf(kDeviceUsage, kUsbHostOptionHelp);
    return kExitOk;
  }
  if (args[0] != "info") return UsageError("device", "unknown device command \"" + args[0] + "\" (info)");
  // "info" is dropped, so RunDeviceInfo sees only its own arguments.
  args.erase(args.begin());
  return RunDeviceInfo(args);
}

// Pairs each command name with its one-line summary and its handler.
const CommandRegistration kDevices{
    {"devices", "list the attached devices by layer (--watch follows them)", RunDevices}};
const CommandRegistration kDevice{
    {"device", "ask a Rockusb device about itself (device info)", RunDevice}};

}  // namespace
}  // namespace tessel::cli
