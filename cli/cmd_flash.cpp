// `tessel flash PACKAGE`: the whole upgrade of one device: the loader for a
// device in Maskrom mode, the checks, the ID block, the reset into Loader mode,
// every partition written and read back, the final reset; with a progress bar
// on a terminal or JSON events.
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "cli/arg_reader.h"
#include "cli/command.h"
#include "cli/device_report.h"
#include "cli/flash_phases.h"
#include "cli/json_out.h"
#include "cli/job_setup.h"
#include "cli/production_options.h"
#include "cli/progress_renderer.h"
#include "cli/usb_host_option.h"
#include "discovery/device_scanner.h"
#include "flashing/flash_job.h"
#include "flashing/step_plan.h"
#include "image/firmware_info.h"
#include "image/update_image.h"
#include "rockusb/rk_usb_comm.h"
#include "support/log_file.h"
#include "support/text_util.h"

namespace tessel::cli {

namespace {

constexpr char kFlashUsage[] =
    "usage: tessel flash PACKAGE [--layer LAYER] [--json] [--emulate SCENE.json [--flash-file OUT]]\n"
    "                    [--wait SECONDS] [--no-verify] [--band 1-6] [--stall-timeout SECONDS]\n"
    "                    [--wait-boot] [--log-dir DIR] [production options]\n\n"
    "Flashes an update image onto the Rockusb device on LAYER, or onto the only one\n"
    "attached: the loader when the device is in Maskrom mode, the ID block, a reset\n"
    "into Loader mode, every partition of the package (read back to check it), and a\n"
    "final reset. A bare loader file (.bin) writes the loader's ID block only; a\n"
    "package of an older generation (RK28, nano) is written whole from LBA 0.\n\n"
    "  --layer LAYER        the device's USB port, as `tessel devices` shows it (1-2-3)\n"
    "  --json               one JSON event per line (phase, progress, busy, step, result;\n"
    "                       docs/json-output.md)\n"
    "%s"
    "  --flash-file OUT     with --emulate: keep the emulated device's disk in OUT\n"
    "  --wait SECONDS       wait that long for a device to be plugged in (default 0)\n"
    "  --no-verify          skip reading the partitions back\n"
    "  --band N             transfer pieces of 2^N x 16 KiB instead of the device's choice\n"
    "  --stall-timeout S    give up when nothing moves for S seconds (default 120, 0: never)\n"
    "  --wait-boot          after the final reset, wait for the device in Loader mode\n"
    "  --log-dir DIR        folder of the device log (default: Log/ beside the program)\n"
    "%s\n"
    "config.ini and Project.ini beside the program steer the device as the window does;\n"
    "the options win over them.\n\n"
    "Exit status: 0 flashed; 1 the package could not be read or flashing failed (the\n"
    "last line says in which phase and why); 2 bad arguments (also: several devices and\n"
    "no --layer); 3 no Rockusb device attached (or none on LAYER).\n";

struct FlashArgs {
  std::string package;
  std::string layer;
  std::string logDir;
  UsbHostOption usb;  // --flash-file is its storage file
  ProductionOptions production;
  bool json = false;
  bool noVerify = false;
  bool waitBoot = false;
  int band = 0;
  int waitSeconds = 0;
  int stallSeconds = 120;
};

// False with a message for bad arguments.
bool ParseArgs(std::vector<std::string> args, FlashArgs& a, std::string& problem) {
  if (!TakeUsbHostOption(args, a.usb, problem) || !TakeProductionOptions(args, a.production, problem)) return false;
  ArgReader r(args, problem);
  while (r.Next()) {
    bool ok = true;
    if (r.Is("--json")) a.json = true;
    else if (r.Is("--no-verify")) a.noVerify = true;
    else if (r.Is("--wait-boot")) a.waitBoot = true;
    else if (r.Is("--layer")) ok = r.Value(a.layer) && (IsLayer(a.layer) || r.Refuse(LayerProblem("--layer", a.layer)));
    else if (r.Is("--flash-file")) ok = r.Value(a.usb.storageFile);
    else if (r.Is("--log-dir")) ok = r.Value(a.logDir);
    else if (r.Is("--band")) ok = r.Number(1, 6, a.band, "--band takes 1 to 6");
    else if (r.Is("--wait")) ok = r.Number(0, 3600, a.waitSeconds, "--wait takes seconds (0 to 3600)");
    else if (r.Is("--stall-timeout"))
      ok = r.Number(0, 86400, a.stallSeconds, "--stall-timeout takes seconds (0: never)");
    else ok = r.Operand(a.package, "PACKAGE");
    if (!ok) return false;
  }
  if (a.package.empty()) return r.Refuse("PACKAGE is missing");
  if (!a.usb.storageFile.empty() && a.usb.scenePath.empty()) return r.Refuse("--flash-file works with --emulate only");
  return true;
}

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

// The one device to flash; false with the exit status and the reason.
bool FindDevice(DeviceScanner& scanner, const FlashArgs& a, DeviceDescriptor& out, int& exit, std::string& why) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(a.waitSeconds);
  for (;;) {
    std::vector<DeviceDescriptor> found;
    const int n = scanner.Search(Maskrom | Loader);
    for (int i = 0; i < n; ++i) {
      DeviceDescriptor d;
      if (scanner.GetDevice(i, d) && (a.layer.empty() || d.layer == a.layer)) found.push_back(d);
    }
    if (found.size() == 1) {
      out = found[0];
      return true;
    }
    if (found.size() > 1) {
      std::string list;
      for (const auto& d : found) list += (list.empty() ? "" : ", ") + d.layer;
      why = "several devices (" + list + "); choose one with --layer";
      exit = kExitUsage;
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  why = a.layer.empty() ? "no Rockusb device (Maskrom or Loader) is attached"
                        : "no Rockusb device on layer " + a.layer;
  exit = kExitNoDevice;
  return false;
}

int RunFlash(const std::vector<std::string>& rawArgs) {
  if (WantsHelp(rawArgs)) {
    std::printf(kFlashUsage, kUsbHostOptionHelp, kProductionOptionsHelp);
    return kExitOk;
  }
  FlashArgs a;
  std::string problem;
  const EarlyEnd early("flash", WantsJson(rawArgs));
  if (!ParseArgs(rawArgs, a, problem)) return early.Usage(problem);

  UpdateImage image;
  if (!OpenPackage(a.package, image, problem)) return early.Fail(kSetupPhase, problem, kExitFailure);

  UsbHostSession usb;
  if (!OpenHost("flash", a.usb, usb, problem)) return early.Fail(kSetupPhase, problem, kExitFailure);
  const ProductionSetup setup("flash", a.production);
  UpgradeBatchOptions config;
  setup.Apply(config);
  DeviceScanner scanner(*usb.host, config.mscWaitSeconds, config.rockusbWaitSeconds, config.includeUsb11Hosts);
  scanner.InitTables();
  DeviceDescriptor device;
  int exit = kExitOk;
  if (!FindDevice(scanner, a, device, exit, problem)) return early.Fail(kFindPhase, problem, exit, a.layer);

  const std::string logDir = DeviceLogFolder(a.logDir);
  LogFile log(logDir, "Log", true);

  FlashJobOptions options = config.job;
  ApplyEngineOptions(a.noVerify, a.band, options);
  options.waitForBoot = a.waitBoot;
  FlashJob job(scanner, image, &log, options);

  FILE* out = a.json ? stdout : stderr;
  const auto clock = SteadySeconds();
  ProgressRenderer renderer(ProgressRenderer::StyleFor(out, a.json), out, clock);
  renderer.SetLayer(device.layer);
  PhaseTracker phases(clock);
  std::mutex lock;  // the renderer and the tracker are shared with the watchdog
  uint64_t written = 0;
  FlashPhase current = FlashPhase::kLoader;
  double resetAt = -1;  // when the final reset began
  const auto enter = [&](const UserPhase& u) {
    if (phases.Enter(u)) renderer.Phase(u.name, u.text);
  };
  job.OnPhase([&](FlashPhase p) {
    std::lock_guard guard(lock);
    current = p;
    enter(PhaseOf(p));
    if (p == FlashPhase::kFinalReset) resetAt = clock();
  });
  job.OnProgress([&](uint32_t, int step, uint64_t total, uint64_t done, int state) {
    std::lock_guard guard(lock);
    const UserPhase u = PhaseOfProgress(step, phases.Current());
    enter(u);
    if (step == kProgressDownloadImage || step == kProgressCheckImage) {
      renderer.Bytes(done, total);
      if (step == kProgressDownloadImage) written = done;
    } else if (state == kProgressFinal) {
      renderer.Phase(u.name, u.text);  // the busy spell is over
    } else {
      renderer.Busy(done, total);
    }
  });
  if (a.json) {
    job.OnStep([&](uint32_t layerId, int32_t code, uintptr_t data) {
      std::lock_guard guard(lock);
      PrintStepEvent(device.layer, layerId, code, data, clock());
    });
  }

  // A device that stops answering must not hold the command forever.
  std::atomic<bool> finished{false};
  std::thread watchdog;
  if (a.stallSeconds > 0) {
    watchdog = std::thread([&] {
      while (!finished) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        std::lock_guard guard(lock);
        if (finished || renderer.IdleSeconds() < a.stallSeconds) continue;
        renderer.Finish();
        phases.Stop();
        DeviceOutcome o;
        o.layer = device.layer;
        o.phase = phases.Current().name;
        o.flash = phases.StateAtEnd(Verdict::kFail);
        o.seconds = clock();
        o.phaseSeconds = phases.Seconds();
        o.message = "nothing moved for " + std::to_string(a.stallSeconds) + " seconds; giving up";
        log.Record("<LAYER %s> ERROR:%s in phase %s", device.layer.c_str(), o.message.c_str(),
                   FlashPhaseName(current));
        if (a.json) PrintResultEvent(o, kExitFailure, clock());
        std::fprintf(stderr, "tessel flash: layer %s %s\nPower-cycle the device and retry.\n", device.layer.c_str(),
                     o.FailureText().c_str());
        std::fflush(nullptr);
        std::_Exit(kExitFailure);
      }
    });
  }

  RkCommSettings settings;
  const FlashJobResult result = job.Run(device, std::make_unique<CRKUsbComm>(*usb.host, &log, settings));
  std::unique_lock guard(lock);
  finished = true;
  guard.unlock();
  if (watchdog.joinable()) watchdog.join();
  guard.lock();

  phases.Stop();
  renderer.Finish();
  const DeviceOutcome outcome = OutcomeOf(device.layer, result, phases, clock());
  if (!result.ok) {
    if (a.json) PrintResultEvent(outcome, kExitFailure, clock());
    std::fprintf(stderr, "tessel flash: layer %s %s\n%s\nDevice log: %s\n", device.layer.c_str(),
                 outcome.FailureText().c_str(), AdviceFor(result), logDir.c_str());
    return kExitFailure;
  }
  if (a.json) {
    PrintResultEvent(outcome, kExitOk, clock());
    return kExitOk;
  }
  const std::string summary =
      image.IsBareLoader()
          ? StringPrintf("flashed the loader's ID block onto layer %s in %s", device.layer.c_str(),
                         FormatDuration(outcome.seconds).c_str())
          : StringPrintf("flashed %s onto layer %s: %.1f MB written%s in %s",
                         FirmwareVersionText(image.Version()).c_str(), device.layer.c_str(),
                         static_cast<double>(written) / 1e6, a.noVerify ? "" : " and verified",
                         FormatDuration(outcome.seconds).c_str());
  std::fprintf(stderr, "tessel flash: %s\n", summary.c_str());
  if (a.waitBoot && resetAt >= 0)
    std::fprintf(stderr, "tessel flash: the device came back in Loader mode on layer %s, %.1f s after the reset\n",
                 outcome.EndLayer().c_str(), outcome.seconds - resetAt);
  if (!a.usb.storageFile.empty())
    std::fprintf(stderr, "tessel flash: the emulated device's disk is in %s\n", a.usb.storageFile.c_str());
  return kExitOk;
}

const CommandRegistration kFlash({"flash", "flash an update image onto a device (loader, ID block, partitions)",
                                  RunFlash});

}  // namespace

}  // namespace tessel::cli
