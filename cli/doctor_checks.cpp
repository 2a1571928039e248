/*
 * Runs the checks of the doctor report. Each check reads the shared DoctorContext and returns one
 * or more CheckLine entries, each with a state, what was found and, when not ok, a command that
 * would fix it. DoctorChecks lists the checks in report order, and a caller runs each one on the
 * same context. System files are read below c.root, so the checks can look at a tree other than
 * the running system. The device check opens each scanned device through c.host, and the service
 * check sends a single query to the firmware service.
 */
#include "cli/doctor_checks.h"

#include <cinttypes>

#include "app/app_config.h"
#include "app/fw_service_client.h"
#include "cli/device_info.h"
#include "cli/job_setup.h"
#include "discovery/device_scanner.h"
#include "platform/linux_device_api.h"
#include "platform/system_probe.h"
#include "support/path_util.h"
#include "support/spawn.h"
#include "support/text_util.h"

namespace tessel::cli {

namespace {

// The rule's file name, used by FindUdevRule and in every message; the source-tree hint in
// UdevRule spells the same name out by hand, so a rename must change both.
constexpr char kRuleName[] = "70-tessel.rules";
// Appended to several fixes: it makes udev reread its rules and replay device events, so devices
// already plugged in get the new rule.
constexpr char kReload[] = "sudo udevadm control --reload-rules && sudo udevadm trigger";
constexpr uint64_t kMiB = 1024 * 1024;
// A package of this family is rarely above a few GiB; below this the next download may not fit.
constexpr uint64_t kWarnFreeBytes = 4096 * kMiB;
// Free space below 512 MiB fails the download check, and below kWarnFreeBytes (4 GiB) it warns;
// for example 1 GiB free gives a warning.
constexpr uint64_t kFailFreeBytes = 512 * kMiB;

// Builds a line with an empty fix by default, as ok lines carry none; the layer is left empty, and
// DeviceAccess fills it afterwards.
CheckLine Line(const char* key, const char* title, CheckState state, std::string detail, std::string fix = {}) {
  return CheckLine{key, title, state, std::move(detail), std::move(fix), {}};
}

std::string RuleFolders(const std::string& root) {
  std::string list;
  // Prefixes each folder udev reads with root and joins them with ", "; the separator is only
  // added once the list holds something, and no folders give an empty string.
  for (const auto& f : platform::UdevRuleFolders()) list += (list.empty() ? "" : ", ") + root + f;
  return list;
}

// The rule an install of this program ships (below its prefix), when udev does not read it there.
std::string ShippedRule(const AppPaths& paths) {
  // programFolder is joined without a separator, so it must end with one; "/usr/local/bin/" gives
  // "/usr/local/bin/../lib/udev/rules.d/70-tessel.rules". Returns empty unless that path is a
  // regular file.
  const std::string shipped = paths.programFolder + "../lib/udev/rules.d/" + kRuleName;
  return PathKind(shipped) == kPathFile ? shipped : std::string();
}

std::vector<CheckLine> UdevRule(const DoctorContext& c) {
  const char* key = "udev_rule";
  const char* title = "udev rule";
  // An empty result means the rule is in none of the folders udev reads; the fix then names the
  // shipped copy, or the source tree when no shipped copy exists.
  const std::string found = platform::FindUdevRule(c.root, kRuleName);
  if (found.empty()) {
    const std::string shipped = ShippedRule(c.paths);
    const std::string copy = shipped.empty()
                                 ? "install the tessel package (or sudo make install), or from the source tree: sudo cp "
                                   "resources/udev/70-tessel.rules /etc/udev/rules.d/"
                                 : "sudo cp " + shipped + " /etc/udev/rules.d/";
    return {Line(key, title, CheckState::kFail,
                 std::string(kRuleName) + " is not installed where udev reads it (" + RuleFolders(c.root) + ")",
                 copy + " && " + kReload + "; then plug the device in again")};
  }
  std::string text;
  ReadWholeFile(found, text);
  // A plain substring test, not a parse: the file passes when the quoted vendor "2207" and the
  // word uaccess appear anywhere in it.
  if (text.find("\"2207\"") == std::string::npos || text.find("uaccess") == std::string::npos) {
    return {Line(key, title, CheckState::kFail, found + " does not give the seat's user the devices of vendor 2207",
                 "replace it with the rule this program ships, then: " + std::string(kReload))};
  }
  return {Line(key, title, CheckState::kOk, "installed: " + found)};
}

// An ok line has no fix, so the reload command goes into the detail, ready for someone who
// installs the rule by hand.
std::vector<CheckLine> UdevDaemon(const DoctorContext& c) {
  if (platform::UdevRunning(c.root)) {
    return {Line("udev_loaded", "udev", CheckState::kOk,
                 "udev runs and reads its rules; after installing the rule by hand: " + std::string(kReload))};
  }
  return {Line("udev_loaded", "udev", CheckState::kWarn,
               "udev does not run here (a container?), so no rule gives access to new devices",
               "run tessel on the machine the devices are plugged into, or start systemd-udevd")};
}

std::vector<CheckLine> SeatAccess(const DoctorContext& c) {
  const char* key = "user_access";
  const char* title = "user access";
  const uint32_t uid = platform::CurrentUser();
  // Root opens every device, so the seat and group tests below are skipped.
  if (uid == 0) return {Line(key, title, CheckState::kOk, "running as root: every device opens (tessel never needs root)")};
  const long active = platform::ActiveSeatUser(c.root);
  // A negative value means no active seat user was found; it is tested before the cast so that -1
  // can never equal a large uid.
  if (active >= 0 && static_cast<uint32_t>(active) == uid)
    return {Line(key, title, CheckState::kOk, "you are the active user at seat0: the rule's uaccess tag gives you the devices")};
  // Group membership is still only a warning, because the shipped rule grants access through
  // uaccess and not through a group.
  if (platform::InGroup("plugdev"))
    return {Line(key, title, CheckState::kWarn,
                 "you are not the active user at a seat (an SSH or service login?); you are in the group plugdev, "
                 "which the shipped rule does not use",
                 "add GROUP=\"plugdev\", MODE=\"0660\" to the rule's vendor lines in a copy in /etc/udev/rules.d, "
                 "then: " + std::string(kReload))};
  return {Line(key, title, CheckState::kWarn,
               "you are not the active user at a seat (an SSH or service login?): the rule's uaccess tag does not reach you",
               "log in at the machine's seat, or give a group access: GROUP=\"plugdev\", MODE=\"0660\" in a copy of "
               "the rule in /etc/udev/rules.d and sudo usermod -aG plugdev $USER (log in again)")};
}

std::vector<DeviceDescriptor> ServedDevices(platform::UsbHost& host) {
  // Builds its own scanner, fills the standard tables, then adds one extra UVC entry for vendor
  // 0x2207 before scanning every served device type.
  DeviceScanner scanner(host, 20, 20, true);
  scanner.InitTables();
  scanner.AddDevice(UVC, 0x2207, 0x0005);
  return ScanDevices(scanner, Maskrom | Loader | Msc | Adb | Wpd | UVC);
}

// Each attached device of the served vendors: can it be opened, and if not, why.
std::vector<CheckLine> DeviceAccess(const DoctorContext& c) {
  const char* key = "device_access";
  const char* title = "device access";
  // A null host ends the check with one failing line that carries the error recorded when USB was
  // set up.
  if (!c.host) {
    return {Line(key, title, CheckState::kFail, "USB is not available: " + c.usbError,
                 "run tessel where the USB devices are (not in a container without /dev/bus/usb), "
                 "or try the emulator: tessel doctor --emulate SCENE.json")};
  }
  const auto devices = ServedDevices(*c.host);
  // An empty scan gives a single warning and not a failure, since the setup may still be right.
  if (devices.empty()) {
    return {Line(key, title, CheckState::kWarn, "no device of the vendors 2207 or 071B is attached",
                 "connect a device (Loader or Maskrom mode) and run tessel doctor again")};
  }
  std::vector<CheckLine> lines;
  // One line per device, each carrying the device's layer so the report can tie it to that device.
  for (const auto& d : devices) {
    CheckLine line = Line(key, title, CheckState::kOk, DeviceLine(d));
    line.layer = d.layer;
    platform::UsbLocation where;
    std::unique_ptr<platform::UsbDeviceHandle> handle;
    // Starts as kNotFound, so a layer that does not parse into a USB location is reported as
    // "cannot be opened" with that status's text.
    platform::UsbStatus status = platform::UsbStatus::kNotFound;
    if (platform::UsbLocation::FromLayer(d.layer, where)) {
      // The first open claims no interface and so tests permission; the handle is dropped before
      // the next open so that open finds the device free.
      status = c.host->Open(where, platform::UsbHost::kNoInterface, handle);
      handle.reset();
      // A Rockusb device's interface must be free for tessel to claim it.
      if (status == platform::UsbStatus::kOk && (d.usbType & (Maskrom | Loader))) status = c.host->Open(where, platform::UsbHost::kFirstBulkInterface, handle);
      handle.reset();
    }
    if (status == platform::UsbStatus::kNoPermission) {
      line.state = CheckState::kFail;
      line.detail += ": no permission to open it";
      line.fix = "install the udev rule (see above), " + std::string(kReload) + ", and plug the device in again";
    } else if (status == platform::UsbStatus::kBusy) {
      line.state = CheckState::kFail;
      line.detail += ": claimed by another driver or program";
      line.fix = "close the other program that works on it (another tessel or TesselUpgrade), or unplug it and plug it in again";
    } else if (status != platform::UsbStatus::kOk) {
      line.state = CheckState::kFail;
      line.detail += std::string(": cannot be opened (") + platform::UsbStatusText(status) + ")";
      line.fix = "plug the device in again; if it stays, try another port or cable";
    } else if (!c.emulated && platform::UsbPowerControl(c.root, where) == "auto") {
      line.state = CheckState::kWarn;
      line.detail += ": opens, but USB autosuspend is on (it may sleep between two steps)";
      line.fix = "the udev rule turns it off: " + std::string(kReload) + "; or: echo on | sudo tee /sys/bus/usb/devices/" +
                 platform::SysfsDeviceName(where) + "/power/control";
    } else {
      line.detail += c.emulated ? ": opens (emulated)" : ": opens";
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// A missing tool is only a warning, because each tool is needed only for the options named in
// neededFor.
CheckLine ToolLine(const char* key, const char* title, const std::string& program, const std::string& folder,
                   const char* neededFor, const char* package) {
  const std::string found = FindOnPath(program, folder);
  if (!found.empty()) return Line(key, title, CheckState::kOk, found);
  return Line(key, title, CheckState::kWarn, program + " is missing; it is needed " + neededFor,
              std::string("sudo apt install ") + package);
}

std::vector<CheckLine> Tools(const DoctorContext& c) {
  // adb may also sit beside the programs.
  const std::string besides = c.paths.programFolder;
  // Each tool gets its own folder string for FindOnPath: /usr/sbin:/sbin for mkfs.vfat, none for
  // mtools (found through its mcopy program), and the program's own folder for adb.
  return {ToolLine("mkfs_vfat", "mkfs.vfat", "mkfs.vfat", "/usr/sbin:/sbin", "to format a device's user disk (--user-data)",
                   "dosfstools"),
          ToolLine("mtools", "mtools", "mcopy", "", "to copy files onto a device's user disk (--user-data, --demo)", "mtools"),
          ToolLine("adb", "adb", "adb", besides, "for devices in debug-bridge mode (--adb)", "adb")};
}

std::vector<CheckLine> Configuration(const DoctorContext& c) {
  const std::string& file = c.paths.configFile;
  // Without the file, only one failing line is returned; the language check is skipped because
  // there is nothing to read.
  if (PathKind(file) != kPathFile) {
    return {Line("config", "config.ini", CheckState::kFail, "no config.ini at " + file,
                 "reinstall the program (it ships share/tessel/config.ini), or copy one to " + file)};
  }
  AppConfig config(c.paths);
  // The settings are read even when loading fails, so the language line below still appears after
  // a failing config line.
  const bool read = config.LoadConfig(nullptr);
  std::vector<CheckLine> lines;
  if (!read) {
    lines.push_back(Line("config", "config.ini", CheckState::kFail,
                         file + " cannot be read (UTF-16LE with [Language] and [System])",
                         "put back the shipped one, or fix it: iconv -f UTF-16LE -t UTF-8 " + file));
  } else {
    lines.push_back(Line("config", "config.ini", CheckState::kOk, file));
  }
  const AppSettings& s = config.Settings();
  std::string names, missing;
  // Sorts each named file into the found list or the missing list by whether languageFolder plus
  // the name is a regular file; the folder must end with a separator.
  for (const auto& lang : s.languages) {
    const bool there = PathKind(s.languageFolder + lang.file) == kPathFile;
    (there ? names : missing) += ((there ? names : missing).empty() ? "" : ", ") + lang.file;
  }
  // Fails when the config names no file, or when any file is missing. With two files named and one
  // absent, only the absent one is listed.
  if (s.languages.empty() || !missing.empty()) {
    lines.push_back(Line("languages", "language files", CheckState::kFail,
                         s.languages.empty() ? "config.ini names no language file"
                                             : "missing in " + s.languageFolder + ": " + missing,
                         "reinstall the program (it ships share/tessel/Language/), or fix LangPath in " + file));
  } else {
    lines.push_back(Line("languages", "language files", CheckState::kOk, names + " in " + s.languageFolder));
  }
  return lines;
}

std::vector<CheckLine> Service(const DoctorContext& c) {
  const char* key = "firmware_service";
  const char* title = "firmware service";
  // No URL is a warning, not a failure: flashing from a local package works without the service.
  if (c.serviceUrl.empty()) {
    return {Line(key, title, CheckState::kWarn, "no firmware service is set (tessel update and the window need one)",
                 "set FW_SERVICE_URL (and for a private authority FW_SERVICE_CAINFO) in " + c.configSource +
                     ", or give --service URL [--cainfo FILE]")};
  }
  FwServiceClient client(FwServiceSettings{c.serviceUrl, c.serviceCaInfo}, nullptr);
  // The serial number is one no device has: a refusal proves the service as well as a package would.
  const ServiceReply reply = client.Query("TESSEL-DOCTOR");
  // Codes 0 and -3 both count as an answer; 1, -1 and -2 mean some server replied but not as the
  // version query; any other code is a failure to reach it.
  const bool answered = reply.code == 0 || reply.code == -3;
  // An HTTP error status or a reply that is not the service's JSON: the server is there, but it is
  // not the version query.
  const bool reachedOther = reply.code == 1 || reply.code == -1 || reply.code == -2;
  // rfind with position 0 is a prefix test; over https, getting any reply means the certificate
  // was accepted, so the note is added.
  const std::string trusted = c.serviceUrl.rfind("https:", 0) == 0 ? " (certificate trusted)" : "";
  if (answered) return {Line(key, title, CheckState::kOk, c.serviceUrl + " answers" + trusted)};
  if (reachedOther) {
    return {Line(key, title, CheckState::kFail, c.serviceUrl + " is reached" + trusted + " but " + reply.detail,
                 "check that the URL is the service's whole version query (.../version.do)")};
  }
  // The reply detail is searched for "certificate" or "SSL" to choose between the CA hint and the
  // network hint.
  const bool certificate = reply.detail.find("certificate") != std::string::npos ||
                           reply.detail.find("SSL") != std::string::npos;
  return {Line(key, title, CheckState::kFail, c.serviceUrl + ": " + reply.detail,
               certificate ? "trust the service's authority: FW_SERVICE_CAINFO=CA.pem in " + c.configSource +
                                 " or --cainfo CA.pem"
                           : "check the URL, the network and the proxy (https_proxy, no_proxy)")};
}

std::vector<CheckLine> DownloadSpace(const DoctorContext& c) {
  const char* key = "download_space";
  const char* title = "download space";
  const std::string& folder = c.paths.downloadFolder;
  uint64_t free = 0;
  // When the free space cannot be read, the check fails, since the download folder is likely
  // unusable.
  if (!platform::FreeBytes(folder, free))
    return {Line(key, title, CheckState::kFail, "cannot tell the free space of " + folder,
                 "set XDG_DATA_HOME to a folder you may write to")};
  // Free bytes are divided by 1 GiB: 3221225472 bytes prints as "3.0 GiB", which is under 4096 MiB
  // and so warns.
  const std::string text = StringPrintf("%.1f GiB free for %s", static_cast<double>(free) / (1024.0 * kMiB), folder.c_str());
  if (free < kFailFreeBytes)
    return {Line(key, title, CheckState::kFail, text, "free space there, or point XDG_DATA_HOME elsewhere")};
  if (free < kWarnFreeBytes)
    return {Line(key, title, CheckState::kWarn, text + "; a large package may not fit",
                 "free space there, or point XDG_DATA_HOME elsewhere")};
  return {Line(key, title, CheckState::kOk, text)};
}

}  // namespace

// Built once on first call. Each key matches the key its lines carry, except the tools and config
// checks, whose lines use their own keys (mkfs_vfat, mtools, adb, languages).
const std::vector<DoctorCheck>& DoctorChecks() {
  static const std::vector<DoctorCheck> checks = {
      {"udev_rule", "udev rule", UdevRule},
      {"udev_loaded", "udev", UdevDaemon},
      {"user_access", "user access", SeatAccess},
      {"device_access", "device access", DeviceAccess},
      {"tools", "tools", Tools},
      {"config", "config.ini and languages", Configuration},
      {"firmware_service", "firmware service", Service},
      {"download_space", "download space", DownloadSpace},
  };
  return checks;
}

const char* CheckStateWord(CheckState state) {
  switch (state) {
    case CheckState::kOk: return "ok";
    case CheckState::kWarn: return "warn";
    case CheckState::kFail: return "fail";
  }
  // Reached only for a value outside the enum, which is reported as a failure.
  return "fail";
}

}  // namespace tessel::cli
