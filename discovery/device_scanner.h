#pragma once
// DeviceScanner walks the USB tree (buses, root hubs, external hubs, ports),
// recognises the devices the tool can work with, names each by its port chain
// (its layer) and builds the interface path through which the transport or the
// storage functions reach it. It also waits for a device to come back on its
// layer after a reset or a mode switch.
//
// The scanner takes no lock: one caller at a time. The results of Search stay
// valid until the next scan.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "discovery/device_descriptor.h"
#include "discovery/device_tables.h"
#include "discovery/scan_clock.h"
#include "platform/usb_host.h"
#include "support/log_file.h"

namespace tessel {

struct HostControllerEntry {
  std::string path;         // interface path of the bus
  std::string rootHubName;  // "USB#ROOT_HUB20#1", ...
  std::string number;       // the bus number as text: the first part of every layer
  uint32_t fastHost = 0;    // 0 for a USB 1.1 root hub
  int portCount = -1;       // -1 until known
  uint8_t bus = 0;
};

struct HubEntry {
  std::string name;   // interface path of the hub
  std::string layer;  // the layer of the port the hub sits on
  uint32_t fastHost = 0;
  int portCount = -1;  // -1 until known
};

// Pauses of the scanner, in milliseconds. The defaults are the real ones.
struct ScanTiming {
  unsigned hubOpenPauseMs = 1000;    // after each failed attempt to read a hub
  unsigned waitPauseMs = 50;         // between the scans of WaitForDevice
  unsigned otherLayersPauseMs = 20;  // between the two scans of GetOtherLayers
};

class DeviceScanner {
 public:
  // The waits of WaitForDevice and WaitForNewDevice last at most mscWaitSeconds
  // (mass-storage, debug-bridge, portable and camera devices) or
  // rockusbWaitSeconds (Rockusb devices). Without includeUsb11Hosts, buses whose
  // root hub is a USB 1.1 hub are not walked. A null clock is the real clock.
  DeviceScanner(platform::UsbHost& host, int mscWaitSeconds, int rockusbWaitSeconds,
                bool includeUsb11Hosts, ScanClock* clock = nullptr, ScanTiming timing = {});
  ~DeviceScanner();
  DeviceScanner(const DeviceScanner&) = delete;
  DeviceScanner& operator=(const DeviceScanner&) = delete;

  // Clears the five lists and fills them with the built-in entries.
  void InitTables();
  // Adds a pair to the list of type Msc, Adb, Wpd or UVC unless present;
  // other types are ignored.
  void AddDevice(uint32_t type, uint16_t vid, uint16_t pid);
  // Takes the scan log; a previous one is deleted. A null log is refused
  // (false) and the old one kept.
  bool SetLog(std::unique_ptr<LogFile> log);

  // Rescans, classifies, keeps the devices whose type bit is in typeMask and
  // returns their number.
  int Search(uint32_t typeMask);
  // The index-th device of the last Search; false when out of range.
  bool GetDevice(int index, DeviceDescriptor& out) const;

  void GetHostControllers(std::vector<HostControllerEntry>& out) const;
  void GetHubs(std::vector<HubEntry>& out) const;

  // Waits until a device of `type` has been seen on record.layer in 8
  // consecutive scans (and with vid/pid unless both are 0), then fills the
  // record. False when the time is up.
  bool WaitForDevice(DeviceDescriptor& record, uint32_t type, uint16_t vid, uint16_t pid);
  // Waits until exactly one device more than knownLayers is present on the
  // same layer for 10 consecutive scans, then WaitForDevice on that layer.
  bool WaitForNewDevice(const std::vector<std::string>& knownLayers, DeviceDescriptor& record,
                        uint32_t type, uint16_t vid, uint16_t pid);
  // The layers of the present Maskrom, Loader and Msc devices other than
  // ownLayer; true when ownLayer is among the present devices. False also when
  // the bus does not settle within 4 seconds or nothing is present.
  bool GetOtherLayers(std::vector<std::string>& out, const std::string& ownLayer);

  // Rockusb recognition by the table and then the vendor rule; the chip family
  // code goes to deviceType.
  bool IsRockusb(uint16_t vid, uint16_t pid, uint32_t& deviceType) const;

 private:
  struct Found {
    DeviceDescriptor record;  // path not yet set
    platform::UsbLocation where;
    platform::UsbDeviceInfo info;
  };

  void Enumerate();
  void EnumerateHostControllers();
  void EnumerateHub(const platform::UsbLocation& hub, const std::string& prefix, int& portCount,
                    uint32_t fastHost, int depth);
  void EnumerateHubPorts(const platform::UsbLocation& hub, const std::string& prefix,
                         int portCount, uint32_t fastHost, int depth);
  // The type WaitForDevice sees: Rockusb first, then the lists; 0 when unknown.
  uint32_t TypeForWait(const Found& f, uint32_t& deviceType) const;
  bool Classify(Found& f) const;
  int TimeoutFor(uint32_t type, bool waitForDevice) const;
  int64_t ElapsedSeconds(int64_t startMs) const;
  void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));

  platform::UsbHost& host_;
  const int mscWaitSeconds_;
  const int rockusbWaitSeconds_;
  const bool includeUsb11Hosts_;
  ScanClock& clock_;
  const ScanTiming timing_;

  std::vector<DeviceTableEntry> rockusb_, msc_, wpd_, adb_, uvc_;
  std::vector<HostControllerEntry> controllers_;
  std::vector<HubEntry> hubs_, previousHubs_;
  std::vector<Found> found_;
  std::vector<DeviceDescriptor> devices_;
  std::unique_ptr<LogFile> log_;
};

}  // namespace tessel
