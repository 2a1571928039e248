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
#include "cli/usb_host_option.h"
#include "discovery/device_scanner.h"
#include "discovery/device_watcher.h"
#include "rockusb/rk_usb_comm.h"

namespace tessel::cli {

namespace {

constexpr uint32_t kEveryType = Maskrom | Loader | Msc | Adb | Wpd | UVC;
constexpr int kWaitSeconds = 20;
constexpr unsigned kWatchPollMs = 200;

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

std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop = true; }

bool Flag(std::vector<std::string>& args, const char* name) {
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (*it == name) {
      args.erase(it);
      return true;
    }
  }
  return false;
}

int Usage(const char* usage, const std::string& problem) {
  if (!problem.empty()) std::fprintf(stderr, "tessel: %s\n\n", problem.c_str());
  std::fprintf(stderr, usage, kUsbHostOptionHelp);
  return kExitUsage;
}

// Opens the host the arguments name and makes a scanner for it; prints why not.
struct Session {
  UsbHostSession usb;
  std::unique_ptr<DeviceScanner> scanner;
};

bool StartSession(const UsbHostOption& option, Session& s) {
  s.usb = OpenUsbHost(option);
  if (!s.usb.warning.empty()) std::fprintf(stderr, "tessel: %s\n", s.usb.warning.c_str());
  if (!s.usb.host) return false;
  s.scanner = std::make_unique<DeviceScanner>(*s.usb.host, kWaitSeconds, kWaitSeconds, true);
  s.scanner->InitTables();
  s.scanner->AddDevice(UVC, 0x2207, 0x0005);
  return true;
}

std::vector<DeviceDescriptor> Scan(DeviceScanner& scanner, uint32_t mask) {
  std::vector<DeviceDescriptor> out;
  const int n = scanner.Search(mask);
  DeviceDescriptor d;
  for (int i = 0; i < n && scanner.GetDevice(i, d); ++i) out.push_back(d);
  return out;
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
  std::fprintf(stderr, "\nNot accessible: %s.\n%s", list.c_str(), UdevRuleHint().c_str());
}

void PrintJsonEvent(const char* event, const DeviceDescriptor& d) {
  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  w.StartObject();
  w.Key("event");
  w.String(event);
  WriteDeviceMembers(w, d);
  w.EndObject();
  std::printf("%s\n", buffer.GetString());
}

int Watch(Session& s, bool json, double timeoutSeconds) {
  DeviceWatcher watcher(*s.usb.host, *s.scanner, kEveryType);
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  const auto start = std::chrono::steady_clock::now();
  bool first = true;
  std::vector<DeviceDescriptor> arrived, removed;
  while (!g_stop) {
    if (watcher.Poll(arrived, removed)) {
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
      if (!json) PrintAccessAdvice(InaccessibleLayers(*s.usb.host, arrived));
      std::fflush(stdout);
      first = false;
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (timeoutSeconds > 0 && elapsed.count() >= timeoutSeconds) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(kWatchPollMs));
  }
  return kExitOk;
}

int RunDevices(const std::vector<std::string>& input) {
  std::vector<std::string> args = input;
  if (WantsHelp(args)) {
    std::printf(kDevicesUsage, kUsbHostOptionHelp);
    return kExitOk;
  }
  UsbHostOption option;
  std::string problem;
  if (!TakeUsbHostOption(args, option, problem)) return Usage(kDevicesUsage, problem);
  const bool json = Flag(args, "--json");
  const bool watch = Flag(args, "--watch");
  double timeout = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--timeout") continue;
    char* end = nullptr;
    if (i + 1 < args.size()) timeout = std::strtod(args[i + 1].c_str(), &end);
    if (!end || *end || timeout <= 0) return Usage(kDevicesUsage, "--timeout needs a number of seconds");
    args.erase(args.begin() + i, args.begin() + i + 2);
    break;
  }
  if (!args.empty()) return Usage(kDevicesUsage, "unexpected argument '" + args[0] + "'");
  if (timeout > 0 && !watch) return Usage(kDevicesUsage, "--timeout belongs to --watch");

  Session s;
  if (!StartSession(option, s)) {
    std::fprintf(stderr, "tessel: %s\n", s.usb.error.c_str());
    if (json) std::printf("[]\n");
    else std::printf("No device is attached.\n");
    return kExitFailure;
  }
  if (watch) return Watch(s, json, timeout);

  const auto devices = Scan(*s.scanner, kEveryType);
  if (json) {
    rapidjson::StringBuffer buffer;
    JsonWriter w(buffer);
    w.StartArray();
    for (const auto& d : devices) {
      w.StartObject();
      WriteDeviceMembers(w, d);
      w.EndObject();
    }
    w.EndArray();
    std::printf("%s\n", buffer.GetString());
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

int RunDeviceInfo(std::vector<std::string> args) {
  UsbHostOption option;
  std::string problem;
  if (!TakeUsbHostOption(args, option, problem)) return Usage(kDeviceUsage, problem);
  const bool json = Flag(args, "--json");
  std::string layer;
  if (!args.empty()) {
    platform::UsbLocation where;
    if (args[0].empty() || args[0][0] == '-' || !platform::UsbLocation::FromLayer(args[0], where) ||
        where.ports.empty()) {
      return Usage(kDeviceUsage, "'" + args[0] + "' is not a layer (such as 1-2 or 1-2-3)");
    }
    layer = args[0];
    args.erase(args.begin());
  }
  if (!args.empty()) return Usage(kDeviceUsage, "unexpected argument '" + args[0] + "'");

  Session s;
  if (!StartSession(option, s)) {
    std::fprintf(stderr, "tessel: %s\n", s.usb.error.c_str());
    std::printf("No device is attached.\n");
    return kExitNoDevice;
  }
  std::vector<DeviceDescriptor> targets;
  std::vector<DeviceDescriptor> others;
  for (const auto& d : Scan(*s.scanner, kEveryType)) {
    if (!layer.empty() && d.layer != layer) continue;
    ((d.usbType == Maskrom || d.usbType == Loader) ? targets : others).push_back(d);
  }
  if (targets.empty()) {
    if (!others.empty()) {
      std::printf("The device on %s is in %s mode, not a Rockusb device (Maskrom or Loader).\n",
                  others[0].layer.c_str(), UsbDeviceTypeText(others[0].usbType));
    } else if (!layer.empty()) {
      std::printf("No device is attached on %s.\n", layer.c_str());
    } else {
      std::printf("No device is attached.\n");
    }
    return kExitNoDevice;
  }

  CRKUsbComm comm(*s.usb.host, nullptr);
  std::vector<DeviceInfoReport> reports;
  for (const auto& d : targets) reports.push_back(CollectDeviceInfo(*s.usb.host, comm, d));

  bool allRead = true;
  std::vector<std::string> noPermission;
  for (const auto& r : reports) {
    allRead = allRead && r.Reachable();
    if (r.access == platform::UsbStatus::kNoPermission) noPermission.push_back(r.device.layer);
  }
  if (json) {
    rapidjson::StringBuffer buffer;
    JsonWriter w(buffer);
    w.StartArray();
    for (const auto& r : reports) WriteDeviceInfo(w, r);
    w.EndArray();
    std::printf("%s\n", buffer.GetString());
  } else {
    for (size_t i = 0; i < reports.size(); ++i) {
      if (i) std::printf("\n");
      PrintDeviceInfo(reports[i]);
    }
  }
  PrintAccessAdvice(noPermission);
  return allRead ? kExitOk : kExitFailure;
}

int RunDevice(const std::vector<std::string>& input) {
  std::vector<std::string> args = input;
  if (args.empty() || WantsHelp(args)) {
    if (args.empty()) return Usage(kDeviceUsage, "");
    std::printf(kDeviceUsage, kUsbHostOptionHelp);
    return kExitOk;
  }
  if (args[0] != "info") return Usage(kDeviceUsage, "unknown device command '" + args[0] + "'");
  args.erase(args.begin());
  return RunDeviceInfo(args);
}

const CommandRegistration kDevices{
    {"devices", "list the attached devices by layer (--watch follows them)", RunDevices}};
const CommandRegistration kDevice{
    {"device", "ask a Rockusb device about itself (device info)", RunDevice}};

}  // namespace
}  // namespace tessel::cli
