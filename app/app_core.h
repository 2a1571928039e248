#pragma once
// AppCore owns everything the application keeps from start-up to close: the
// logs, the configuration, the scanner and the device monitor, the layer map
// and table, the device contexts, the worker for blocking calls, and the
// event queue through which every thread reaches the front end. The window
// and `tessel` each hold one AppCore, drain its events on their own thread
// and hand each one back to HandleEvent; they draw its view models and
// forward clicks, nothing else.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "app/app_config.h"
#include "app/app_paths.h"
#include "app/demo_data.h"
#include "app/device_context.h"
#include "app/device_reads.h"
#include "app/event_queue.h"
#include "app/firmware_loading.h"
#include "app/firmware_source.h"
#include "app/layer_map.h"
#include "app/layer_table.h"
#include "app/multi_language.h"
#include "app/production_model.h"
#include "app/sn_pool.h"
#include "app/task_worker.h"
#include "app/upgrade_thread.h"
#include "app/wizard.h"
#include "discovery/device_scanner.h"
#include "platform/device_backends.h"
#include "rockusb/rk_usb_comm.h"

namespace tessel {

class AppLogFile;
class DeviceMonitor;
class LogFile;
class UpgradeLauncher;

struct AppCoreOptions {
  AppPaths paths;
  // The USB host (libusb or the emulator), borrowed; null: no scanner, no
  // monitoring ("Error:Create Scan Object failed!").
  platform::UsbHost* host = nullptr;
  // The clock of the scanner, the monitor and the loop test; null: the real one.
  ScanClock* clock = nullptr;
  ScanTiming scanTiming;
  RkCommSettings commSettings;  // the serial-number reads
  // Without the thread, the owner drives the monitor with Monitor()->Step().
  bool monitorThread = true;
  std::string singleInstanceName;  // empty: the program's own name
  bool crashHandler = true;
  // The layer store; empty: paths.layerStoreFile.
  std::string layerStoreFile;
  // The wizard's interface language ("zh-CN", "zh-TW", else English); empty:
  // from the locale.
  std::string uiLanguage;
  // The firmware service for this start instead of config.ini's FW_SERVICE_URL
  // and FW_SERVICE_CAINFO (the front ends' start options); empty: the file's.
  std::string serviceUrl;
  std::string serviceCaInfo;
  // The disks, camera switch and debug bridge of the host's devices, for the
  // upgrade threads' mode switches and user disks; any may be missing.
  platform::DeviceBackends backends;
  // The pauses of the flashing engine in the upgrade threads; null: real time.
  std::function<void(unsigned ms)> engineSleep;
};

class AppCore : private WizardHost {
 public:
  explicit AppCore(AppCoreOptions options);
  // Closes when not closed yet, also while contexts run (their threads are
  // joined first).
  ~AppCore();
  AppCore(const AppCore&) = delete;
  AppCore& operator=(const AppCore&) = delete;

  enum class StartResult {
    kStarted,
    kSecondInstance,  // another copy runs: end at once, showing nothing
    kLockFailed,      // the single-instance lock cannot be taken: end with StartError()
  };
  // The start-up sequence. Failures on the way are posted as kErrorBox events
  // and written to the logs; the core then runs with what could be started.
  StartResult Start();
  // The close request: refused (false, nothing changed) while a context
  // runs; otherwise stops the monitor and every worker, writes Project.ini,
  // deletes the downloaded package and returns true.
  bool Close();
  bool Started() const { return started_; }
  // Why Start gave kLockFailed.
  const std::string& StartError() const { return startError_; }
  bool Closed() const { return closed_; }

  // Where an upgrade of a bound context is started (a fake in tests). Set
  // before Start; without one, Start sets up the upgrade threads.
  void SetUpgradeLauncher(std::unique_ptr<UpgradeLauncher> launcher);
  // The firmware service (borrowed); by default the service client of
  // FW_SERVICE_URL. Set before Start.
  void SetFirmwareSource(FirmwareSource* source) { source_ = source; }
  // Firmware loading; by default the firmware loader with the configured
  // checks. Set before Start.
  void SetFirmwareLoading(std::unique_ptr<FirmwareLoading> loading);

  // The front end calls this for every event it drained, on its own thread.
  void HandleEvent(const AppEvent& event);

  // --- The parts, for the units that build on the core ----------------------
  EventQueue& Events() { return events_; }
  const AppPaths& Paths() const { return options_.paths; }
  const AppSettings& Settings() const { return config_.Settings(); }
  AppConfig& Config() { return config_; }
  bool ConfigLoaded() const { return configLoaded_; }
  LogFile* AppLog();        // null until started
  LogFile* DeviceLog() override { return deviceLog_.get(); }  // null without scanner
  platform::UsbHost* Host() { return options_.host; }
  ScanClock& Clock() { return *clock_; }
  int64_t NowSeconds() const;
  DeviceContexts& Contexts() { return contexts_; }
  LayerMap& Layers() { return *layerMap_; }
  LayerTable& LayerRows() { return layerTable_; }
  DeviceMonitor* Monitor() { return monitor_.get(); }  // null without scanner
  TaskWorker& Worker() { return worker_; }
  // The reads of arriving devices the worker has queued or runs.
  DeviceReads& Reads() { return reads_; }
  WizardController& Wizard() { return *wizard_; }  // after Start
  ProductionModel& Production() { return *production_; }  // after Start
  FirmwareLoading* Loading() { return loading_.get(); }  // after Start
  // The current firmware, or null; each run keeps its own reference.
  std::shared_ptr<const LoadedFirmware> Firmware() const;
  // The language texts; null when config.ini or the language files failed.
  MultiLanguage* Languages() { return languages_.get(); }
  // The PROMPT text of a key; empty without languages.
  std::string PromptText(std::string_view key) const;
  // Makes language `index` current and applies it (the language menu);
  // false when it did not change or could not be applied.
  bool SelectLanguage(int index);
  // The serial-number pool; loaded only with SN_DLL_ON.
  SnPool& SerialPool() { return snPool_; }

  // A UID can be made for the devices (UID_STRING).
  bool UidPossible() const { return uidPossible_; }
  // The choices of the runs the production screen starts; each run reads them
  // once when it begins. The demo starts as DEMOPATH gives it. Any thread.
  UpgradeChoices Choices() const;
  void SetRestore(bool restore);
  // A demo choice: a .dcf is loaded as a demo configuration (no entries when
  // it does not load); a folder or other file is taken as it is.
  void SetDemo(const std::string& path, bool ticked);

  // Reads the serial number of a Loader device over Rockusb (vendor storage,
  // else the logical-block form). 0 or the reader's error; blocks, so call it
  // on a worker.
  int GetCurrentDeviceSN(const DeviceDescriptor& device, std::string& serial);

 private:
  // WizardHost
  bool LoaderPresent() override;
  bool AnyRunning() override;
  bool StartUpgrade(const std::string& layer) override;
  bool StartFirmwareLoad(const std::string& path) override;
  bool HasFirmware() override;
  void DropFirmware() override;
  void RunOnWorker(std::function<void()> task) override;

  void PostError(const std::string& text);
  void DeleteDownloadedPackage();
  bool StartScanner();
  void StartLanguages();
  // The firmware loading and the firmware service, unless set from outside.
  void StartFirmwareParts();
  void StartDemo();
  void ReadSerialOnWorker(const DeviceDescriptor& device);

  AppCoreOptions options_;
  ScanClock* clock_;
  EventQueue events_;
  AppConfig config_;
  bool configLoaded_ = false;
  std::unique_ptr<AppLogFile> appLog_;
  std::unique_ptr<MultiLanguage> languages_;
  std::unique_ptr<LogFile> deviceLog_;
  std::unique_ptr<DeviceScanner> scanner_;
  DeviceContexts contexts_;
  std::unique_ptr<LayerMap> layerMap_;
  LayerTable layerTable_;
  std::unique_ptr<DeviceMonitor> monitor_;
  std::unique_ptr<UpgradeLauncher> launcher_;
  FirmwareSource* source_ = nullptr;
  std::unique_ptr<FirmwareSource> ownSource_;
  std::unique_ptr<FirmwareLoading> loading_;
  std::unique_ptr<WizardController> wizard_;
  std::unique_ptr<ProductionModel> production_;
  DeviceReads reads_;  // outlives the worker's tasks, which hold it
  TaskWorker worker_;
  bool uidPossible_ = false;
  SnPool snPool_;
  mutable std::mutex choicesLock_;
  UpgradeChoices choices_;
  bool started_ = false;
  std::string startError_;
  bool closed_ = false;
};

// The application's version text in the logs: " v1.0.0.0" from the build.
std::string AppVersionText();

}  // namespace tessel
