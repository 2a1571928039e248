/*
 * Drives the upgrade wizard on the front end's thread. A serial read starts a version query on a
 * worker, whose result is parked in pendingQuery_ under replyLock_ and picked up by kQueryDone.
 * Clicks then start the download, the package load and the upgrade, and each outcome comes back
 * through HandleEvent. Every display change goes through SetUiState with the current query flags.
 * loadFor_ ties a kFirmwareLoaded event to the load the wizard asked for, and upgradeState_
 * decides whether serial reads, progress reports and device removals are acted on.
 */
#include "app/wizard.h"

#include <utility>

#include "app/fw_service_client.h"
#include "support/log_file.h"
#include "support/text_util.h"

namespace tessel {

namespace {

constexpr const char* kNoFirmware = "Error:Loading firmware failed!";
constexpr size_t kSerialPrefix = 6;

}  // namespace

WizardController::WizardController(WizardHost& host, FirmwareSource* source, EventQueue& events, UiLang lang)
    : host_(host), source_(source), events_(events), lang_(lang), view_(MakeWizardView()) {}

void WizardController::Begin() { SetUiState(0); }

// The query flags are passed every time because state 2 picks refresh or download from them; the
// false result for an unknown state is dropped, so the view stays unchanged.
void WizardController::SetUiState(int state) { ApplyWizardState(view_, state, lang_, Inputs()); }

// Boxes are posted, not shown, so each appears only when the front end drains the queue, after the
// state change made in the same handler.
void WizardController::Box(const std::string& text) { events_.Post(AppEventKind::kErrorBox, 0, 0, text); }

bool WizardController::HandleEvent(const AppEvent& e) {
  switch (e.kind) {
    case AppEventKind::kSerialRead:
      OnSerialRead(static_cast<int>(e.wParam), e.text, e.layer);
      return true;
    case AppEventKind::kQueryDone:
      OnQueryDone(static_cast<int>(e.wParam));
      return true;
    case AppEventKind::kDownloadProgress:
      OnDownloadEvent(e.wParam, e.lParam, e.text);
      return true;
    case AppEventKind::kFirmwareLoaded:
      OnLoaded(e.wParam != 0);
      return true;
    case AppEventKind::kUpgradeProgress:
      OnUpgradeProgress(e.wParam, e.lParam);
      return true;
    case AppEventKind::kDeviceRemoved:
      OnDeviceRemoved(static_cast<uint32_t>(e.wParam));
      return true;
    case AppEventKind::kSetUiState:
      SetUiState(static_cast<int>(e.wParam));
      return true;
    default:
      return false;
  }
}

void WizardController::OnSerialRead(int result, const std::string& serial, const std::string& layer) {
  if (result != 0) return;  // its box and line are out already
  // Retry only when the last upgrade failed and the first six serial characters match the device
  // queried before; any other serial falls through to the checks below.
  if (upgradeState_ == kFailed && serial.substr(0, kSerialPrefix) == lastSerial_.substr(0, kSerialPrefix)) {
    // The same device back after a failed upgrade: retry with the package on
    // disk, once it loaded again.
    deviceLayer_ = layer;
    // If another load is running, loadFor_ is left as it is and upgradeState_ stays kFailed, so
    // the next read of this device tries again.
    if (host_.StartFirmwareLoad(downloadPath_)) loadFor_ = LoadFor::kRetry;
    return;
  }
  // upgradeState_ returns to kNone only when StartUpgrade fails, so once an upgrade has run, new
  // serials are no longer queried.
  if (upgradeState_ != kNone) return;
  lastSerial_ = serial;
  deviceLayer_ = layer;
  Query();
}

void WizardController::Query() {
  // The serial is copied into the task so the worker never reads lastSerial_, which the front
  // end's thread may change meanwhile.
  const std::string serial = lastSerial_;
  host_.RunOnWorker([this, serial] {
    VersionQuery query;
    query.reply.code = 2;
    if (source_) query = QueryFirmwareVersion(*source_, serial, host_.DeviceLog());
    if (!query.queryFailed && !IsUsableVersion(query.reply.version)) {
      // The version names the downloaded file: a reply whose version cannot is a reply without one.
      query = VersionQuery{};
      query.reply.code = -2;
      if (LogFile* log = host_.DeviceLog()) log->Record("ERROR:GetFwDLUrlBySN failed,ret=%d", query.reply.code);
    }
    const int code = query.reply.code;
    {
      std::lock_guard<std::mutex> lock(replyLock_);
      // Only one result is parked: if two queries overlap, the later store wins and each
      // kQueryDone reads whatever is there at that moment.
      pendingQuery_ = std::move(query);
    }
    events_.Post(AppEventKind::kQueryDone, code);
  });
}

void WizardController::OnQueryDone(int) {
  VersionQuery query;
  {
    std::lock_guard<std::mutex> lock(replyLock_);
    query = pendingQuery_;
  }
  reply_ = query.reply;
  queryFailed_ = query.queryFailed;
  view_.Control(kCtlVersionText).text = queryFailed_ ? WizardTextsFor(lang_).noNewVersion : reply_.version;
  // After a failed query, downloadReady_ and downloadPath_ keep the values of the last good query;
  // OnDownload refuses while queryFailed_ is set.
  if (!queryFailed_) {
    downloadReady_ = query.downloadReady;
    if (downloadReady_) downloadPath_ = query.downloadPath;
  }
  SetUiState(2);
  if (!query.errorBox.empty()) Box(query.errorBox);
  if (queryFailed_) Box(WizardTextsFor(lang_).connectionFailed);
}

void WizardController::OnRefresh() {
  if (view_.state != 2) return;
  Query();
}

void WizardController::OnDownload() {
  // The click counts only in state 2 after a good query with a prepared path, and not while a
  // download runs, so repeated clicks start one download.
  if (view_.state != 2 || queryFailed_ || !downloadReady_ || downloading_ || source_ == nullptr) return;
  host_.DropFirmware();
  downloading_ = true;
  view_.Control(kCtlDownloadProgress).text.clear();
  SetUiState(3);
  if (!source_->StartDownload(reply_, downloadPath_, events_)) {
    downloading_ = false;
    Box(WizardTextsFor(lang_).connectionFailed);
    SetUiState(2);
  }
}

void WizardController::OnDownloadEvent(int64_t wParam, int64_t lParam, const std::string& text) {
  // lParam 0 is a progress report with the percentage in wParam, so 42 shows as "42%"; any other
  // lParam ends the download, and only 100 counts as success.
  if (lParam == 0) {
    view_.Control(kCtlDownloadProgress).text = StringPrintf("%d%%", static_cast<int>(wParam));
    return;
  }
  downloading_ = false;
  if (lParam == 100) {
    const DigestCheck check = source_ ? source_->CheckDownload(reply_, downloadPath_, text) : DigestCheck{};
    if (!check.ok) {
      Box(check.box);
      SetUiState(2);
      return;
    }
    // State 4 only once the package loaded: the upgrade needs it.
    if (host_.StartFirmwareLoad(downloadPath_)) {
      loadFor_ = LoadFor::kDownloaded;
    } else {
      Box(kNoFirmware);
      SetUiState(2);
    }
    return;
  }
  Box(WizardTextsFor(lang_).connectionFailed);
  SetUiState(2);
}

void WizardController::OnLoaded(bool ok) {
  // The purpose is cleared first, so only the first kFirmwareLoaded after a requested load is
  // acted on.
  const LoadFor purpose = std::exchange(loadFor_, LoadFor::kNothing);
  if (purpose == LoadFor::kNothing) return;  // a load the wizard did not ask for
  if (!ok) {
    SetUiState(2);  // the load posted its box
    return;
  }
  // A fresh download goes to state 4, which only swaps the download area; a retry goes to state 9,
  // which redraws the device-found header with the upgrade already enabled.
  SetUiState(purpose == LoadFor::kDownloaded ? 4 : 9);
}

void WizardController::OnUpgrade() {
  // State 2 shows the upgrade button disabled; only states 4 and 9 enable it.
  if ((view_.state != 4 && view_.state != 9) || !view_.Control(kCtlUpgrade).enabled) return;
  if (!host_.LoaderPresent()) {
    SetUiState(1);
    return;
  }
  if (host_.AnyRunning()) return;  // a second click while the upgrade runs
  if (!host_.HasFirmware()) {
    Box(kNoFirmware);
    return;
  }
  if (!host_.StartUpgrade(deviceLayer_)) {
    // The queried device is gone (another Loader may be there): start over.
    upgradeState_ = kNone;
    SetUiState(1);
    return;
  }
  upgradeState_ = kRunning;
  SetUiState(6);
}

void WizardController::OnBack() {
  if (view_.state == 8) SetUiState(1);
}

void WizardController::OnUpgradeProgress(int64_t wParam, int64_t lParam) {
  // Runs the wizard did not start (the production line) leave it alone.
  if (upgradeState_ != kRunning) return;
  // lParam 100 is success, -1 failure, and anything else a progress report with the percentage in
  // wParam.
  if (lParam == 100) {
    upgradeState_ = kSucceeded;
    SetUiState(7);
    return;
  }
  if (lParam == -1) {
    upgradeState_ = kFailed;
    SetUiState(8);
    return;
  }
  const int percent = static_cast<int>(wParam);
  // Also when the first report is above 1: the sign must not stay away.
  if (percent >= 1) view_.Control(kCtlPercentSign).text.assign(1, '%');
  view_.Control(kCtlPercentNumber).text = std::to_string(percent);
  view_.progress = percent;
}

void WizardController::OnDeviceRemoved(uint32_t usbType) {
  // Only a removed Loader counts, and only when neither an upgrade nor a download is under way;
  // otherwise the current screen stays.
  if (usbType != 2 /* Loader */) return;
  if (upgradeState_ == kNone && !downloading_) SetUiState(1);
}

}  // namespace tessel
