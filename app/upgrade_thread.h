#pragma once
// The upgrade threads: one thread per bound device context, each upgrading
// its device through a FlashJob with everything the configuration asks for
// (key hash, demo data, serial numbers from sn.dat, UID records, the reset
// variants), turning every report into the layer's row text and a device-log
// line, and keeping the end-of-run bookkeeping: the result lists and counters,
// the row's colour, the shared firmware dropped after a failure.
//
// Each thread holds its own reference to the firmware and carries its own
// context in every callback; it posts events, never waits for the front end,
// and every call it makes is bounded, so JoinAll always returns.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app_config.h"
#include "app/upgrade_launcher.h"
#include "discovery/device_scanner.h"
#include "flashing/rk_device.h"
#include "flashing/upgrade_runner.h"
#include "platform/device_backends.h"
#include "rockusb/rk_usb_comm.h"

namespace tessel {

class DeviceContexts;
class EventQueue;
class LayerMap;
class LayerTable;
class LogFile;
class SnPool;
struct DemoConfig;
struct LoadedFirmware;

// What the runs take from the choices of the screen when they begin.
struct UpgradeChoices {
  bool restore = false;     // the erase-all plan ("修复") instead of the upgrade plan
  bool demoTicked = false;
  std::string demoPath;     // demo image, demo configuration (.dcf), or a folder or file to copy
  std::shared_ptr<const DemoConfig> demoConfig;  // the entries of a .dcf demoPath (may be null)
};

// What the threads use of the application. Everything borrowed outlives the
// threads (JoinAll comes first), and every member is safe from any thread.
struct UpgradeEnvironment {
  DeviceContexts* contexts = nullptr;
  LayerTable* rows = nullptr;
  LayerMap* layers = nullptr;
  EventQueue* events = nullptr;
  LogFile* deviceLog = nullptr;  // may be null
  platform::UsbHost* host = nullptr;
  platform::DeviceBackends backends;  // any may be missing
  AppSettings settings;               // as loaded at start-up
  SnPool* snPool = nullptr;           // used with settings.snDllOn
  bool uidPossible = true;

  // The current firmware, or null; a run takes its reference when it is started.
  std::function<std::shared_ptr<const LoadedFirmware>()> firmware;
  std::function<void()> dropFirmware;                               // after a failed run
  std::function<std::string(std::string_view key)> promptText;      // PROMPT texts
  std::function<UpgradeChoices()> choices;
  std::function<int64_t()> nowSeconds;                              // the loop test's clock
  // Waits until the core no longer reads the device on the layer (its serial
  // number on arrival); a run talks to its device only after that.
  std::function<void(const std::string& layer)> waitDeviceFree;
  // Whether a device is on the layer (false: the look itself failed).
  std::function<bool(const std::string& layer, bool& present)> isDeviceAlive;

  // The engine's pauses and the scanners' clock (tests shorten them).
  DeviceTiming timing;
  RunnerTiming runnerTiming;
  RkCommSettings comm;
  ScanTiming scanTiming;
  ScanClock* clock = nullptr;
};

class AppCore;

// The environment of the core's upgrade threads: its contexts, rows, layer
// map, events, device log, host, settings, sn.dat pool, firmware, texts and
// run choices; the backends of the host's devices; the engine's pauses
// (null: real time).
UpgradeEnvironment MakeUpgradeEnvironment(AppCore& core, platform::DeviceBackends backends,
                                          std::function<void(unsigned ms)> engineSleep = {});

// Starts and joins the threads; the core's launcher.
class UpgradeThreads : public UpgradeLauncher {
 public:
  explicit UpgradeThreads(UpgradeEnvironment environment);
  ~UpgradeThreads() override;  // joins
  UpgradeThreads(const UpgradeThreads&) = delete;
  UpgradeThreads& operator=(const UpgradeThreads&) = delete;

  // False without a current firmware, or when no thread can be started.
  bool Start(int index) override;
  void JoinAll() override;

  // One run of context `index` on the calling thread (what each thread does),
  // with the firmware that was current when it started.
  void Run(int index);
  void Run(int index, std::shared_ptr<const LoadedFirmware> firmware);

 private:
  void JoinFinished();

  UpgradeEnvironment env_;
  std::mutex lock_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<bool> done;  // guarded by lock_
  };
  std::vector<Worker> workers_;
};

}  // namespace tessel
