#pragma once
// The device monitor: after each change notification of the USB host it
// rescans the bus and works out what came and went (hubs and their port rows,
// devices by layer and type), and decides what a new device is for. While no
// context runs, devices wait in the pending list and a Loader device is handed
// on (its serial number is read elsewhere, on a worker); while some context
// runs, a device on a new layer is queued only when all 16 contexts are taken.
// Queued devices are bound to contexts and started by StartPendingDevices.
//
// One thread (Start) runs the loop; Step is one pass of it, for tests that
// drive the monitor without the thread. The other calls may come from any
// thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "discovery/device_scanner.h"

namespace tessel {

struct AppSettings;
class DeviceContexts;
class EventQueue;
class LayerMap;
class LayerTable;
class LogFile;
class UpgradeLauncher;

// The types the monitor scans for: Maskrom, Loader, Msc, Adb and UVC.
inline constexpr uint32_t kMonitorScanMask = 47;

class DeviceMonitor {
 public:
  struct Parts {
    platform::UsbHost& host;
    DeviceScanner& scanner;  // used by the monitor's thread (or Step) only
    const AppSettings& settings;
    DeviceContexts& contexts;
    LayerMap& layerMap;
    LayerTable& layerTable;
    EventQueue& events;
    LogFile* deviceLog;  // may be null
    ScanClock& clock;
  };
  explicit DeviceMonitor(Parts parts);
  ~DeviceMonitor();  // Stop()
  DeviceMonitor(const DeviceMonitor&) = delete;
  DeviceMonitor& operator=(const DeviceMonitor&) = delete;

  // Called on the monitor's thread when a Loader device arrives while no
  // context runs; it must return at once (hand the serial read to a worker).
  void SetLoaderArrived(std::function<void(const DeviceDescriptor&)> handler);
  // Where bound contexts are started; null: every start fails.
  void SetLauncher(UpgradeLauncher* launcher);

  // The rows of the host controllers' ports; asks for one scan.
  void BuildLayerTable();

  void Start();
  // Ends the loop and joins the thread.
  void Stop();
  bool Running() const;

  // A change notification: one more scan is due.
  void NotifyChange();
  // One pass of the loop: a scan when one is due, then the loop-test restarts.
  // True when it scanned.
  bool Step();

  // What happens to a device that appeared or left (the scan calls these).
  void HandleNewDevice(const DeviceDescriptor& device);
  void OnDeviceRemoved(const DeviceDescriptor& device);
  // Binds queued devices to free contexts in order and starts them; devices
  // that are not served are dropped. Returns the number started.
  int StartPendingDevices();
  // Binds and starts the one queued device of this layer and type. The
  // context's index, or -1 (not queued, or no context free).
  int StartPendingDevice(const std::string& layer, uint32_t usbType);
  // Starts again the idle bound contexts whose last run ended RESTART_TIMEOUT
  // seconds ago or more.
  void RestartLoopTests();
  // Scans the bus with a scanner of its own: present tells whether a device is
  // on the layer. False (with its line) when no scan could be made.
  bool IsDeviceAlive(const std::string& layer, bool& present);

  // A Loader device is attached.
  bool LoaderPresent() const;
  std::vector<DeviceDescriptor> Present() const;
  std::vector<DeviceDescriptor> Pending() const;
  // Seconds on the monitor's clock.
  int64_t NowSeconds() const;

 private:
  void Loop();
  bool Served(uint32_t usbType) const;
  // Starts the bound context; on failure it is marked not running again.
  bool Launch(int index);

  Parts p_;
  std::function<void(const DeviceDescriptor&)> loaderArrived_;
  std::atomic<UpgradeLauncher*> launcher_{nullptr};

  // The change counter is shared with the host's callback, which may outlive
  // a call into this object by a moment.
  struct ChangeSignal {
    std::mutex lock;
    std::condition_variable wake;
    int pending = 0;
    bool stop = false;
  };
  std::shared_ptr<ChangeSignal> signal_;
  uint64_t subscription_ = 0;
  std::thread thread_;

  mutable std::mutex lock_;  // the lists below
  std::vector<DeviceDescriptor> present_;
  std::vector<HubEntry> hubs_;
  std::vector<DeviceDescriptor> pending_;
};

}  // namespace tessel
