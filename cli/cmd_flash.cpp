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
#include "cli/flash_phases.h"
#include "cli/job_setup.h"
#include "cli/production_options.h"
#include "cli/progress_renderer.h"
#include "cli/usb_host_option.h"
#include "discovery/device_scanner.h"
#include "flashing/flash_job.h"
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
    "  --json               one JSON event per line (phase, progress, busy, result)\n"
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

int Usage(const std::string& problem) {
  if (!problem.empty()) std::fprintf(stderr, "tessel flash: %s\n\n", problem.c_str());
  std::fprintf(stderr, kFlashUsage, kUsbHostOptionHelp, kProductionOptionsHelp);
  return kExitUsage;
}

// False with a message for bad arguments.
bool ParseArgs(std::vector<std::string> args, FlashArgs& a, std::string& problem) {
  if (!TakeUsbHostOption(args, a.usb, problem) || !TakeProductionOptions(args, a.production, problem)) return false;
  ArgReader r(args, problem);
  while (r.Next()) {
    const std::string& arg = r.Arg();
    bool ok = true;
    if (arg == "--json") a.json = true;
    else if (arg == "--no-verify") a.noVerify = true;
    else if (arg == "--wait-boot") a.waitBoot = true;
    else if (arg == "--layer") ok = r.Value(a.layer);
    else if (arg == "--flash-file") ok = r.Value(a.usb.storageFile);
    else if (arg == "--log-dir") ok = r.Value(a.logDir);
    else if (arg == "--band") ok = r.Number(1, 6, a.band, "--band takes 1 to 6");
    else if (arg == "--wait") ok = r.Number(0, 3600, a.waitSeconds, "--wait takes seconds (0 to 3600)");
    else if (arg == "--stall-timeout")
      ok = r.Number(0, 86400, a.stallSeconds, "--stall-timeout takes seconds (0: never)");
    else ok = r.Operand(a.package, "PACKAGE");
    if (!ok) return false;
  }
  if (a.package.empty()) {
    problem = "PACKAGE is missing";
    return false;
  }
  if (!a.usb.storageFile.empty() && a.usb.scenePath.empty()) {
    problem = "--flash-file works with --emulate only";
    return false;
  }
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

bool FindDevice(DeviceScanner& scanner, const FlashArgs& a, DeviceDescriptor& out, int& exit) {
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
      std::fprintf(stderr, "tessel flash: several devices (%s); choose one with --layer\n", list.c_str());
      exit = kExitUsage;
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (a.layer.empty())
    std::fprintf(stderr, "tessel flash: no Rockusb device (Maskrom or Loader) is attached\n");
  else
    std::fprintf(stderr, "tessel flash: no Rockusb device on layer %s\n", a.layer.c_str());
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
  if (!ParseArgs(rawArgs, a, problem)) return Usage(problem);

  UpdateImage image;
  if (!OpenPackage("flash", a.package, image)) return kExitFailure;

  UsbHostSession usb;
  if (!OpenHost("flash", a.usb, usb)) return kExitFailure;
  const ProductionSetup setup("flash", a.production);
  UpgradeBatchOptions config;
  setup.Apply(config);
  DeviceScanner scanner(*usb.host, config.mscWaitSeconds, config.rockusbWaitSeconds, config.includeUsb11Hosts);
  scanner.InitTables();
  DeviceDescriptor device;
  int exit = kExitOk;
  if (!FindDevice(scanner, a, device, exit)) return exit;

  const std::string logDir = DeviceLogFolder(a.logDir);
  LogFile log(logDir, "Log", true);

  FlashJobOptions options = config.job;
  ApplyEngineOptions(a.noVerify, a.band, options);
  options.waitForBoot = a.waitBoot;
  FlashJob job(scanner, image, &log, options);

  FILE* out = a.json ? stdout : stderr;
  ProgressRenderer renderer(ProgressRenderer::StyleFor(out, a.json), out);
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
  if (a.stallSeconds > 0) {
    watchdog = std::thread([&] {
      while (!finished) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        std::lock_guard guard(lock);
        if (finished || renderer.IdleSeconds() < a.stallSeconds) continue;
        const std::string message = "nothing moved for " + std::to_string(a.stallSeconds) + " seconds in phase " +
                                    FlashPhaseName(current) + "; giving up";
        renderer.Finish(false, message);
        log.Record("<LAYER %s> ERROR:%s", device.layer.c_str(), message.c_str());
        std::fprintf(stderr, "tessel flash: %s. Power-cycle the device and retry.\n", message.c_str());
        std::fflush(nullptr);
        std::_Exit(kExitFailure);
      }
    });
  }

  const auto start = std::chrono::steady_clock::now();
  RkCommSettings settings;
  const FlashJobResult result = job.Run(device, std::make_unique<CRKUsbComm>(*usb.host, &log, settings));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  {
    std::lock_guard guard(lock);
    finished = true;
  }
  if (watchdog.joinable()) watchdog.join();

  if (!result.ok) {
    std::string message = std::string("failed in phase ") + FlashPhaseName(result.failedPhase) + " (code " +
                          std::to_string(result.code) + "): " + result.error;
    if (result.mismatch)
      message += StringPrintf("; read-back of %s differs at byte 0x%" PRIx64 " (LBA 0x%x)",
                              result.mismatch->partition.c_str(), result.mismatch->offset, result.mismatch->lba);
    {
      std::lock_guard guard(lock);
      renderer.Finish(false, message);
    }
    std::fprintf(stderr, "tessel flash: layer %s %s\n%s\nDevice log: %s\n", device.layer.c_str(), message.c_str(),
                 AdviceFor(result), logDir.c_str());
    return kExitFailure;
  }
  const std::string summary =
      image.IsBareLoader()
          ? StringPrintf("flashed the loader's ID block onto layer %s in %s", device.layer.c_str(),
                         FormatDuration(seconds).c_str())
          : StringPrintf("flashed %s onto layer %s: %.1f MB written%s in %s",
                         FirmwareVersionText(image.Version()).c_str(), device.layer.c_str(),
                         static_cast<double>(written) / 1e6, a.noVerify ? "" : " and verified",
                         FormatDuration(seconds).c_str());
  {
    std::lock_guard guard(lock);
    renderer.Finish(true, summary);
  }
  if (!a.json) std::fprintf(stderr, "tessel flash: %s\n", summary.c_str());
  if (!a.usb.storageFile.empty() && !a.json)
    std::fprintf(stderr, "tessel flash: the emulated device's disk is in %s\n", a.usb.storageFile.c_str());
  return kExitOk;
}

const CommandRegistration kFlash({"flash", "flash an update image onto a device (loader, ID block, partitions)",
                                  RunFlash});

}  // namespace

}  // namespace tessel::cli
