/*
 * Gives each upgrade an UpgradeRun on its own thread. Start takes the current firmware, spawns a
 * thread that calls Run, and records it with a shared done flag; finished threads are joined at
 * the next Start or in JoinAll. Execute resets the layer's row, builds the flash options from
 * settings and choices, takes demo data and a serial number when configured, then drives a
 * FlashJob whose report and progress callbacks update the row, the device log and the events. End
 * does the result bookkeeping for success and failure. It hands the context back only if the
 * deviceLeaving hook has not already done so.
 */
#include "app/upgrade_thread.h"

#include <chrono>

#include "app/demo_hooks.h"
#include "app/device_context.h"
#include "app/engine_settings.h"
#include "app/event_queue.h"
#include "app/firmware_loader.h"
#include "app/layer_map.h"
#include "app/layer_table.h"
#include "app/misc_command.h"
#include "app/report_prompts.h"
#include "app/sn_lease.h"
#include "app/ui_colour.h"
#include "discovery/usb_storage.h"
#include "flashing/flash_job.h"
#include "flashing/upgrade_batch.h"
#include "image/update_image.h"
#include "support/log_file.h"

namespace tessel {

namespace {

// One run of one context, on its thread. Only this run changes its context,
// and only while the context is marked running.
class UpgradeRun {
 public:
  UpgradeRun(UpgradeEnvironment& env, int index, std::shared_ptr<const LoadedFirmware> firmware)
      : env_(env), index_(index), firmware_(std::move(firmware)) {}

  void Execute() {
    start_ = std::chrono::steady_clock::now();
    // A copy: later changes to the device go back through SetDevice.
    const DeviceContext context = env_.contexts->Get(index_);
    DeviceDescriptor device = context.device;
    layer_ = device.layer;
    // Waits first, so the core's arrival read and this run never talk to the device at once.
    if (env_.waitDeviceFree) env_.waitDeviceFree(layer_);
    // Clears the colour and results left by an earlier run on this layer.
    env_.rows->SetColour(layer_, std::nullopt);
    env_.contexts->RemoveResults(layer_);
    // Even without firmware, End(false) counts the failure and colours the row.
    if (!firmware_ || !firmware_->image) {
      message_ = "No firmware is loaded";
      return End(false);
    }
    // The chip comes from the firmware and is written back to the context.
    device.deviceType = firmware_->Chip();
    env_.contexts->SetDevice(index_, device);
    if (env_.choices) choices_ = env_.choices();

    ApplyEngineSettings(env_.settings, options_);
    options_.jobKind = choices_.restore ? 2 : 1;
    options_.timing = env_.timing;
    options_.runnerTiming = env_.runnerTiming;
    if (!env_.uidPossible) options_.uidPrefix.clear();
    // A key hash is passed only when eFuse handling is on and the firmware carries one.
    if (options_.efuse != EfuseMode::kOff && firmware_->hasKeyHash) options_.keyHash = KeyHashOf(*firmware_);
    // Short-circuit order: when demo preparation fails, no serial number is taken.
    if (!PrepareDemo() || !TakeSerialNumber()) return End(false);
    if (env_.settings.enforcePcba)
      options_.hooks.pcbaMisc = [this](CRKDevice& d) { return HandlePcbaMisc(Target(d), *firmware_->image); };
    options_.hooks.deviceLeaving = [this] {
      // The device re-enumerates after the reset: the context is free for the
      // monitor from here on, and this run does not touch it again.
      finishTime_ = env_.settings.loopTest && env_.nowSeconds ? env_.nowSeconds() : 0;
      env_.contexts->MarkNotRunning(index_, finishTime_);
      contextReleased_ = true;
    };
    // Declared before job, so it is destroyed after it; options_ keeps only the raw pointer.
    std::unique_ptr<UsbStorage> storage;
    if (env_.backends.storage) storage = std::make_unique<UsbStorage>(*env_.backends.storage);
    options_.storage = storage.get();
    options_.debugBridge = env_.backends.debugBridge.get();
    options_.camera = env_.backends.camera.get();

    const AppSettings& s = env_.settings;
    DeviceScanner scanner(*env_.host, s.mscTimeout, s.rockusbTimeout, s.supportLowUsb, env_.clock, env_.scanTiming);
    scanner.InitTables();
    scanner.AddDevice(Msc, static_cast<uint16_t>(s.mscVid), static_cast<uint16_t>(s.mscPid));
    FlashJob job(scanner, *firmware_->image, env_.deviceLog, options_);
    job.OnReport([this](const JobReport& r) { OnReport(r); });
    job.OnProgress([this](uint32_t, int kind, uint64_t total, uint64_t current, int state) {
      OnProgress(kind, total, current, state);
    });
    job.SetUsbSerial(DebugBridgeSerial(*env_.host, device));
    const FlashJobResult result = job.Run(device, std::make_unique<CRKUsbComm>(*env_.host, env_.deviceLog, env_.comm));
    if (!result.ok) {
      // A failed step leaves kNone and an empty message, so End takes the reason from the row.
      message_ = SetupFailureText(result.setupFailure);
      error_ = result.error;
      return End(false);
    }
    message_ = Prompt(choices_.restore ? "IDS_RESTORE_SUCCESS" : "IDS_UPGRADE_SUCCESS");
    if (!result.serialNumber.empty()) message_ += " " + result.serialNumber;
    End(true);
  }

 private:
  static KeyHash KeyHashOf(const LoadedFirmware& f) {
    KeyHash k;
    k.keyBits = f.keyBits;
    k.hash = f.keyHash;
    k.hashLength = f.keyHashLength;
    k.efuse = f.efuse;
    return k;
  }

  // Without a text source the result is empty, and End then falls back to the row text or the
  // engine's error.
  std::string Prompt(std::string_view key) const { return env_.promptText ? env_.promptText(key) : std::string(); }

  std::string SetupFailureText(FlashSetupFailure failure) const {
    switch (failure) {
      case FlashSetupFailure::kDevice: return Prompt("IDS_ERRBYCREATEDEVICEFAIL");
      case FlashSetupFailure::kTransport: return Prompt("IDS_ERRBYCREATECOMMFAIL");
      case FlashSetupFailure::kRunner: return Prompt("IDS_ERRBYSETOBJECTFAIL");
      case FlashSetupFailure::kNone: break;
    }
    return {};  // a step failed: its report is the reason
  }

  ExtrasTarget Target(CRKDevice& d) {
    return ExtrasTargetFor(
        d, env_.deviceLog,
        [this](uint32_t, int kind, uint64_t total, uint64_t current, int state) {
          OnProgress(kind, total, current, state);
        },
        options_.readBackCheckOff);
  }

  // The demo data chosen for the runs.
  bool PrepareDemo() {
    // Nothing ticked or no path: the run goes on without demo data.
    if (!choices_.demoTicked || choices_.demoPath.empty()) return true;
    const char* failure = PrepareDemoData(choices_.demoPath, choices_.demoConfig, *firmware_->image, env_.deviceLog,
                                          [this](CRKDevice& d) { return Target(d); }, options_);
    // A non-null result is the prompt key of the failure.
    if (failure) message_ = Prompt(failure);
    return failure == nullptr;
  }

  bool TakeSerialNumber() {
    // Off, or no pool: the run goes on without a serial number.
    if (!env_.settings.snDllOn || env_.snPool == nullptr) return true;
    // Set before Take, so End still calls Finish after a failed take.
    sn_.emplace(env_.snPool, layer_);
    const SnTakeResult taken = sn_->Take(options_);
    if (taken != SnTakeResult::kOk) {
      message_ = Prompt(SnTakePromptKey(taken));
      return false;
    }
    env_.contexts->SetSnIndex(index_, sn_->Index());
    return true;
  }

  void OnReport(const JobReport& r) {
    ReportPlace place;
    if (!r.layer.empty() && r.layer != layer_) {
      // The device came back on another layer: the row, the log and the
      // context follow it.
      place.oldLayer = layer_;
      layer_ = r.layer;
      // After deviceLeaving the context belongs to the monitor, so only this run's own layer
      // follows the device.
      if (!contextReleased_) {
        DeviceDescriptor device = env_.contexts->Get(index_).device;
        device.layer = layer_;
        env_.contexts->SetDevice(index_, device);
      }
    }
    place.layer = layer_;
    place.layerNumber = env_.layers->NumberOf(layer_);
    // Key-hash reports skip the reset flag and the serial lease.
    if (!r.keyHash) SideEffects(r.code);
    const ReportLine line = r.keyHash ? KeyHashPrompt(env_.promptText, r.code, place)
                                      : StepPrompt(env_.promptText, r.code, r.data, r.text, place);
    // An empty text reaches neither the row nor the log.
    if (line.text.empty()) return;
    env_.rows->SetText(layer_, line.text);
    if (env_.deviceLog) env_.deviceLog->Record("%s", line.logLine.c_str());
  }

  void SideEffects(int32_t code) {
    // The reset flag is set at the reset step and cleared when the reset fails or the device is
    // found again.
    if (code == kStepMutexResetDevice) env_.contexts->SetResetInProgress(true);
    if (code == kReportResetFailed || code == kReportDeviceFoundAgain) env_.contexts->SetResetInProgress(false);
    if (sn_) sn_->OnReport(code);
  }

  void OnProgress(int kind, uint64_t total, uint64_t current, int state) {
    const std::optional<ProgressLine> p = ProgressPrompt(env_.promptText, kind, total, current, state);
    // One event per percent and kind: the front end is not flooded.
    if (!p || p->text.empty() || (p->percent == lastPercent_ && kind == lastKind_)) return;
    lastPercent_ = p->percent;
    lastKind_ = kind;
    env_.rows->SetText(layer_, p->text);
    env_.events->Post(AppEventKind::kUpgradeProgress, p->percent, 0, layer_);
  }

  void End(bool ok) {
    // Whole seconds since Execute began, on the steady clock, truncated.
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_).count();
    const uint32_t number = env_.layers->NumberOf(layer_);
    if (sn_) sn_->Finish();  // a number that no ID block carries goes back
    DeviceContexts& contexts = *env_.contexts;
    // The lists, counters and rows are current before the front end hears of the end.
    if (ok) {
      contexts.AddSuccess(SuccessRecord{layer_, number, seconds});
      // Stays green with its message when the job does not end in a plain reset: disk flags set,
      // no final reset, or MSC upgrade support.
      if (options_.diskFlags != 0 || !options_.finalReset || options_.mscUpgradeSupport) {
        env_.rows->SetColour(layer_, kColourPass);
        env_.rows->SetText(layer_, message_);
      } else {
        env_.rows->SetText(layer_, "");  // the device was reset and comes back
      }
      contexts.CountSuccess();
      if (env_.deviceLog) env_.deviceLog->Record("%s", LayerLogLine(number, layer_, message_, false).c_str());
      // Only when the deviceLeaving hook has not already handed the context back.
      if (!contextReleased_) contexts.MarkNotRunning(index_, finishTime_);
      // A third value of 100 tells the front end of a success; -1 below tells it of a failure.
      env_.events->Post(AppEventKind::kUpgradeProgress, 0, 100, layer_);
      return;
    }
    // Other runs keep the firmware they took at Start through their own shared reference.
    if (env_.dropFirmware) env_.dropFirmware();
    contexts.CountFailure();
    bool release = false;
    // An empty message means a step failed and its report already wrote the row text.
    if (message_.empty()) {
      message_ = env_.rows->Text(layer_);
      if (message_.empty()) message_ = error_;  // no language texts: the engine's own words
      bool present = false;
      const bool looked = env_.isDeviceAlive && env_.isDeviceAlive(layer_, present);
      // Only a look that succeeded and found no device releases the context; a failed look keeps
      // the row red.
      release = looked && !present;
      if (release) env_.rows->ClearRow(layer_);
      else env_.rows->SetColour(layer_, kColourFail);
    } else {
      env_.rows->SetColour(layer_, kColourFail);
      env_.rows->SetText(layer_, message_);
      if (env_.deviceLog) env_.deviceLog->Record("%s", LayerLogLine(number, layer_, message_, true).c_str());
    }
    contexts.AddFailure(FailureRecord{layer_, number, message_});
    if (!contextReleased_) {
      if (release) contexts.Release(index_);
      else contexts.MarkNotRunning(index_, finishTime_);
    }
    env_.events->Post(AppEventKind::kUpgradeProgress, 0, -1, layer_);
  }

  UpgradeEnvironment& env_;
  const int index_;
  std::shared_ptr<const LoadedFirmware> firmware_;
  std::chrono::steady_clock::time_point start_;
  std::string layer_;
  UpgradeChoices choices_;
  FlashJobOptions options_;
  std::string message_;
  std::string error_;
  std::optional<SnLease> sn_;
  int64_t finishTime_ = 0;
  bool contextReleased_ = false;
  int lastPercent_ = -1;
  int lastKind_ = -1;
};

}  // namespace

UpgradeThreads::UpgradeThreads(UpgradeEnvironment environment) : env_(std::move(environment)) {}

UpgradeThreads::~UpgradeThreads() { JoinAll(); }

// With no firmware source the run gets null and ends as a failure with "No firmware is loaded".
void UpgradeThreads::Run(int index) { Run(index, env_.firmware ? env_.firmware() : nullptr); }

void UpgradeThreads::Run(int index, std::shared_ptr<const LoadedFirmware> firmware) {
  UpgradeRun(env_, index, std::move(firmware)).Execute();
}

bool UpgradeThreads::Start(int index) {
  // Reaps threads that finished, so workers_ holds only live or unjoined runs.
  JoinFinished();
  // Taken here, on the starting thread: a firmware dropped after this start
  // (another run failed) stays this run's.
  std::shared_ptr<const LoadedFirmware> firmware = env_.firmware ? env_.firmware() : nullptr;
  if (!firmware) return false;  // nothing to upgrade with
  // Shared by the thread and its Worker entry; written and read only under lock_.
  auto done = std::make_shared<bool>(false);
  // Held while the thread is created and recorded, so the thread's write of done waits until its
  // entry exists.
  std::lock_guard<std::mutex> lock(lock_);
  try {
    std::thread thread([this, index, done, firmware = std::move(firmware)]() mutable {
      Run(index, std::move(firmware));
      std::lock_guard<std::mutex> guard(lock_);
      *done = true;
    });
    workers_.push_back(Worker{std::move(thread), done});
  } catch (const std::system_error&) {
    return false;  // no thread: the caller marks the context not running
  }
  return true;
}

void UpgradeThreads::JoinFinished() {
  std::vector<std::thread> finished;
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      // A done thread may still be returning from its lambda; the join below waits for that.
      if (*it->done) {
        finished.push_back(std::move(it->thread));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined outside lock_, so threads still running can set their done flags meanwhile.
  for (auto& t : finished) t.join();
}

void UpgradeThreads::JoinAll() {
  std::vector<Worker> all;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Takes every recorded worker; a thread started after the swap is not joined by this call.
    all.swap(workers_);
  }
  for (auto& w : all)
    if (w.thread.joinable()) w.thread.join();
}

}  // namespace tessel
