// The work of a flash job after its plan ran: the application's demo data and
// misc rewrites (hooks), the extra reset with a sub code, and the final reset
// with the pauses around it.
#include <mutex>

#include "discovery/usb_storage.h"
#include "flashing/flash_job.h"
#include "image/update_image.h"
#include "platform/named_mutex.h"
#include "support/log_file.h"

namespace tessel {

// A hook with its START report and the FAIL or PASS after it; the hook has
// logged its own failure.
bool FlashJob::HookStep(const std::function<bool(CRKDevice&)>& hook, int32_t report, const char* what,
                        FlashJobResult& result) {
  if (!hook) return true;
  Phase(FlashPhase::kDemoData);
  Report(report);
  if (hook(*runner_->Device())) {
    Report(report + kReportPass);
    return true;
  }
  Report(report + kReportFail);
  return Failed(FlashPhase::kDemoData, -1, what, result);
}

bool FlashJob::Finish(FlashJobResult& result) {
  CRKDevice& d = *runner_->Device();
  const FlashJobHooks& hooks = options_.hooks;
  if (!HookStep(hooks.demoImage, kReportDownloadDemo, "the demo image could not be written", result)) return false;
  if (hooks.pcbaMisc) {
    Phase(FlashPhase::kDemoData);
    if (!hooks.pcbaMisc(d)) {
      if (log_) log_->Record("Layer<%s> ERROR:HandlePcbaMisc-->HandlePcbaMisc failed", d.GetLayerName().c_str());
      return Failed(FlashPhase::kDemoData, -1, "the misc block could not be set for the board test", result);
    }
  }
  if (!HookStep(hooks.demoConfig, kReportDownloadDemo, "the demo files could not be written", result)) return false;

  if (options_.additionSubcode != 0) {
    Phase(FlashPhase::kFinalReset);
    Report(kReportSubcodeReset);
    if (!d.ResetDevice(options_.additionSubcode)) {
      Report(kReportSubcodeResetFailed);
      return Failed(FlashPhase::kFinalReset, -1,
                    "the device did not take the reset with sub code " + std::to_string(options_.additionSubcode),
                    result);
    }
  }
  Pause(options_.beforeResetDelayMs);
  if (!FinalReset(result)) return false;
  Pause(options_.afterResetDelayMs);
  if (!result.deviceReset) return true;
  if (options_.rebootToMaskrom) return WaitFor(Maskrom, kStepWaitMaskrom, FlashPhase::kWaitBoot, result);
  if (!options_.waitForBoot) return true;
  Pause(options_.resetSettleMs);
  return WaitFor(Loader, 0, FlashPhase::kWaitBoot, result);
}

// After the plan: a device that stays in Rockusb mode is reset; after the
// mass-storage stage the device may be told to restart from there.
bool FlashJob::FinalReset(FlashJobResult& result) {
  if (image_.IsBareLoader() || options_.diskFlags == 0) return !options_.finalReset || ResetAfterUpgrade(result);
  if (!options_.resetMscAfterCopy) return true;
  Phase(FlashPhase::kFinalReset);
  Report(kStepResetMsc);
  if (!options_.storage || !options_.storage->SendExtCommand(runner_->Descriptor(), kMscResetDevice, log_)) {
    Report(kStepResetMsc + kReportFail);
    return Fail(FlashPhase::kFinalReset, -1, "the mass-storage device did not take the restart", result);
  }
  Report(kStepResetMsc + kReportPass);
  return true;
}

// One reset at a time, as the plan's resets. A device that came from mass
// storage (and is not a switched camera) is first disconnected from USB.
bool FlashJob::ResetAfterUpgrade(FlashJobResult& result) {
  CRKDevice& d = *runner_->Device();
  const std::string layer = d.GetLayerName();
  Phase(FlashPhase::kFinalReset);
  Report(kStepResetDevice);
  platform::NamedMutex resetMutex(kResetMutexName);
  const bool disconnected = options_.mscUpgradeSupport && !result.switchedFromCamera;
  if (!disconnected) {
    if (options_.hooks.deviceLeaving) options_.hooks.deviceLeaving();
  } else {
    if (log_) log_->Record("Layer<%s> DisconnectUsbReset", layer.c_str());
    bool ok;
    {
      platform::NamedMutexLock lock(resetMutex);
      if (!lock.Held()) {
        Report(kStepResetDevice + kReportFail);
        return Failed(FlashPhase::kFinalReset, -1, lock.Why(), result);
      }
      ok = d.DisconnectUsbReset();
    }
    if (!ok) {
      Report(kStepResetDevice + kReportFail);
      return Failed(FlashPhase::kFinalReset, -1, "the device did not take the disconnection from USB", result);
    }
    Pause(options_.disconnectPauseMs);
  }
  if (log_) log_->Record("Layer<%s> ResetDevice", layer.c_str());
  Pause(options_.finalResetPauseMs);
  bool reset;
  {
    platform::NamedMutexLock lock(resetMutex);
    if (!lock.Held()) {
      Report(kStepResetDevice + kReportFail);
      return Failed(FlashPhase::kFinalReset, -1, lock.Why(), result);
    }
    reset = d.ResetDevice(options_.rebootToMaskrom ? kResetDisconnectUsb : kResetPlain);
  }
  // This reset stands in for the plan's last one, whose failure fails the
  // run. A device that leaves at once cannot answer, which ResetDevice takes
  // as success; one that never got the command (a stalled or vanished pipe),
  // refused it or answered garbled still runs its loader, not the new
  // firmware, and must not be shown as done. After the disconnect reset,
  // whose answer counted, the device may well be gone already.
  if (!reset && !disconnected) {
    Report(kStepResetDevice + kReportFail);
    return Failed(FlashPhase::kFinalReset, -1, d.LastError(), result);
  }
  result.deviceReset = true;
  Report(kStepResetDevice + kReportPass);
  return true;
}

}  // namespace tessel
