/*
 * Walks every bus through its root hub and external hubs, records each configured device that is
 * not a hub with its port-chain layer, then classifies the records against the five identity lists
 * to give typed descriptors with interface paths. Enumerate clears found_, devices_ and hubs_
 * first, so every result reflects only the latest walk. Port counts survive across scans: in
 * controllers_ for root hubs, and through previousHubs_ for external hubs. The waits repeat whole
 * scans on the injected clock and accept a device only after a run of consecutive matching
 * sightings.
 */
#include "discovery/device_scanner.h"

#include <algorithm>
#include <cstdarg>

#include "support/text_util.h"

namespace tessel {

using platform::UsbLocation;
using platform::UsbStatus;

namespace {

// A port chain is at most seven ports long; a deeper chain is a backend fault,
// not a topology to follow.
constexpr int kMaxHubDepth = 7;
// Tries at reading a hub's port count, with hubOpenPauseMs after each failure.
constexpr int kHubOpenAttempts = 3;
// Consecutive scans that must agree before WaitForDevice accepts a device; WaitForNewDevice uses
// the next count.
constexpr int kWaitSightings = 8;
constexpr int kNewDeviceSightings = 10;
constexpr int kOtherLayersSeconds = 4;
// Device types counted by WaitForNewDevice and GetOtherLayers: Maskrom, Loader and Msc.
constexpr uint32_t kNewDeviceMask = Maskrom | Loader | Msc;

// True on the first entry whose vid and pid both match.
bool InList(const std::vector<DeviceTableEntry>& list, uint16_t vid, uint16_t pid) {
  return std::any_of(list.begin(), list.end(),
                     [&](const DeviceTableEntry& e) { return e.vid == vid && e.pid == pid; });
}

// Interfaces of the active configuration in number order; "first child" is
// the first of them, "next sibling" the second.
int ChildInterface(const platform::UsbDeviceInfo& info, size_t position) {
  // Sorting a copy makes the answer independent of the order the backend lists interfaces.
  // Example: interfaces {2,0,1} at position 1 give 1; a position past the end gives -1.
  std::vector<uint8_t> numbers;
  for (const auto& i : info.interfaces) numbers.push_back(i.number);
  std::sort(numbers.begin(), numbers.end());
  return position < numbers.size() ? numbers[position] : -1;
}

}  // namespace

const char* UsbDeviceTypeText(uint32_t usbType) {
  switch (usbType) {
    case Maskrom: return "Maskrom";
    case Loader: return "Loader";
    case Msc: return "Msc";
    case Adb: return "Adb";
    case Wpd: return "Wpd";
    case UVC: return "UVC";
    default: return "Unknown";
  }
}

const char* InterfaceClassOf(uint32_t usbType) {
  switch (usbType) {
    case Maskrom:
    case Loader: return kUsbDeviceInterfaceClass;
    case Msc: return kDiskInterfaceClass;
    case Adb: return kAdbInterfaceClass;
    case Wpd: return kWpdInterfaceClass;
    case UVC: return kVideoInterfaceClass;
    default: return "";
  }
}

// clock_ binds either to the caller's clock, which must outlive the scanner, or to the
// process-wide system clock.
DeviceScanner::DeviceScanner(platform::UsbHost& host, int mscWaitSeconds, int rockusbWaitSeconds,
                             bool includeUsb11Hosts, ScanClock* clock, ScanTiming timing)
    : host_(host),
      mscWaitSeconds_(mscWaitSeconds),
      rockusbWaitSeconds_(rockusbWaitSeconds),
      includeUsb11Hosts_(includeUsb11Hosts),
      clock_(clock ? *clock : ScanClock::System()),
      timing_(timing) {}

DeviceScanner::~DeviceScanner() = default;

void DeviceScanner::InitTables() {
  rockusb_.clear();
  // The family code moves into DeviceTableEntry::value, where IsRockusb reads it.
  for (const auto& f : BuiltinRockusbFamilies()) rockusb_.push_back({f.vid, f.pid, f.deviceType});
  msc_.assign(BuiltinMscDevices().begin(), BuiltinMscDevices().end());
  wpd_.assign(BuiltinWpdDevices().begin(), BuiltinWpdDevices().end());
  adb_.assign(BuiltinAdbDevices().begin(), BuiltinAdbDevices().end());
  uvc_.assign(BuiltinUvcDevices().begin(), BuiltinUvcDevices().end());
}

void DeviceScanner::AddDevice(uint32_t type, uint16_t vid, uint16_t pid) {
  std::vector<DeviceTableEntry>* list = nullptr;
  switch (type) {
    case Msc: list = &msc_; break;
    case Adb: list = &adb_; break;
    case Wpd: list = &wpd_; break;
    case UVC: list = &uvc_; break;
    default: return;
  }
  // A pair already listed is not added again, so repeated configuration leaves one entry.
  if (!InList(*list, vid, pid)) list->push_back({vid, pid, 0});
}

bool DeviceScanner::SetLog(std::unique_ptr<LogFile> log) {
  if (!log) return false;
  log_ = std::move(log);
  return true;
}

void DeviceScanner::Log(const char* format, ...) {
  if (!log_) return;
  va_list args;
  va_start(args, format);
  // The text is formatted once and passed as a "%s" argument, so a '%' inside it is not read as a
  // format directive a second time.
  const std::string text = StringVPrintf(format, args);
  va_end(args);
  log_->Record("%s", text.c_str());
}

bool DeviceScanner::IsRockusb(uint16_t vid, uint16_t pid, uint32_t& deviceType) const {
  // Table entries win over the vendor rule: 0x2207:0x290A yields 0x50 from the table, not 0x290A.
  for (const auto& e : rockusb_) {
    if (e.vid == vid && e.pid == pid) {
      deviceType = e.value;
      return true;
    }
  }
  // Example: 0x2207:0x330A is not in the table and has high byte 0x33, so its family code is
  // 0x330A; 0x2207:0x0006 has high byte 0 and is not Rockusb.
  if (vid == kRockusbRuleVid && (pid & 0xFF00) != 0) {
    deviceType = pid;
    return true;
  }
  return false;
}

// ---- enumeration ----------------------------------------------------------

void DeviceScanner::Enumerate() {
  found_.clear();
  devices_.clear();
  hubs_.clear();
  EnumerateHostControllers();
  // Kept for the next scan, whose EnumerateHubPorts copies port counts from hubs found again with
  // the same name and layer.
  previousHubs_ = hubs_;
}

void DeviceScanner::EnumerateHostControllers() {
  // controllers_ persists across scans and is matched by path, so a bus seen before reuses its
  // entry and its known port count.
  for (const auto& c : host_.Controllers()) {
    const std::string path =
        platform::MakeInterfacePath(UsbLocation{c.bus, {}}, kHostControllerInterfaceClass);
    auto it = std::find_if(controllers_.begin(), controllers_.end(),
                           [&](const HostControllerEntry& e) { return e.path == path; });
    if (it == controllers_.end()) {
      HostControllerEntry entry;
      entry.path = path;
      entry.number = std::to_string(c.bus);
      entry.bus = c.bus;
      controllers_.push_back(entry);
      it = controllers_.end() - 1;
    }
    HostControllerEntry& entry = *it;
    // The root hub name is taken once; when the backend gives none, the bus is skipped for this
    // scan and tried again on the next.
    if (entry.rootHubName.empty()) {
      if (c.rootHubName.empty()) {
        Log("Error:EnumerateHostController-->GetRootHubName failed!");
        continue;
      }
      entry.rootHubName = c.rootHubName;
      // "USB#ROOT_HUB20#1" does not contain "USB#ROOT_HUB#", so fastHost is 1; a name that does
      // contain it is a USB 1.1 root hub and gets 0.
      entry.fastHost = entry.rootHubName.find("USB#ROOT_HUB#") == std::string::npos ? 1 : 0;
    }
    if (!includeUsb11Hosts_ && entry.fastHost == 0) continue;
    // The entry's portCount goes by reference, so a count read here is stored for later scans.
    EnumerateHub(UsbLocation{entry.bus, {}}, entry.number, entry.portCount, entry.fastHost, 0);
  }
}

void DeviceScanner::EnumerateHub(const UsbLocation& hub, const std::string& prefix, int& portCount,
                                 uint32_t fastHost, int depth) {
  // -1 means the count is unknown; a known count skips the hub read.
  if (portCount < 0) {
    for (int attempt = 1; attempt <= kHubOpenAttempts; ++attempt) {
      const int count = host_.HubPortCount(hub);
      if (count >= 0) {
        // Capped at 255 because each port is addressed as a uint8_t.
        portCount = std::min(count, 255);
        break;
      }
      // A negative count carries the error, so its negation is logged.
      Log("Error:EnumerateHub-->HubPortCount failed,err=0x%x", static_cast<unsigned>(-count));
      clock_.SleepMs(timing_.hubOpenPauseMs);
    }
    // All attempts failed: the count stays -1 and this hub's ports are not walked in this scan.
    if (portCount < 0) return;
  }
  EnumerateHubPorts(hub, prefix, portCount, fastHost, depth);
}

void DeviceScanner::EnumerateHubPorts(const UsbLocation& hub, const std::string& prefix,
                                      int portCount, uint32_t fastHost, int depth) {
  for (int p = 1; p <= portCount; ++p) {
    // The layer extends the prefix. Example: bus 1, root port 2, a hub there with a device on port
    // 3 gives "1-2-3".
    const std::string layer = prefix.empty() ? std::to_string(p) : prefix + "-" + std::to_string(p);

    platform::UsbPortInfo port;
    const UsbStatus status = host_.QueryPort(hub, static_cast<uint8_t>(p), port);
    if (status != UsbStatus::kOk) {
      Log("Error:EnumerateHubPorts-->QueryPort failed,err=0x%x", static_cast<unsigned>(status));
      continue;
    }
    // Empty ports and unconfigured devices (active configuration 0) are not recorded.
    if (!port.connected || port.device.activeConfiguration == 0) continue;

    const UsbLocation where = hub.Child(static_cast<uint8_t>(p));
    if (port.device.IsHub()) {
      // Root-hub ports are depth 0; a hub that would sit below depth 7 is skipped together with
      // everything behind it.
      if (depth + 1 > kMaxHubDepth) continue;
      HubEntry entry;
      entry.name = platform::MakeInterfacePath(where, kHubInterfaceClass);
      entry.layer = layer;
      entry.fastHost = fastHost;
      // A hub found again with the same name and layer reuses its port count and is not read
      // again.
      for (const auto& old : previousHubs_) {
        if (old.name == entry.name && old.layer == entry.layer) entry.portCount = old.portCount;
      }
      hubs_.push_back(entry);
      const size_t index = hubs_.size() - 1;
      int count = entry.portCount;
      EnumerateHub(where, entry.layer, count, fastHost, depth + 1);
      hubs_[index].portCount = count;  // the recursion may have grown hubs_
      continue;
    }

    Found f;
    f.where = where;
    f.info = port.device;
    f.record.vid = port.device.vid;
    f.record.pid = port.device.pid;
    f.record.bcdUsb = port.device.bcdUsb;
    // iSerialNumber goes here, as DeviceDescriptor describes; Classify zeroes it for Msc.
    f.record.driveLetter = port.device.iSerialNumber;
    f.record.layer = layer;
    f.record.fastHost = fastHost;
    found_.push_back(std::move(f));
  }
}

// ---- classification ---------------------------------------------------------

bool DeviceScanner::Classify(Found& f) const {
  DeviceDescriptor& r = f.record;
  // Sets the path to the device itself (devInst 0) or, for a composite device, to the interface at
  // childPosition.
  auto place = [&](uint32_t type, size_t childPosition) {
    int iface = -1;
    if (f.info.IsComposite()) iface = ChildInterface(f.info, childPosition);
    // Example: a composite Adb device with interfaces 0 and 1 takes position 1, so iface is 1 and
    // devInst is 2.
    r.devInst = iface < 0 ? 0 : static_cast<uint32_t>(iface) + 1;
    r.path = platform::MakeInterfacePath(f.where, iface, InterfaceClassOf(type));
    r.usbType = type;
    r.deviceType = 0;
  };
  uint32_t deviceType = 0;
  // The lists are checked in this order and the first match decides, so a pair on two lists takes
  // the earlier type, and Rockusb comes last.
  if (InList(msc_, r.vid, r.pid)) {
    place(Msc, 0);
    r.driveLetter = 0;
  } else if (InList(wpd_, r.vid, r.pid)) {
    place(Wpd, 0);
  } else if (InList(adb_, r.vid, r.pid)) {
    place(Adb, 1);
  } else if (InList(uvc_, r.vid, r.pid)) {
    place(UVC, 0);
  } else if (IsRockusb(r.vid, r.pid, deviceType)) {
    r.devInst = 0;
    r.path = platform::MakeInterfacePath(f.where, kUsbDeviceInterfaceClass);
    // bcdUsb 0x0201 gives Loader and 0x0200 gives Maskrom.
    r.usbType = (r.bcdUsb & 1) ? Loader : Maskrom;
    r.deviceType = deviceType;
  } else {
    return false;
  }
  return true;
}

int DeviceScanner::Search(uint32_t typeMask) {
  Enumerate();
  for (auto& f : found_) {
    // Records that fit no list are dropped, as are types outside typeMask.
    if (Classify(f) && (f.record.usbType & typeMask) != 0) devices_.push_back(f.record);
  }
  return static_cast<int>(devices_.size());
}

bool DeviceScanner::GetDevice(int index, DeviceDescriptor& out) const {
  // Only the devices kept by the last Search are indexed.
  if (index < 0 || index >= static_cast<int>(devices_.size())) return false;
  out = devices_[index];
  return true;
}

void DeviceScanner::GetHostControllers(std::vector<HostControllerEntry>& out) const {
  out = controllers_;
}

void DeviceScanner::GetHubs(std::vector<HubEntry>& out) const { out = hubs_; }

// ---- waits ------------------------------------------------------------------

uint32_t DeviceScanner::TypeForWait(const Found& f, uint32_t& deviceType) const {
  deviceType = 0;
  const uint16_t vid = f.record.vid, pid = f.record.pid;
  // Rockusb is checked first here, unlike Classify, so a listed pair that also fits the vendor
  // rule counts as Loader or Maskrom while waiting.
  if (IsRockusb(vid, pid, deviceType)) return (f.record.bcdUsb & 1) ? Loader : Maskrom;
  if (InList(msc_, vid, pid)) return Msc;
  if (InList(adb_, vid, pid)) return Adb;
  if (InList(wpd_, vid, pid)) return Wpd;
  if (InList(uvc_, vid, pid)) return UVC;
  return 0;
}

int DeviceScanner::TimeoutFor(uint32_t type, bool waitForDevice) const {
  // WaitForDevice gives Wpd and UVC the mass-storage wait; WaitForNewDevice gives them the Rockusb
  // wait.
  const bool slowKinds = waitForDevice ? (type == Msc || type == Adb || type == Wpd || type == UVC)
                                       : (type == Msc || type == Adb);
  return slowKinds ? mscWaitSeconds_ : rockusbWaitSeconds_;
}

int64_t DeviceScanner::ElapsedSeconds(int64_t startMs) const {
  // Whole seconds, truncated: 5999 ms counts as 5.
  return (clock_.NowMs() - startMs) / 1000;
}

bool DeviceScanner::WaitForDevice(DeviceDescriptor& record, uint32_t type, uint16_t vid,
                                  uint16_t pid) {
  const int timeout = TimeoutFor(type, true);
  const int64_t start = clock_.NowMs();
  int sightings = 0;
  // With timeout 5 the loop continues through 5999 ms and ends at 6000 ms, so it lasts up to just
  // under timeout + 1 seconds.
  while (ElapsedSeconds(start) <= timeout) {
    Enumerate();
    const Found* match = nullptr;
    for (const auto& f : found_) {
      // Only the first device on the layer that passes the vid/pid filter counts; others there are
      // ignored.
      if (f.record.layer != record.layer) continue;
      if ((vid != 0 || pid != 0) && (f.record.vid != vid || f.record.pid != pid)) continue;
      match = &f;
      break;
    }
    uint32_t deviceType = 0;
    // Any scan without a match of the right type resets the run, so the 8 sightings must be
    // consecutive.
    if (match && TypeForWait(*match, deviceType) == type) ++sightings;
    else sightings = 0;
    if (sightings >= kWaitSightings) {
      record.vid = match->record.vid;
      record.pid = match->record.pid;
      record.devInst = 0;
      // The new path names the whole device with no interface, matching devInst 0.
      record.path = platform::MakeInterfacePath(match->where, InterfaceClassOf(type));
      record.usbType = type;
      record.bcdUsb = match->record.bcdUsb;
      record.fastHost = match->record.fastHost;
      record.driveLetter = type == Msc ? 0 : match->record.driveLetter;
      record.drivePath.clear();  // a drive found before the device left is gone with it
      record.deviceType = deviceType;
      return true;
    }
    clock_.SleepMs(timing_.waitPauseMs);
  }
  return false;
}

bool DeviceScanner::WaitForNewDevice(const std::vector<std::string>& knownLayers,
                                     DeviceDescriptor& record, uint32_t type, uint16_t vid,
                                     uint16_t pid) {
  const int timeout = TimeoutFor(type, false);
  const int64_t start = clock_.NowMs();
  // record.layer holds the candidate newcomer while sightings accumulate.
  record.layer.clear();
  int sightings = 0;
  while (ElapsedSeconds(start) <= timeout) {
    const int count = Search(kNewDeviceMask);
    const DeviceDescriptor* newcomer = nullptr;
    int newcomers = 0;
    // Only a scan with exactly one device more than knownLayers can yield a candidate; any other
    // count resets the run.
    if (count == static_cast<int>(knownLayers.size()) + 1) {
      for (const auto& d : devices_) {
        if (std::find(knownLayers.begin(), knownLayers.end(), d.layer) != knownLayers.end()) continue;
        newcomer = &d;
        ++newcomers;
      }
    }
    // The newcomer must stay on the same layer; one on a different layer resets the run.
    if (newcomers == 1 && (record.layer.empty() || record.layer == newcomer->layer)) {
      record.layer = newcomer->layer;
      ++sightings;
    } else {
      record.layer.clear();
      sightings = 0;
    }
    // WaitForDevice starts its own timeout, so the two waits together can last up to both limits.
    if (sightings >= kNewDeviceSightings) return WaitForDevice(record, type, vid, pid);
  }
  return false;
}

bool DeviceScanner::GetOtherLayers(std::vector<std::string>& out, const std::string& ownLayer) {
  const int64_t start = clock_.NowMs();
  int first = 0, second = 0;
  // Pairs of scans 20 ms apart repeat until both find the same number of devices, for at most 4
  // seconds.
  while (ElapsedSeconds(start) < kOtherLayersSeconds) {
    first = Search(kNewDeviceMask);
    clock_.SleepMs(timing_.otherLayersPauseMs);
    second = Search(kNewDeviceMask);
    if (first == second) break;
  }
  if (first != second || first == 0) return false;
  out.clear();
  bool ownPresent = false;
  // devices_ now holds the second scan of the last pair.
  for (const auto& d : devices_) {
    if (d.layer == ownLayer) ownPresent = true;
    else out.push_back(d.layer);
  }
  return ownPresent;
}

}  // namespace tessel
