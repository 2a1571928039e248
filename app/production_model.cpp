#include "app/production_model.h"

#include "app/app_core.h"
#include "app/device_monitor.h"

namespace tessel {

ProductionModel::ProductionModel(AppCore& core) : core_(core) { ReloadTexts(); }

void ProductionModel::ReloadTexts() {
  const MultiLanguage* languages = core_.Languages();
  captions_ = languages ? LoadUiTexts(*languages) : LegacyTexts{};
  loadingCaption_ = core_.PromptText("IDS_LOADING_FW");
}

bool ProductionModel::ChoicesEnabled() const { return !core_.Contexts().AnyRunning() && !loading_; }

ProductionView ProductionModel::View() const {
  ProductionView v;
  for (LayerRow& row : core_.LayerRows().Rows()) {
    ProductionRow r;
    static_cast<LayerRow&>(r) = std::move(row);
    if (r.isPort) {
      const auto run = runs_.find(r.layer);
      if (run != runs_.end()) {
        r.percent = run->second.percent;
        r.outcome = run->second.outcome;
      }
    }
    v.rows.push_back(std::move(r));
  }
  v.successes = core_.Contexts().Successes();
  v.failures = core_.Contexts().Failures();
  v.counters = core_.Contexts().Counters();
  v.running = core_.Contexts().AnyRunning();
  v.startCaption = v.running ? captions_.stopText : captions_.runText;
  v.choicesEnabled = !v.running && !loading_;
  const UpgradeChoices choices = core_.Choices();
  v.restore = choices.restore;
  v.demoTicked = choices.demoTicked;
  v.demoPath = choices.demoPath;
  v.firmwareButton = loading_ ? loadingCaption_ : std::string();
  const auto firmware = core_.Firmware();
  v.firmwarePath = firmware ? firmwarePath_ : std::string();
  v.firmwareInfo = MakeFirmwareInfoTexts(firmware.get(), captions_.chipCaption, captions_.firmwareCaption,
                                         captions_.loaderCaption);
  v.captions = captions_;
  return v;
}

bool ProductionModel::HandleEvent(const AppEvent& event) {
  if (event.kind == AppEventKind::kUpgradeProgress) {
    // The runs name their layer in the text; a failure keeps the bar where it stopped.
    RunMark& run = runs_[event.text];
    if (event.lParam == 0) run = {static_cast<int>(event.wParam), RunOutcome::kNone};
    else if (event.lParam == 100) run = {100, RunOutcome::kSucceeded};
    else run.outcome = RunOutcome::kFailed;
    return true;
  }
  if (event.kind == AppEventKind::kDeviceRemoved) {
    // A successful run keeps its bar and outcome when the device leaves at its
    // final reset, even on a row the run left without colour; a failed run
    // keeps them beside its red row. A device pulled from an uncoloured row
    // otherwise takes its bar along (a failed run whose device went away
    // has cleared its row).
    const std::optional<LayerRow> row = core_.LayerRows().Row(event.layer);
    const auto run = runs_.find(event.layer);
    if (run != runs_.end() && run->second.outcome != RunOutcome::kSucceeded && (!row || !row->colour)) runs_.erase(run);
    return true;
  }
  if (event.kind != AppEventKind::kFirmwareLoaded) return false;
  loading_ = false;
  if (event.wParam != 0) firmwarePath_ = event.text;
  return true;
}

int ProductionModel::OnStart() {
  if (core_.Contexts().AnyRunning() || core_.Monitor() == nullptr) return 0;
  return core_.Monitor()->StartPendingDevices();
}

bool ProductionModel::SetRestore(bool restore) {
  if (!ChoicesEnabled()) return false;
  core_.SetRestore(restore);
  return true;
}

bool ProductionModel::ChooseFirmware(const std::string& path) {
  if (!ChoicesEnabled() || core_.Loading() == nullptr || !core_.Loading()->StartLoad(path)) return false;
  loading_ = true;
  return true;
}

bool ProductionModel::ChooseDemo(const std::string& path, bool ticked) {
  if (!ChoicesEnabled()) return false;
  core_.SetDemo(path, ticked);
  return true;
}

}  // namespace tessel
