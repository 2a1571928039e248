#include "cli/flash_run.h"

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "cli/flash_phases.h"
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
  if (r.mismatch) return "The flash did not keep what was written; try again, and replace the device if it repeats.";
  switch (r.failedPhase) {
    case FlashPhase::kLoader:
      return "The boot ROM did not take the loader: check that the package is for this device, power-cycle it "
             "and enter Maskrom mode again.";
    case FlashPhase::kWaitRamLoader:
    case FlashPhase::kWaitLoader:
    case FlashPhase::kWaitBoot:
      return "The device did not come back: check cable, hub and power, power-cycle the device and retry.";
    case FlashPhase::kCheckChip: return "The package is for another chip.";
    default: return "Power-cycle the device, enter Maskrom mode again and retry.";
  }
}

}  // namespace

FlashRunOutcome RunFlashJob(const FlashRunOptions& o, DeviceScanner& scanner, platform::UsbHost& host,
                            const DeviceDescriptor& device, const UpdateImage& image, LogFile& log,
                            ProgressRenderer& renderer) {
  FlashJobOptions options = o.job;
  ApplyEngineOptions(o.noVerify, o.band, options);
  options.waitForBoot = o.waitBoot;
  FlashJob job(scanner, image, &log, options);

  std::mutex lock;  // the renderer is shared with the watchdog
  uint64_t written = 0;
  FlashPhase current = FlashPhase::kLoader;
  job.OnPhase([&](FlashPhase p) {
    std::lock_guard guard(lock);
    current = p;
    const UserPhase u = PhaseOf(p);
    renderer.Phase(u.name, u.text);
  });
  job.OnProgress([&](uint32_t, int step, uint64_t total, uint64_t done, int state) {
    std::lock_guard guard(lock);
    switch (step) {
      case kProgressDownloadImage:
        renderer.Phase("write", "Writing");
        renderer.Bytes(done, total);
        written = done;
        break;
      case kProgressCheckImage:
        renderer.Phase("verify", "Verifying");
        renderer.Bytes(done, total);
        break;
      case kProgressLowerFormat:
        renderer.Phase("format", "Low-level formatting");
        [[fallthrough]];
      default:
        if (state == kProgressFinal) {
          const UserPhase u = PhaseOf(current);
          renderer.Phase(u.name, u.text);
        } else {
          renderer.Busy(done, total);
        }
    }
  });

  // A device that stops answering must not hold the command forever.
  std::atomic<bool> finished{false};
  std::thread watchdog;
  if (o.stallSeconds > 0) {
    watchdog = std::thread([&] {
      while (!finished) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        std::lock_guard guard(lock);
        if (finished || renderer.IdleSeconds() < o.stallSeconds) continue;
        const std::string message = "nothing moved for " + std::to_string(o.stallSeconds) + " seconds in phase " +
                                    FlashPhaseName(current) + "; giving up";
        renderer.Finish(false, message);
        log.Record("<LAYER %s> ERROR:%s", device.layer.c_str(), message.c_str());
        std::fprintf(stderr, "tessel %s: %s. Power-cycle the device and retry.\n", o.command, message.c_str());
        std::fflush(nullptr);
        std::_Exit(1);
      }
    });
  }

  FlashRunOutcome outcome;
  const auto start = std::chrono::steady_clock::now();
  RkCommSettings settings;
  settings.sleep = options.timing.sleep;  // the session's pauses
  outcome.result = job.Run(device, std::make_unique<CRKUsbComm>(host, &log, settings));
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  {
    std::lock_guard guard(lock);
    finished = true;
  }
  if (watchdog.joinable()) watchdog.join();
  outcome.written = written;

  const FlashJobResult& result = outcome.result;
  if (!result.ok) {
    outcome.summary = std::string("failed in phase ") + FlashPhaseName(result.failedPhase) + " (code " +
                      std::to_string(result.code) + "): " + result.error;
    if (result.mismatch)
      outcome.summary += StringPrintf("; read-back of %s differs at byte 0x%" PRIx64 " (LBA 0x%x)",
                                      result.mismatch->partition.c_str(), result.mismatch->offset,
                                      result.mismatch->lba);
    outcome.advice = AdviceFor(result);
    return outcome;
  }
  outcome.summary =
      image.IsBareLoader()
          ? StringPrintf("flashed the loader's ID block onto layer %s in %s", device.layer.c_str(),
                         FormatDuration(outcome.seconds).c_str())
          : StringPrintf("flashed %s onto layer %s: %.1f MB written%s in %s",
                         FirmwareVersionText(image.Version()).c_str(), device.layer.c_str(),
                         static_cast<double>(written) / 1e6, o.noVerify ? "" : " and verified",
                         FormatDuration(outcome.seconds).c_str());
  return outcome;
}

}  // namespace tessel::cli
