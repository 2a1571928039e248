#pragma once
// The production screen's model: the table of layers with the device on each
// port and its last prompt or progress text and colour, the success and
// failure lists, the three counters, the upgrade/restore choice, the start
// button, the firmware and demo choices, and the captions of the current
// language. Like the wizard it runs on the front end's thread: the front end
// hands it the events it drained and the clicks, and draws View(). How the
// screen is shown is the window's business.
#include <map>
#include <string>
#include <vector>

#include "app/device_context.h"
#include "app/event_queue.h"
#include "app/firmware_loader.h"
#include "app/layer_table.h"
#include "app/multi_language.h"

namespace tessel {

class AppCore;

// How the last run on a port ended; a new run on the port clears it.
enum class RunOutcome { kNone, kSucceeded, kFailed };

// A row of the layer table with the progress of the run on its port.
struct ProductionRow : LayerRow {
  int percent = -1;  // the last percentage the run on this layer reported; -1 none yet
  // Also after the device's final reset, which leaves a successful row without
  // colour or text: the operator still sees which ports are done.
  RunOutcome outcome = RunOutcome::kNone;
};

struct ProductionView {
  std::vector<ProductionRow> rows;
  std::vector<SuccessRecord> successes;  // DurationText() for the time column
  std::vector<FailureRecord> failures;
  RunCounters counters;
  bool running = false;       // some context runs
  std::string startCaption;   // IDS_RUN_TEXT, or IDS_STOP_TEXT while running
  bool choicesEnabled = true; // firmware, demo and upgrade/restore: not while running or loading
  bool restore = false;       // "修复" chosen instead of "升级"
  std::string firmwareButton; // the firmware button's caption: IDS_LOADING_FW while a load runs, else empty (its own)
  std::string firmwarePath;   // the firmware loaded from here, empty when none
  FirmwareInfoTexts firmwareInfo;
  bool demoTicked = false;
  std::string demoPath;
  LegacyTexts captions;       // list captions, help, captions of the firmware information
};

class ProductionModel {
 public:
  explicit ProductionModel(AppCore& core);

  ProductionView View() const;
  // kFirmwareLoaded, and the runs' kUpgradeProgress and kDeviceRemoved for
  // the rows' percentages; false for other events.
  bool HandleEvent(const AppEvent& event);
  // The captions again (after a language switch).
  void ReloadTexts();

  // The start button: starts every queued device that a context can take;
  // while runs go on it does nothing (runs end by themselves). Returns the
  // number started.
  int OnStart();
  // The upgrade/restore choice; false (unchanged) while choices are disabled.
  bool SetRestore(bool restore);
  // Loads a firmware file; false while choices are disabled or a load runs.
  bool ChooseFirmware(const std::string& path);
  // The demo data and the tick; false while choices are disabled.
  bool ChooseDemo(const std::string& path, bool ticked);

 private:
  bool ChoicesEnabled() const;

  AppCore& core_;
  LegacyTexts captions_;
  std::string loadingCaption_;
  bool loading_ = false;
  std::string firmwarePath_;
  struct RunMark {
    int percent = -1;
    RunOutcome outcome = RunOutcome::kNone;
  };
  std::map<std::string, RunMark> runs_;  // layer -> its last run
};

}  // namespace tessel
