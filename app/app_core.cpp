/*
 * Builds and tears down the application core. Start takes the single-instance lock, makes folders
 * and logs, and loads both ini files. It then creates languages, scanner and monitor, firmware
 * loading and source, wizard, production model and upgrade launcher, starts the monitor last and
 * queues the default firmware. Threads reach the front end by posting to events_, and the front
 * end returns each event through HandleEvent to the production model and the wizard. Close undoes
 * this only when no context runs, while the upgrade choices sit behind choicesLock_ for use from
 * any thread.
 */
#include "app/app_core.h"

#include <cstdio>
#include <random>
#include <utility>

#include "app/device_monitor.h"
#include "app/firmware_loader.h"
#include "app/fw_service_client.h"
#include "app/ui_language.h"
#include "app/upgrade_launcher.h"
#include "app/upgrade_thread.h"
#include "platform/crash_handler.h"
#include "platform/file_version.h"
#include "platform/named_mutex.h"
#include "rockusb/vendor_item.h"
#include "support/log_file.h"
#include "support/path_util.h"
#include "support/text_util.h"

namespace tessel {

namespace {

// These fixed texts go out as error boxes; some are posted when no language texts were loaded, so
// they cannot come from the language files.
constexpr const char* kConfigFailed = "Loading config file failed!";
constexpr const char* kLanguagesFailed = "Loading Multi Language failed!";
constexpr const char* kSnFailed = "Loading sn.dat failed!";
constexpr const char* kPackageNotDeleted = "无法删除之前下载残留的固件包，请重启电脑再试!";
constexpr const char* kSerialReadFailed = "Read SN From Device Failed,Please Check The Usb Connection!";

// The camera pair every scanner serves besides its tables.
constexpr uint16_t kCameraVid = 0x2207;
constexpr uint16_t kCameraPid = 0x0005;
// The types of the start-up's first scan: Maskrom, Loader, Msc and Adb.
constexpr uint32_t kStartScanMask = 15;

// Loads through the firmware loader with the configured checks; a failure's
// message box goes out before its kFirmwareLoaded.
class LoaderFirmwareLoading : public FirmwareLoading {
 public:
  // options_ is a copy taken in StartFirmwareParts, so changing the settings afterwards does not
  // change the checks of later loads.
  LoaderFirmwareLoading(const MultiLanguage* texts, LogFile* appLog, LogFile* deviceLog, EventQueue& events,
                        FirmwareLoadOptions options)
      : events_(events), options_(options), loader_(texts, appLog, deviceLog, &events) {}
  bool StartLoad(const std::string& path) override {
    return loader_.StartLoad(path, options_, [this](const FirmwareLoadOutcome& outcome) {
      if (!outcome.Ok()) {
        // An ERROR or empty caption selects box style 0 and any other caption 1, so WARNING gives
        // 1; the message travels as the event text.
        events_.Post(AppEventKind::kErrorBox, outcome.caption == "ERROR" || outcome.caption.empty() ? 0 : 1, 0,
                     outcome.message);
      }
    });
  }
  std::shared_ptr<const LoadedFirmware> Current() const override { return loader_.Current(); }
  void Drop() override { loader_.Drop(); }
  void Wait() override { loader_.Wait(); }

 private:
  EventQueue& events_;
  FirmwareLoadOptions options_;
  FirmwareLoader loader_;
};

}  // namespace

std::string AppVersionText() { return platform::FileVersionText(); }

// The initializers read options_ after it was moved in, which works only because options_ is
// declared before every member that uses it; a null clock falls back to the system clock.
AppCore::AppCore(AppCoreOptions options)
    : options_(std::move(options)),
      clock_(options_.clock ? options_.clock : &ScanClock::System()),
      config_(options_.paths),
      contexts_(&events_),
      layerMap_(std::make_unique<LayerMap>(
          KeyStore(options_.layerStoreFile.empty() ? options_.paths.layerStoreFile : options_.layerStoreFile,
                   "Brennix"),
          nullptr)),
      layerTable_(&events_) {}

AppCore::~AppCore() {
  // Unlike Close, running contexts do not stop teardown: the monitor is stopped and launcher
  // threads joined, then the contexts are cleared before Close, which refuses while a context
  // runs.
  if (started_ && !closed_) {
    // The owner goes away: nothing may outlive it, running or not.
    if (monitor_) monitor_->Stop();
    if (launcher_) launcher_->JoinAll();
    contexts_.Clear();
    Close();
  }
}

void AppCore::SetUpgradeLauncher(std::unique_ptr<UpgradeLauncher> launcher) {
  launcher_ = std::move(launcher);
  // StartScanner also hands launcher_ to the monitor, so calling this before or after the scanner
  // exists connects them either way.
  if (monitor_) monitor_->SetLauncher(launcher_.get());
}

LogFile* AppCore::AppLog() { return appLog_.get(); }

void AppCore::SetFirmwareLoading(std::unique_ptr<FirmwareLoading> loading) { loading_ = std::move(loading); }

bool AppCore::LoaderPresent() { return monitor_ && monitor_->LoaderPresent(); }
bool AppCore::AnyRunning() { return contexts_.AnyRunning(); }

bool AppCore::StartUpgrade(const std::string& layer) {
  // A negative result, or no monitor at all, gives false.
  return monitor_ && monitor_->StartPendingDevice(layer, Loader) >= 0;
}

bool AppCore::StartFirmwareLoad(const std::string& path) { return loading_ && loading_->StartLoad(path); }
bool AppCore::HasFirmware() { return Firmware() != nullptr; }

void AppCore::DropFirmware() {
  if (loading_) loading_->Drop();
}

void AppCore::RunOnWorker(std::function<void()> task) { worker_.Submit(std::move(task)); }

// Milliseconds are truncated to whole seconds: 1999 ms gives 1.
int64_t AppCore::NowSeconds() const { return clock_->NowMs() / 1000; }

void AppCore::PostError(const std::string& text) { events_.Post(AppEventKind::kErrorBox, 0, 0, text); }

AppCore::StartResult AppCore::Start() {
  // A second call does nothing. An empty startError_ means another instance holds the lock, and a
  // message means the lock failed; in both cases started_ stays false, so Close and the destructor
  // do nothing.
  if (started_) return StartResult::kStarted;
  const std::string instance =
      options_.singleInstanceName.empty() ? platform::kSingleInstanceMutexName : options_.singleInstanceName;
  if (!platform::AcquireSingleInstance(instance, &startError_))
    return startError_.empty() ? StartResult::kSecondInstance : StartResult::kLockFailed;
  started_ = true;
  const AppPaths& paths = options_.paths;

  // A log folder that cannot be made leaves the logs silent.
  MakeAppFolders(paths);
  if (options_.crashHandler) platform::InstallCrashHandler(paths.crashFolder);

  bool logFolderExisted = false;
  appLog_ = std::make_unique<AppLogFile>(paths.logFolder, &logFolderExisted);
  if (logFolderExisted) appLog_->SetPrefix("AppLog");
  appLog_->Record("Info:Start%s, config %s", AppVersionText().c_str(), paths.configFile.c_str());
  // Close detaches the layer map's log before freeing appLog_.
  layerMap_->SetLog(appLog_.get());

  // A failed config.ini skips languages, the scanner and the UID probe, so Monitor() and
  // DeviceLog() stay null while the rest still starts.
  configLoaded_ = config_.LoadConfig(appLog_.get());
  if (!configLoaded_) {
    PostError(kConfigFailed);
  } else {
    StartLanguages();
    StartScanner();
    // A GUID per device needs random numbers.
    try {
      // Drawing once checks that a random source works; when it throws, uidPossible_ stays false
      // and the warning is logged.
      std::random_device random;
      (void)random();
      uidPossible_ = true;
    } catch (...) {
      appLog_->Record("Warning:%s", PromptText("IDS_CREATEUIDFAIL").c_str());
    }
  }

  // Read even when config.ini failed, so the PRJ values are set either way.
  config_.LoadProject(appLog_.get());

  AppSettings& settings = config_.Settings();
  // Overrides from the start options go into the settings before StartFirmwareParts copies them
  // into the service client.
  if (!options_.serviceUrl.empty()) settings.fwServiceUrl = options_.serviceUrl;
  if (!options_.serviceCaInfo.empty()) settings.fwServiceCaInfo = options_.serviceCaInfo;
  if (settings.snDllOn && !snPool_.LoadSnRes(paths.snFile)) {
    // Switched off so that Close does not free a pool that never loaded.
    settings.snDllOn = false;
    PostError(kSnFailed);
  }

  // deviceLog_ exists only when StartScanner ran.
  if (deviceLog_) deviceLog_->Record("Brennix%s start run", AppVersionText().c_str());

  // Must follow StartLanguages and StartScanner, because the loader takes languages_ and
  // deviceLog_ as they are now, and the wizard below reads source_.
  StartFirmwareParts();
  layerMap_->Load();
  contexts_.Clear();
  wizard_ = std::make_unique<WizardController>(
      static_cast<WizardHost&>(*this), source_, events_, UiLangOf(options_.uiLanguage.empty() ? UiLanguage() : options_.uiLanguage));
  wizard_->Begin();
  production_ = std::make_unique<ProductionModel>(*this);
  // Without a launcher from outside, the default upgrade threads are made.
  if (!launcher_)
    SetUpgradeLauncher(
        std::make_unique<UpgradeThreads>(MakeUpgradeEnvironment(*this, options_.backends, options_.engineSleep)));
  if (monitor_) {
    monitor_->BuildLayerTable();
    // Started last: from here on only the monitor's thread uses the scanner.
    if (options_.monitorThread) monitor_->Start();
  }

  StartDemo();
  const std::string& defaultFirmware = settings.defaultFirmware;
  // Loads only an existing file whose path contains .img or .bin; it is posted rather than
  // started, so the load begins through HandleEvent on the front end's thread.
  if (PathKind(defaultFirmware) == kPathFile &&
      (defaultFirmware.find(".img") != std::string::npos || defaultFirmware.find(".bin") != std::string::npos)) {
    events_.Post(AppEventKind::kLoadDefaultFirmware);
  }
  return StartResult::kStarted;
}

void AppCore::StartFirmwareParts() {
  const AppSettings& settings = config_.Settings();
  // Parts set from outside before Start are kept; only missing ones are made.
  if (!loading_) {
    const FirmwareLoadOptions load = FirmwareLoadOptionsOf(settings);
    loading_ = std::make_unique<LoaderFirmwareLoading>(languages_.get(), appLog_.get(), deviceLog_.get(), events_,
                                                       load);
  }

  if (source_ == nullptr) {
    FwServiceSettings service;
    service.url = settings.fwServiceUrl;
    service.caInfo = settings.fwServiceCaInfo;
    service.downloadFolder = options_.paths.downloadFolder;
    // ownSource_ owns the default client, while source_ stays a borrowed pointer, so an outside
    // source is never deleted here.
    ownSource_ = std::make_unique<FwServiceClient>(service, appLog_.get());
    source_ = ownSource_.get();
  }
}

void AppCore::StartLanguages() {
  const AppSettings& s = config_.Settings();
  auto languages = std::make_unique<MultiLanguage>(s.languageFolder, s.languages, appLog_.get());
  // On failure languages_ stays null and PromptText gives empty strings.
  if (!languages->Ok()) {
    PostError(kLanguagesFailed);
    return;
  }
  languages->SetLanguage(s.selectedLanguage);
  languages->SetLanguageString();
  languages_ = std::move(languages);
}

bool AppCore::SelectLanguage(int index) {
  if (!languages_ || index == languages_->Current()) return false;
  languages_->SetLanguage(index);
  // SetLanguage's outcome is checked through Current(), so an index it did not take gives false
  // and the production texts are not reloaded.
  if (languages_->Current() != index || !languages_->SetLanguageString()) return false;
  if (production_) production_->ReloadTexts();
  return true;
}

std::string AppCore::PromptText(std::string_view key) const {
  return languages_ ? languages_->GetPromptText(key) : std::string();
}

UpgradeChoices AppCore::Choices() const {
  std::lock_guard<std::mutex> lock(choicesLock_);
  // Returns a copy under the lock, so callers on other threads get a consistent snapshot.
  return choices_;
}

std::shared_ptr<const LoadedFirmware> AppCore::Firmware() const {
  return loading_ ? loading_->Current() : nullptr;
}

void AppCore::StartDemo() {
  const std::string& demo = config_.Settings().demoPath;
  // An empty or missing DEMOPATH leaves the demo choice unset; an existing one starts ticked.
  if (!demo.empty() && PathKind(demo) != kPathMissing) SetDemo(demo, true);
}

void AppCore::SetDemo(const std::string& path, bool ticked) {
  DemoConfig config;
  // A folder is copied, never read as a configuration.
  if (PathKind(path) == kPathFile && EqualsNoCase(PathExtension(path), "dcf") &&
      !LoadDemoConfigFile(path, config, appLog_.get())) {
    // Reset after a failure, so whatever the loader wrote is discarded and the demo has no
    // entries.
    config = DemoConfig{};
  }
  // The file is read before the lock is taken, so Choices() callers never wait on disk access.
  std::lock_guard<std::mutex> lock(choicesLock_);
  choices_.demoPath = path;
  choices_.demoTicked = ticked;
  // Each call installs a new shared config, so runs holding the old snapshot keep theirs.
  choices_.demoConfig = std::make_shared<const DemoConfig>(std::move(config));
}

void AppCore::SetRestore(bool restore) {
  std::lock_guard<std::mutex> lock(choicesLock_);
  choices_.restore = restore;
}

bool AppCore::StartScanner() {
  // Without a host nothing below is made: no scanner, monitor or device log.
  if (options_.host == nullptr) {
    appLog_->Record("Error:Create Scan Object failed!");
    return false;
  }
  const AppSettings& s = config_.Settings();
  scanner_ = std::make_unique<DeviceScanner>(*options_.host, s.mscTimeout, s.rockusbTimeout, s.supportLowUsb, clock_,
                                             options_.scanTiming);
  scanner_->InitTables();
  // The MSC pair is cut to 16 bits, so MSC_VID=0x12345 is added as 0x2345.
  scanner_->AddDevice(Msc, static_cast<uint16_t>(s.mscVid), static_cast<uint16_t>(s.mscPid));
  scanner_->AddDevice(UVC, kCameraVid, kCameraPid);
  auto scanLog = std::make_unique<LogFile>(options_.paths.logFolder, "ScanLog", true);
  scanLog->Record("Info:Scanner MSC_VID=0x%04X MSC_PID=0x%04X MSC_TIMEOUT=%d ROCKUSB_TIMEOUT=%d SUPPORTLOWUSB=%s",
                  s.mscVid, s.mscPid, s.mscTimeout, s.rockusbTimeout, s.supportLowUsb ? "TRUE" : "FALSE");
  scanner_->SetLog(std::move(scanLog));
  deviceLog_ = std::make_unique<LogFile>(options_.paths.logFolder, "Log", true);
  scanner_->Search(kStartScanMask);

  // The monitor borrows these parts, so Close resets it before scanner_ and deviceLog_.
  monitor_ = std::make_unique<DeviceMonitor>(DeviceMonitor::Parts{*options_.host, *scanner_, config_.Settings(),
                                                                   contexts_, *layerMap_, layerTable_, events_,
                                                                   deviceLog_.get(), *clock_});
  monitor_->SetLauncher(launcher_.get());
  // Each Loader arrival queues a serial-number read on the worker.
  monitor_->SetLoaderArrived([this](const DeviceDescriptor& d) { ReadSerialOnWorker(d); });
  return true;
}

int AppCore::GetCurrentDeviceSN(const DeviceDescriptor& device, std::string& serial) {
  serial.clear();
  if (options_.host == nullptr) return kVendorItemNotReady;
  // A fresh Rockusb connection per read, on the device's path with the configured comm settings.
  CRKUsbComm comm(*options_.host, deviceLog_.get(), options_.commSettings);
  return ReadSerialNumber(comm, device.path, serial, deviceLog_.get());
}

void AppCore::ReadSerialOnWorker(const DeviceDescriptor& device) {
  // The device's upgrade waits for this read (queued or running) to end.
  worker_.Submit([this, device, busy = reads_.Begin(device.layer)] {
    std::string serial;
    const int ret = GetCurrentDeviceSN(device, serial);
    // A failure shows the box and logs the code, but kSerialRead is posted in every case with ret
    // and the possibly empty serial.
    if (ret != 0) {
      PostError(kSerialReadFailed);
      if (deviceLog_) deviceLog_->Record("ERROR:GetCurrentDeviceSN failed,ret=%d", ret);
    }
    events_.Post(AppEvent{AppEventKind::kSerialRead, ret, 0, serial, device.layer});
  });
}

void AppCore::HandleEvent(const AppEvent& event) {
  // Also keeps the wizard and production model, which are null before Start, from being used.
  if (!started_ || closed_) return;
  switch (event.kind) {
    case AppEventKind::kLoadDefaultFirmware:
      // Handled here alone; the event is not forwarded.
      StartFirmwareLoad(Settings().defaultFirmware);
      return;
    case AppEventKind::kFirmwareLoaded:
      // Only a nonzero wParam stores the text as preFirmware for the next SaveProject; the event
      // is still forwarded.
      if (event.wParam != 0) config_.Settings().preFirmware = event.text;
      break;
    default:
      break;
  }
  production_->HandleEvent(event);
  wizard_->HandleEvent(event);
}

void AppCore::DeleteDownloadedPackage() {
  const std::string& path = wizard_ ? wizard_->DownloadPath() : std::string();
  // Nothing to delete without a wizard or a download path; a failed delete only posts the error.
  if (path.empty() || PathKind(path) == kPathMissing) return;
  if (std::remove(path.c_str()) != 0) PostError(kPackageNotDeleted);
}

bool AppCore::Close() {
  // After closing it returns true again; before Start it returns false.
  if (!started_ || closed_) return closed_;
  if (contexts_.AnyRunning()) return false;
  // Producers stop first, then the worker and a pending load, so their threads are done before the
  // project is saved and the logs are freed.
  if (monitor_) monitor_->Stop();
  if (launcher_) launcher_->JoinAll();
  if (source_) source_->CancelDownload();
  worker_.Stop();
  if (loading_) loading_->Wait();
  if (config_.Settings().snDllOn) snPool_.FreeSnRes();
  config_.SaveProject(appLog_.get());
  DeleteDownloadedPackage();
  // The monitor goes before the scanner and device log it borrows; the layer map lives on, so its
  // log was detached above.
  monitor_.reset();
  scanner_.reset();
  deviceLog_.reset();
  layerMap_->SetLog(nullptr);
  appLog_.reset();
  closed_ = true;
  return true;
}

}  // namespace tessel
