// `tessel update`: the end user's whole road on the command line, as the
// window's wizard walks it: a device in Loader mode, its serial number, the
// firmware service's answer for it, the download with its MD5, the package
// loaded and checked, the flash with read-back, the reset, and one last line.
#include <chrono>
#include <cstdio>
#include <thread>

#include "app/app_paths.h"
#include "app/event_queue.h"
#include "app/firmware_loader.h"
#include "app/firmware_query.h"
#include "app/fw_service_client.h"
#include "cli/arg_reader.h"
#include "cli/command.h"
#include "cli/device_report.h"
#include "cli/flash_phases.h"
#include "cli/flash_run.h"
#include "cli/job_setup.h"
#include "cli/production_options.h"
#include "cli/progress_renderer.h"
#include "cli/update_steps.h"
#include "cli/usb_host_option.h"
#include "discovery/device_scanner.h"
#include "image/update_image.h"
#include "rockusb/rk_usb_comm.h"
#include "rockusb/vendor_item.h"
#include "support/log_file.h"

namespace tessel::cli {

namespace {

// The usage text is a printf format whose one %s takes the USB host option's help, which RunUpdate
// passes as kUsbHostOptionHelp; a literal percent sign added to this text would have to be written
// twice.
constexpr char kUpdateUsage[] =
    "usage: tessel update [--service URL] [--cainfo FILE] [--layer LAYER] [--wait SECONDS] [--json]\n"
    "                     [--emulate SCENE.json [--flash-file OUT]] [--no-verify] [--band 1-6]\n"
    "                     [--stall-timeout SECONDS] [--wait-boot] [--log-dir DIR]\n\n"
    "Brings a device in Loader mode up to date as the window does: reads its serial\n"
    "number, asks the firmware service which firmware belongs to it, downloads the\n"
    "package (resuming an interrupted download; a package already downloaded with the\n"
    "right MD5 is not fetched again), checks its MD5, loads and checks it, flashes it with\n"
    "read-back and resets the device. The package stays in the download folder\n"
    "($XDG_DATA_HOME/KvTesselFW, else ~/.local/share/KvTesselFW).\n\n"
    "  --service URL        the service's version query URL (default: FW_SERVICE_URL of\n"
    "                       config.ini), e.g. https://fw.example.com/v1/tessel/full/version.do\n"
    "  --cainfo FILE        a CA file to trust besides the system's (default: FW_SERVICE_CAINFO)\n"
    "  --layer LAYER        the device's USB port, as `tessel devices` shows it (1-2-3)\n"
    "  --wait SECONDS       wait that long for a device in Loader mode (default 30)\n"
    "  --json               one JSON event per line (phase, progress, service, step, result;\n"
    "                       docs/json-output.md)\n"
    "%s"
    "  --flash-file OUT     with --emulate: keep the emulated device's disk in OUT\n"
    "  --no-verify, --band N, --stall-timeout S, --wait-boot, --log-dir DIR: as for tessel flash\n\n"
    "Exit status: 0 updated; 1 the service refused or failed, the download or its MD5 failed,\n"
    "the package is unusable or flashing failed (the last line says which and why); 2 bad\n"
    "arguments; 3 no device in Loader mode (or it went away before the flash).\n";

// The command's arguments: service and caInfo stay empty unless given, and RunUpdate then falls
// back to the settings of config.ini; the device part is the option set this command shares with
// tessel flash.
struct UpdateArgs {
  std::string service, caInfo;
  FlashDeviceArgs device;
  // The wait for a Loader device defaults to 30 seconds here, as the usage says; a --wait on the
  // command line replaces it while parsing.
  UpdateArgs() { device.waitSeconds = 30; }
};

// args is a copy, so TakeUsbHostOption can change the list before the reader sees the rest without
// touching the caller's arguments.
bool ParseArgs(std::vector<std::string> args, UpdateArgs& a, std::string& problem) {
  if (!TakeUsbHostOption(args, a.device.usb, problem)) return false;
  ArgReader r(args, problem);
  std::string none;
  while (r.Next()) {
    bool ok = true;
    // The shared device options are offered first; only an argument that Take does not take is
    // tried against --service and --cainfo.
    if (!a.device.Take(r, ok)) {
      if (r.Is("--service")) ok = r.Value(a.service);
      else if (r.Is("--cainfo")) ok = r.Value(a.caInfo);
      else ok = r.Operand(none, "") && r.Refuse(ExtraArgumentText(r.Arg()));
    }
    // The first failure ends parsing; problem then holds the text that EarlyEnd::Usage prints.
    if (!ok) return false;
  }
  // Check looks at the device options together, once all of them are read, so their order on the
  // command line does not matter.
  return a.device.Check(r);
}

// The steps of the command: a line for people, or phase events and a last
// result event for --json.
class Reporter {
 public:
  // json_ chooses between lines for people and JSON events; the renderer is borrowed, so it must
  // outlive the Reporter.
  Reporter(bool json, ProgressRenderer& renderer) : json_(json), renderer_(renderer) {}

  // Phases go to the renderer in both modes; it was built with a style chosen from the same --json
  // flag.
  void Phase(const UserPhase& phase) { renderer_.Phase(phase.name, phase.text); }
  void Say(const std::string& text) {
    // Informational lines are for people only; with --json they are left out, and the phase,
    // service and result events carry the same story.
    if (!json_) std::fprintf(stderr, "tessel update: %s\n", text.c_str());
  }
  // The end before the flash: the result event or the last line, and the exit status.
  int End(int exitCode, const std::string& line, const std::string& advice = {}) {
    // The renderer is finished before anything else is written, so its output ends before the last
    // line or result event.
    renderer_.Finish();
    if (json_) {
      // Before SetLayer the layer is empty, so a failure before a device is found carries none.
      // The renderer's current phase, once one was entered, replaces the setup phase, so a failed
      // service query reports the query phase rather than setup.
      DeviceOutcome o = EarlyFailure(kSetupPhase, line, layer_);
      if (!renderer_.PhaseName().empty()) o.phase = renderer_.PhaseName();
      PrintResultEvent(o, exitCode, renderer_.Elapsed());
      return exitCode;
    }
    // For people, the last line and any advice go to standard error, and the exit status is handed
    // back to the caller's return.
    return LastLine(exitCode, line, advice);
  }
  // The end after the flash, in the flash's own words.
  int End(int exitCode, DeviceOutcome outcome, const std::string& line, const std::string& advice = {}) {
    // After the flash the outcome already carries the flash's phase, step and timings; only its
    // message is replaced by the summary line.
    if (json_) {
      outcome.message = line;
      PrintResultEvent(outcome, exitCode, renderer_.Elapsed());
      return exitCode;
    }
    return LastLine(exitCode, line, advice);
  }
  // Set as soon as a device is found, so every failure after that names the device's layer.
  void SetLayer(const std::string& layer) { layer_ = layer; }

 private:
  // The line carries the command's prefix; the advice follows on its own line without one, and is
  // left out when empty.
  int LastLine(int exitCode, const std::string& line, const std::string& advice) {
    std::fprintf(stderr, "tessel update: %s\n", line.c_str());
    if (!advice.empty()) std::fprintf(stderr, "%s\n", advice.c_str());
    return exitCode;
  }

  bool json_;
  ProgressRenderer& renderer_;
  std::string layer_;
};

// What a person can do when the service gave no package.
std::string QueryAdvice(int code, const std::string& logDir) {
  // code is the service reply's code: 2 and -3 have advice of their own here, and any other code
  // points to the device log, where the service's answer is recorded.
  switch (code) {
    case 2:
      return "Check the network and the service's URL. A private service's CA file goes to --cainfo "
             "(FW_SERVICE_CAINFO); the proxy variables (https_proxy, no_proxy) apply.";
    case -3: return "The service has no firmware for this device; ask whoever runs the service.";
    default: return "The service's answer is in the device log: " + logDir;
  }
}

int RunUpdate(const std::vector<std::string>& rawArgs) {
  // Help is looked for before parsing, so it is printed even when other arguments would be
  // refused; it goes to standard output with exit 0.
  if (WantsHelp(rawArgs)) {
    std::printf(kUpdateUsage, kUsbHostOptionHelp);
    return kExitOk;
  }
  UpdateArgs a;
  std::string problem;
  // EarlyEnd is told from the raw arguments whether --json was asked, so even a usage error can
  // answer in the chosen form.
  const EarlyEnd early("update", WantsJson(rawArgs));
  if (!ParseArgs(rawArgs, a, problem)) return early.Usage(problem);

  // config.ini and Project.ini steer the device as they do the window's.
  const ProductionSetup setup("update", ProductionOptions{});
  // The production setup fills config: its wait times and USB 1.1 choice feed the scanner, and its
  // job feeds the flash in step 6.
  UpgradeBatchOptions config;
  setup.Apply(config);
  const AppSettings& settings = setup.Settings();
  // The options win over config.ini: an empty --service or --cainfo falls back to FW_SERVICE_URL
  // or FW_SERVICE_CAINFO of the settings.
  FwServiceSettings service{a.service.empty() ? settings.fwServiceUrl : a.service,
                            a.caInfo.empty() ? settings.fwServiceCaInfo : a.caInfo};

  const FlashDeviceArgs& d = a.device;
  // With --json, standard output carries the events; without it, progress goes to standard error.
  FILE* out = d.json ? stdout : stderr;
  ProgressRenderer renderer(ProgressRenderer::StyleFor(out, d.json), out);
  Reporter report(d.json, renderer);
  // Without any URL there is nothing to ask, so the command ends before the USB host is opened.
  if (service.url.empty())
    return report.End(kExitFailure, "no firmware service: give --service URL or set FW_SERVICE_URL in " +
                                        ResolveAppPaths().configFile);

  UsbHostSession usb;
  int status = kExitOk;
  // OpenHost sets status itself, so this early end can carry a status other than kExitFailure.
  if (!OpenHost("update", d.usb, usb, problem, status)) return report.End(status, problem);
  DeviceScanner scanner(*usb.host, config.mscWaitSeconds, config.rockusbWaitSeconds, config.includeUsb11Hosts);
  // The scanner's tables are set up once, before WaitForLoader scans with it.
  scanner.InitTables();

  // 1. A device in Loader mode.
  report.Phase(kFindPhase);
  DeviceDescriptor device;
  std::string why;
  int exit = kExitOk;
  // WaitForLoader fills exit and why; per the usage, no device in Loader mode within the wait ends
  // with 3.
  if (!WaitForLoader(scanner, d.layer, d.waitSeconds, device, exit, why)) return report.End(exit, why);
  report.SetLayer(device.layer);

  const std::string logDir = DeviceLogFolder(d.logDir);
  LogFile log(logDir, "Log", true);

  // 2. Its serial number, and the firmware it has now.
  report.Phase(kSerialPhase);
  DeviceFacts facts;
  {
    // The Rockusb connection is built and destroyed inside this block, so it is gone before the
    // service, download and flash steps begin.
    CRKUsbComm comm(*usb.host, &log, RkCommSettings{});
    if (!ReadDeviceFacts(comm, device, log, facts, why)) return report.End(kExitFailure, "layer " + device.layer + ": " + why);
  }
  // The text form goes into lines for people; the query below is given facts.serial itself.
  const std::string serial = facts.SerialText();
  report.Say("layer " + device.layer + ": serial number " + serial + ", firmware " + facts.FirmwareText());

  // 3. The service's answer for it.
  report.Phase(kQueryPhase);
  FwServiceClient client(service, &log);
  const VersionQuery query = QueryFirmwareVersion(client, facts.serial, &log);
  // A refused or failed query ends here with advice chosen by the reply's code and the device log
  // folder.
  if (query.queryFailed)
    return report.End(kExitFailure, serial + ": " + query.reply.detail, QueryAdvice(query.reply.code, logDir));
  // Without a download folder there is nowhere to put the package; errorBox holds the reason.
  if (!query.downloadReady) return report.End(kExitFailure, "no download folder: " + query.errorBox);
  PrintServiceEvent(d.json, serial, query.reply);
  report.Say("the service offers firmware " + query.reply.version + " for " + serial);

  // 4. The package, downloaded and checked.
  const std::string& path = query.downloadPath;
  report.Phase(kDownloadPhase);
  // Per the usage, DownloadPackage resumes an interrupted download and skips one already present
  // with the right MD5; fetched tells which of the two happened.
  DownloadOutcome download = DownloadPackage(client, query.reply, path, renderer);
  if (!download.ok) return report.End(kExitFailure, download.message);
  report.Say(std::string(download.fetched ? "downloaded " : "already downloaded: ") + path + " (MD5 " + download.md5 +
             ")");

  // The device may have gone while the package came; it stays downloaded.
  if (!StillThere(scanner, *usb.host, device, log))
    return report.End(kExitNoDevice,
                      "the device on layer " + device.layer + " went away during the download; the package is "
                      "downloaded and checked (" + path + ")",
                      "Plug the device in again (Loader mode) and run tessel update again: the package will not be "
                      "downloaded a second time.");

  // 5. Loaded and checked as the window loads it.
  report.Phase(kLoadPhase);
  // The same load options as the window, taken from the same settings, so a package the window
  // refuses is refused here too.
  const FirmwareLoadOptions load = FirmwareLoadOptionsOf(settings);
  const FirmwareLoadOutcome loaded = LoadFirmwareFile(path, load, nullptr, &log, &log);
  if (!loaded.Ok()) return report.End(kExitFailure, "the package " + path + " cannot be used: " + loaded.message);
  std::string error;
  // The package's image is checked against the device class before any write; the error becomes
  // the whole last line.
  if (!CheckDeviceClass(*loaded.firmware->image, error)) return report.End(kExitFailure, error);

  // 6. Flashed, read back and reset.
  const FlashRunOutcome flashed = RunFlashJob(d.Run("update", config.job, usb, logDir), scanner, *usb.host, device,
                                              *loaded.firmware->image, log, renderer);
  // The road sums up the command, for example "SN on layer 1-2: firmware A -> B", with the
  // firmware from step 2 and the version the service offered.
  const std::string road = serial + " on layer " + device.layer + ": firmware " + facts.FirmwareText() + " -> " +
                           query.reply.version;
  DeviceOutcome outcome = flashed.outcome;
  // The flash's outcome can lack the serial number; the one read in step 2 fills it so the result
  // event always names the device.
  if (outcome.serial.empty()) outcome.serial = serial;
  // On failure the flash's own summary and advice are kept, and a line pointing to the device log
  // folder is added.
  if (!flashed.result.ok)
    return report.End(kExitFailure, outcome, road + ": " + flashed.summary,
                      flashed.advice + "\nDevice log: " + logDir);
  if (!flashed.backAgain.empty()) report.Say(flashed.backAgain);
  // Only with --emulate and --flash-file is storageFile set; the line is for people only, like
  // every Say.
  if (!d.json && !d.usb.storageFile.empty()) report.Say("the emulated device's disk is in " + d.usb.storageFile);
  // The word changes with --no-verify so the last line does not claim a read-back that was
  // skipped.
  return report.End(kExitOk, outcome,
                    road + ", " + (d.noVerify ? "flashed" : "flashed and verified") + " in " +
                        FormatDuration(flashed.outcome.seconds));
}

// The registration is a namespace-scope constant, built during static initialisation, and holds
// the command's name, its one-line description and its runner.
const CommandRegistration kUpdate({"update", "bring a device up to date from the firmware service (serial -> "
                                             "version -> download -> flash)",
                                   RunUpdate});

}  // namespace

}  // namespace tessel::cli
