#pragma once
// The upgrade wizard's controller: connect the device -> its serial number
// goes to the firmware service -> the version is shown -> download -> upgrade
// -> result. It runs on the front end's thread: the front end hands it the
// events it drains and the clicks on the window, and draws View(). Blocking
// work (the service query, loads, downloads) runs elsewhere and comes back as
// events; message boxes are posted as kErrorBox events.
#include <functional>
#include <mutex>
#include <string>

#include "app/event_queue.h"
#include "app/firmware_query.h"
#include "app/firmware_source.h"
#include "app/wizard_view.h"

namespace tessel {

class LogFile;

// What the wizard needs of the rest of the core.
class WizardHost {
 public:
  virtual ~WizardHost() = default;
  // A Loader device is attached.
  virtual bool LoaderPresent() = 0;
  // Some device context runs.
  virtual bool AnyRunning() = 0;
  // Binds the queued Loader device of this layer and starts its upgrade;
  // false when it is not queued any more or no context is free.
  virtual bool StartUpgrade(const std::string& layer) = 0;
  // Starts loading a firmware file on a worker; false while another load
  // runs. The end comes as kFirmwareLoaded (wParam 1 success, 0 failure, text
  // the path); a failure posts its message box first.
  virtual bool StartFirmwareLoad(const std::string& path) = 0;
  virtual bool HasFirmware() = 0;
  // Drops the core's firmware (threads keep their own reference).
  virtual void DropFirmware() = 0;
  // Runs a blocking task off the front end's thread.
  virtual void RunOnWorker(std::function<void()> task) = 0;
  virtual LogFile* DeviceLog() = 0;
};

class WizardController {
 public:
  // source may be null: every query then fails as a transfer failure.
  WizardController(WizardHost& host, FirmwareSource* source, EventQueue& events, UiLang lang);

  // Display state 0, once at start-up.
  void Begin();
  // The events of the wizard (kSerialRead, kQueryDone, kDownloadProgress,
  // kFirmwareLoaded, kUpgradeProgress, kDeviceRemoved, kSetUiState); false for
  // others, which it leaves alone.
  bool HandleEvent(const AppEvent& event);

  // Clicks.
  void OnDownload();  // 1066
  void OnUpgrade();   // 1063
  void OnRefresh();   // 1068
  void OnBack();      // 1083

  void SetUiState(int state);
  const WizardView& View() const { return view_; }
  UiLang Language() const { return lang_; }

  // The wizard variables.
  enum UpgradeState { kNone = 0, kRunning = 1, kSucceeded = 2, kFailed = 3 };
  int State() const { return view_.state; }
  int GetUpgradeState() const { return upgradeState_; }
  bool QueryFailed() const { return queryFailed_; }
  bool DownloadReady() const { return downloadReady_; }
  bool Downloading() const { return downloading_; }
  const std::string& LastSerial() const { return lastSerial_; }
  const std::string& DeviceLayer() const { return deviceLayer_; }
  const ServiceReply& Reply() const { return reply_; }
  // The package of the last query: folder + version + ".img"; empty before.
  const std::string& DownloadPath() const { return downloadPath_; }

 private:
  enum class LoadFor { kNothing, kDownloaded, kRetry };

  void OnSerialRead(int result, const std::string& serial, const std::string& layer);
  void Query();
  void OnQueryDone(int code);
  void OnDownloadEvent(int64_t wParam, int64_t lParam, const std::string& text);
  void OnLoaded(bool ok);
  void OnUpgradeProgress(int64_t wParam, int64_t lParam);
  void OnDeviceRemoved(uint32_t usbType);
  void Box(const std::string& text);
  WizardStateInputs Inputs() const { return {queryFailed_, downloadReady_}; }

  WizardHost& host_;
  FirmwareSource* source_;
  EventQueue& events_;
  UiLang lang_;
  WizardView view_;

  int upgradeState_ = kNone;
  bool queryFailed_ = false;
  bool downloadReady_ = false;
  bool downloading_ = false;
  std::string lastSerial_;
  std::string deviceLayer_;  // the Loader device whose serial was queried
  ServiceReply reply_;
  std::string downloadPath_;
  LoadFor loadFor_ = LoadFor::kNothing;

  // The result of a query, handed from the worker to kQueryDone.
  std::mutex replyLock_;
  VersionQuery pendingQuery_;
};

}  // namespace tessel
