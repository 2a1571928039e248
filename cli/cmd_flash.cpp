// `tessel flash PACKAGE`: the whole upgrade of one device: the loader for a
// device in Maskrom mode, the checks, the ID block, the reset into Loader mode,
// every partition written and read back, the final reset; with a progress bar
// on a terminal or JSON events.
#include <cstdio>

#include "cli/arg_reader.h"
#include "cli/command.h"
#include "cli/device_report.h"
#include "cli/flash_phases.h"
#include "cli/flash_run.h"
#include "cli/interrupt.h"
#include "cli/job_setup.h"
#include "cli/production_options.h"
#include "cli/progress_renderer.h"
#include "cli/usb_host_option.h"
#include "discovery/device_scanner.h"
#include "image/update_image.h"
#include "support/log_file.h"

namespace tessel::cli {

namespace {

// A printf format with two %s: the USB host help first, then the production options help, in the
// order RunFlash passes them.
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
  FlashDeviceArgs device;
  ProductionOptions production;
};

// False with a message for bad arguments.
bool ParseArgs(std::vector<std::string> args, FlashArgs& a, std::string& problem) {
  // The USB host and production options are taken out of the local copy first, so ArgReader below
  // sees only the device flags and the operand.
  if (!TakeUsbHostOption(args, a.device.usb, problem) || !TakeProductionOptions(args, a.production, problem))
    return false;
  ArgReader r(args, problem);
  while (r.Next()) {
    bool ok = true;
    // Any argument that FlashDeviceArgs::Take does not claim is read as the PACKAGE operand.
    if (!a.device.Take(r, ok)) ok = r.Operand(a.package, "PACKAGE");
    if (!ok) return false;
  }
  if (a.package.empty()) return r.Refuse("PACKAGE is missing");
  // Checks that span several flags run only after the whole command line has been read.
  return a.device.Check(r);
}

// The one device to flash; false with the exit status and the reason.
bool FindDevice(DeviceScanner& scanner, const FlashDeviceArgs& a, const Interrupt& interrupt, DeviceDescriptor& out,
                int& exit, std::string& why) {
  // Waits up to waitSeconds for Maskrom or Loader devices, limited to `layer` when one is given,
  // and stops early when the interrupt flag is set.
  const std::vector<DeviceDescriptor> found =
      WaitForDevice(scanner, Maskrom | Loader, a.layer, a.waitSeconds, nullptr, interrupt.Flag());
  if (found.size() == 1) {
    out = found[0];
    return true;
  }
  // Several devices is an argument problem (exit 2), not a device problem: the message lists their
  // layers so one can be picked with --layer.
  if (found.size() > 1) {
    why = "several devices (" + LayerList(found) + "); choose one with --layer";
    exit = kExitUsage;
    return false;
  }
  // The interrupt is consulted only after zero devices were found, so exactly one device is still
  // returned even when an interrupt came in during the wait.
  if (interrupt.Requested()) {
    why = "interrupted while waiting for a device";
    exit = kExitInterrupted;
    return false;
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
  // EarlyEnd reads --json from the raw arguments, so even a parse failure is reported as a JSON
  // event when --json was given.
  const EarlyEnd early("flash", WantsJson(rawArgs));
  if (!ParseArgs(rawArgs, a, problem)) return early.Usage(problem);
  Interrupt interrupt("flash");  // before any thread starts

  UpdateImage image;
  // The package is opened before any USB work, so an unreadable package fails with exit 1 without
  // touching a device.
  if (!OpenPackage(a.package, image, problem)) return early.Fail(kSetupPhase, problem, kExitFailure);

  const FlashDeviceArgs& d = a.device;
  UsbHostSession usb;
  int exit = kExitOk;
  if (!OpenHost("flash", d.usb, usb, problem, exit)) return early.Fail(kSetupPhase, problem, exit);
  if (interrupt.Requested()) return early.Fail(kSetupPhase, "interrupted before any device work", kExitInterrupted);
  ProductionSetup setup("flash", a.production);
  UpgradeBatchOptions config;
  setup.Apply(config);
  DeviceScanner scanner(*usb.host, config.mscWaitSeconds, config.rockusbWaitSeconds, config.includeUsb11Hosts,
                        interrupt.Clock());
  scanner.InitTables();
  DeviceDescriptor device;
  // With a replayed scene, a difference from the recording replaces the find-phase reason and
  // turns the exit into kExitFailure, whatever FindDevice reported.
  if (!FindDevice(scanner, d, interrupt, device, exit, problem)) {
    const std::string difference = ReplayDifference(usb);
    return difference.empty() ? early.Fail(kFindPhase, problem, exit, d.layer)
                              : early.Fail(kFindPhase, difference, kExitFailure, d.layer);
  }

  const std::string logDir = DeviceLogFolder(d.logDir);
  LogFile log(logDir, "Log", true);
  if (!setup.OpenRunFiles(image, log, false, problem)) return early.Fail(kSetupPhase, problem, kExitFailure);
  // JSON events go to stdout; the human progress bar and messages go to stderr, leaving stdout
  // free.
  FILE* out = d.json ? stdout : stderr;
  ProgressRenderer renderer(ProgressRenderer::StyleFor(out, d.json), out);
  FlashRunOptions run = d.Run("flash", config.job, usb, logDir, &interrupt);
  // A single flash uses device slot 0; PrepareDevice, OnReport and DeviceDone must all use the
  // same index.
  if (!setup.PrepareDevice(0, device.layer, run.job, {}, problem))
    return early.Fail(kSetupPhase, problem, kExitFailure, device.layer);
  // The lambda captures `setup` by reference, which is fine because `setup` outlives RunFlashJob.
  run.onReport = [&setup](const JobReport& r) { setup.OnReport(0, r.code); };
  FlashRunOutcome flashed = RunFlashJob(run, scanner, *usb.host, device, image, log, renderer);
  // DeviceDone runs before the outcome is looked at, so the production bookkeeping is closed
  // whether the device passed or not.
  setup.DeviceDone(0);
  const std::string difference = ReplayDifference(usb);
  if (!difference.empty()) {
    // What the device seemed to do after the difference is the replay's making.
    flashed.outcome.verdict = Verdict::kFail;
    flashed.outcome.message = difference;
    if (d.json) PrintResultEvent(flashed.outcome, kExitFailure, flashed.outcome.seconds);
    std::fprintf(stderr, "tessel flash: %s\n", difference.c_str());
    return kExitFailure;
  }
  const Verdict verdict = flashed.outcome.verdict;
  // An interrupt wins over the verdict: a kPass run after Ctrl-C still exits with
  // kExitInterrupted; otherwise only kPass gives 0.
  const int status = interrupt.Requested() ? kExitInterrupted : verdict == Verdict::kPass ? kExitOk : kExitFailure;
  // In JSON mode the result event is the final output, with the same status as the exit code.
  if (d.json) {
    PrintResultEvent(flashed.outcome, status, flashed.outcome.seconds);
    return status;
  }
  if (verdict == Verdict::kInterrupted) {
    std::fprintf(stderr, "tessel flash: %s\nDevice log: %s\n", flashed.summary.c_str(), logDir.c_str());
    return status;
  }
  if (verdict == Verdict::kFail) {
    std::fprintf(stderr, "tessel flash: %s\n%s\nDevice log: %s\n", flashed.summary.c_str(), flashed.advice.c_str(),
                 logDir.c_str());
    return status;
  }
  std::fprintf(stderr, "tessel flash: %s\n", flashed.summary.c_str());
  // Reached when the verdict is neither kFail nor kInterrupted; the status is still non-zero if an
  // interrupt was requested or the verdict is not kPass.
  if (status != kExitOk) return status;
  // The back-again message and the emulated disk's path are printed only after a fully successful
  // flash.
  if (!flashed.backAgain.empty()) std::fprintf(stderr, "tessel flash: %s\n", flashed.backAgain.c_str());
  if (!d.usb.storageFile.empty())
    std::fprintf(stderr, "tessel flash: the emulated device's disk is in %s\n", d.usb.storageFile.c_str());
  return kExitOk;
}

const CommandRegistration kFlash({"flash", "flash an update image onto a device (loader, ID block, partitions)",
                                  RunFlash});

}  // namespace

}  // namespace tessel::cli
