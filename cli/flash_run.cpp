/*
 * Reads the flash options of a device command, turns them into FlashRunOptions, and runs one
 * FlashJob against one device. The engine's phase, progress and step callbacks run under one mutex
 * shared with a watchdog thread; they feed a PhaseTracker and the progress renderer. The watchdog
 * ends the whole process when nothing has moved for the stall timeout. After the job returns, the
 * outcome is built from the result and the tracker. An interrupted run is reported first, then a
 * failure with advice, and otherwise a summary of what was written.
 */
#include "cli/flash_run.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "cli/arg_reader.h"
#include "cli/command.h"
#include "cli/flash_phases.h"
#include "cli/interrupt.h"
#include "cli/job_setup.h"
#include "discovery/device_scanner.h"
#include "image/firmware_info.h"
#include "image/update_image.h"
#include "rockusb/rk_usb_comm.h"
#include "support/log_file.h"
#include "support/text_util.h"

namespace tessel::cli {

namespace {

// What a person can do about a failure in this phase.
const char* AdviceFor(const FlashJobResult& r) {
  // A read-back mismatch is checked before the phase, since it calls for the same advice wherever
  // it happened.
  if (r.mismatch) return "The flash did not keep what was written; try again, and replace the device if it repeats.";
  switch (r.failedPhase) {
    case FlashPhase::kLoader:
      return "The boot ROM did not take the loader: check that the package is for this device, power-cycle it "
             "and enter Maskrom mode again.";
    case FlashPhase::kWaitRamLoader:
    case FlashPhase::kWaitLoader:
    case FlashPhase::kWaitBoot:
      return "The device did not come back: check cable, hub and power, power-cycle the device and retry.";
    case FlashPhase::kCheckChip: return "The package is for another chip: use the package made for this device.";
    default: return "Power-cycle the device, enter Maskrom mode again and retry.";
  }
}

}  // namespace

// Returns false for an option it does not know, so the caller can offer it to other parsers; ok
// turns false when a known option has a bad or out-of-range value (--band takes 1 to 6).
bool FlashDeviceArgs::Take(ArgReader& r, bool& ok) {
  ok = true;
  if (r.Is("--json")) json = true;
  else if (r.Is("--no-verify")) noVerify = true;
  else if (r.Is("--wait-boot")) waitBoot = true;
  else if (r.Is("--layer")) ok = r.Value(layer) && (IsLayer(layer) || r.Refuse(LayerProblem("--layer", layer)));
  else if (r.Is("--flash-file")) ok = r.Value(usb.storageFile);
  else if (r.Is("--log-dir")) ok = r.Value(logDir);
  else if (r.Is("--band")) ok = r.Number(1, 6, band, "--band takes 1 to 6");
  else if (r.Is("--wait")) ok = r.Number(0, 3600, waitSeconds, "--wait takes seconds (0 to 3600)");
  else if (r.Is("--stall-timeout")) ok = r.Number(0, 86400, stallSeconds, "--stall-timeout takes seconds (0: never)");
  else return false;
  return true;
}

bool FlashDeviceArgs::Check(ArgReader& r) const {
  // A flash file is only accepted when a scene is given, that is, with --emulate.
  if (!usb.storageFile.empty() && usb.scenePath.empty()) return r.Refuse("--flash-file works with --emulate only");
  return true;
}

FlashRunOptions FlashDeviceArgs::Run(const char* command, const FlashJobOptions& job, const UsbHostSession& session,
                                     const std::string& logFolder, Interrupt* interrupt) const {
  FlashRunOptions run;
  run.command = command;
  run.job = job;
  // The session's sleep gets the interrupt's flag when there is an interrupt, and null otherwise.
  run.job.timing.sleep = SessionSleep(session, interrupt ? interrupt->Flag() : nullptr);
  run.interrupt = interrupt;
  run.json = json;
  run.noVerify = noVerify;
  run.waitBoot = waitBoot;
  run.band = band;
  run.stallSeconds = stallSeconds;
  run.logDir = logFolder;
  return run;
}

FlashRunOutcome RunFlashJob(const FlashRunOptions& o, DeviceScanner& scanner, platform::UsbHost& host,
                            const DeviceDescriptor& device, const UpdateImage& image, LogFile& log,
                            ProgressRenderer& renderer) {
  FlashJobOptions options = o.job;
  ApplyEngineOptions(o.noVerify, o.band, options);
  options.waitForBoot = o.waitBoot;
  RkCommSettings settings;
  // The USB link gets the same pauses and the same stop flag as the job, so a stop reaches both.
  settings.sleep = options.timing.sleep;  // the session's pauses
  if (o.interrupt) settings.stop = o.interrupt->Flag();
  FlashJob job(scanner, image, &log, options);
  if (o.onReport) job.OnReport(o.onReport);

  const auto clock = SteadySeconds();
  renderer.SetLayer(device.layer);
  PhaseTracker phases(clock);
  // The callbacks run on the job's thread and the watchdog on its own thread; every touch of the
  // renderer, the tracker, written, resetAt and restartRefused takes this lock.
  std::mutex lock;  // the renderer and the tracker are shared with the watchdog
  uint64_t written = 0;
  double resetAt = -1;         // when the final reset began
  // Set when the final reset phase begins while a stop is already requested; MarkInterrupted uses
  // it to judge the outcome.
  bool restartRefused = false;  // the stop came before it: the reset was not sent
  // Renders a phase only when the tracker says it changed, so repeated reports do not print it
  // again.
  const auto enter = [&](const UserPhase& u) {
    if (phases.Enter(u)) renderer.Phase(u.name, u.text);
  };
  job.OnPhase([&](FlashPhase p) {
    std::lock_guard guard(lock);
    enter(PhaseOf(p));
    if (p == FlashPhase::kFinalReset) {
      resetAt = clock();
      restartRefused = o.interrupt && o.interrupt->Requested();
    }
  });
  job.OnProgress([&](uint32_t, int step, uint64_t total, uint64_t done, int state) {
    std::lock_guard guard(lock);
    const UserPhase u = PhaseOfProgress(step, phases.Current());
    enter(u);
    // Byte counts are shown for writing and verifying, but only the download step sets written, so
    // the summary counts bytes written and not bytes read back.
    if (step == kProgressDownloadImage || step == kProgressCheckImage) {
      renderer.Bytes(done, total);
      if (step == kProgressDownloadImage) written = done;
    } else if (state == kProgressFinal) {
      // A final report re-announces the phase, which replaces the busy display.
      renderer.Phase(u.name, u.text);  // the busy spell is over
    } else {
      renderer.Busy(done, total);
    }
  });
  if (o.json) {
    // Step events are printed only with --json, timestamped by the same clock as the phases.
    job.OnStep([&](uint32_t layerId, int32_t code, uintptr_t data) {
      std::lock_guard guard(lock);
      PrintStepEvent(device.layer, layerId, code, data, clock());
    });
  }

  // A device that stops answering must not hold the command forever.
  std::atomic<bool> finished{false};
  std::thread watchdog;
  if (o.stallSeconds > 0) {
    // Polls every 250 ms under the lock. finished is checked again after taking the lock, so a job
    // that has just ended is never reported as stalled.
    watchdog = std::thread([&] {
      while (!finished) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        std::lock_guard guard(lock);
        if (finished || renderer.IdleSeconds() < o.stallSeconds) continue;
        renderer.Finish();
        phases.Stop();
        DeviceOutcome stalled;
        stalled.layer = device.layer;
        stalled.phase = phases.Current().name;
        stalled.flash = phases.StateAtEnd(Verdict::kFail);
        stalled.seconds = clock();
        stalled.phaseSeconds = phases.Seconds();
        stalled.message = "nothing moved for " + std::to_string(o.stallSeconds) + " seconds; giving up";
        log.Record("<LAYER %s> ERROR:%s in phase %s", device.layer.c_str(), stalled.message.c_str(),
                   stalled.phase.c_str());
        if (o.json) PrintResultEvent(stalled, kExitFailure, clock());
        std::fprintf(stderr, "tessel %s: layer %s %s\nPower-cycle the device and retry.\n", o.command,
                     device.layer.c_str(), stalled.FailureText().c_str());
        std::fflush(nullptr);
        // _Exit ends the process without unwinding or running exit handlers, so the fflush before
        // it is what gets the report and the event out; the thread never returns.
        std::_Exit(kExitFailure);
      }
    });
  }

  FlashRunOutcome run;
  // Blocks until the job ends; the callbacks above fire from inside this call.
  run.result = job.Run(device, std::make_unique<CRKUsbComm>(host, &log, settings));
  std::unique_lock guard(lock);
  // finished is set under the lock, then the lock is released before the join, because the
  // watchdog needs the lock to finish its poll and see the flag; it is taken again for the rest.
  finished = true;
  guard.unlock();
  if (watchdog.joinable()) watchdog.join();
  guard.lock();

  phases.Stop();
  renderer.Finish();
  run.written = written;
  run.outcome = OutcomeOf(device.layer, run.result, phases, clock(), image.Chip());
  // MarkInterrupted may leave the verdict as it was; in that case the run is reported below like
  // any other failure or pass.
  if (o.interrupt && o.interrupt->Requested()) {
    MarkInterrupted(run.outcome, restartRefused);
    if (run.outcome.verdict == Verdict::kInterrupted) {
      log.Record("<LAYER %s> ERROR:%s", device.layer.c_str(), run.outcome.FailureText().c_str());
      run.summary = "layer " + device.layer + " " + run.outcome.FailureText();
      return run;
    }
  }
  const DeviceOutcome& out = run.outcome;
  if (!run.result.ok) {
    run.summary = "layer " + device.layer + " " + out.FailureText();
    run.advice = AdviceFor(run.result);
    return run;
  }
  // written is divided by 1e6, so 123456789 bytes prints as "123.5 MB". A bare loader package
  // reports only the ID block.
  run.summary = image.IsBareLoader()
                    ? StringPrintf("flashed the loader's ID block onto layer %s in %s", device.layer.c_str(),
                                   FormatDuration(out.seconds).c_str())
                    : StringPrintf("flashed %s onto layer %s: %.1f MB written%s in %s",
                                   FirmwareVersionText(image.Version()).c_str(), device.layer.c_str(),
                                   static_cast<double>(written) / 1e6, o.noVerify ? "" : " and verified",
                                   FormatDuration(out.seconds).c_str());
  // Only when --wait-boot was given and the final reset was reached; the time shown is the run's
  // seconds minus the moment the reset began.
  if (o.waitBoot && resetAt >= 0)
    run.backAgain = StringPrintf("the device came back in Loader mode on layer %s, %.1f s after the reset",
                                 out.EndLayer().c_str(), out.seconds - resetAt);
  return run;
}

}  // namespace tessel::cli
