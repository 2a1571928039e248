// `tessel upgrade PACKAGE`: every attached device (or the listed layers)
// upgraded at once, each on its own thread, as a production line does: live
// progress per device on a terminal or JSON events, a summary table at the end,
// a per-device result log, and an exit status that is 0 only when every device
// passed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "cli/arg_reader.h"
#include "cli/command.h"
#include "cli/device_report.h"
#include "cli/flash_phases.h"
#include "cli/interrupt.h"
#include "cli/json_out.h"
#include "cli/job_setup.h"
#include "cli/multi_progress.h"
#include "cli/production_options.h"
#include "cli/progress_renderer.h"
#include "cli/result_log.h"
#include "cli/usb_host_option.h"
#include "discovery/device_scanner.h"
#include "discovery/usb_storage.h"
#include "flashing/plan_builders.h"
#include "flashing/upgrade_batch.h"
#include "image/file_digest.h"
#include "image/update_image.h"
#include "support/log_file.h"
#include "support/md5_checksum.h"
#include "support/random_access_file.h"
#include "support/text_util.h"

namespace tessel::cli {

namespace {

// The camera pair the application adds to the scanner's list.
constexpr uint16_t kCameraVid = 0x2207, kCameraPid = 0x0005;

// The usage is a printf format with three %s: the USB host option's help, then the production
// options' help and the loop options' help; RunUpgrade must pass them in that order.
constexpr char kUpgradeUsage[] =
    "usage: tessel upgrade PACKAGE [--layers L1,L2,...] [--erase-all] [--msc] [--adb] [--camera]\n"
    "                      [--user-data PATH [--volume-label NAME]] [--json] [--result-log FILE]\n"
    "                      [--wait N [--wait-timeout SECONDS]] [--emulate SCENE.json]\n"
    "                      [--timeout SECONDS] [--no-verify] [--band 1-6] [--stall-timeout SECONDS]\n"
    "                      [--log-dir DIR] [production options]\n\n"
    "Upgrades every attached Rockusb device at once, each on its own thread: the loader\n"
    "for devices in Maskrom mode, the ID block, a reset into Loader mode where needed,\n"
    "every partition written and read back, and a final reset. A bare loader file (.bin)\n"
    "writes the ID block only. Loader downloads and resets run one device at a time.\n\n"
    "  --layers LIST        only the devices on these USB ports (1-2,1-3); a listed port\n"
    "                       without a device counts as a failed device\n"
    "  --erase-all          erase the whole flash before the upgrade\n"
    "  --msc                also devices in mass-storage mode (switched into Rockusb mode)\n"
    "  --adb                also devices in debug-bridge mode (restarted in Loader mode)\n"
    "  --camera             also devices in camera mode (switched into Loader mode)\n"
    "  --user-data PATH     afterwards, restart each device in mass-storage mode, format\n"
    "                       its user disk FAT32 and copy PATH (a file or a folder's content)\n"
    "  --volume-label NAME  the user disk's volume label (with --user-data)\n"
    "  --json               one JSON event per line, with the device's layer, and a\n"
    "                       last summary event (docs/json-output.md)\n"
    "  --result-log FILE    append one record per device: CSV when FILE ends in .csv,\n"
    "                       else JSON lines (time, layer, serial number, package with its\n"
    "                       MD5 and SHA-256, result, failing phase and step, message,\n"
    "                       seconds of each phase; docs/json-output.md)\n"
    "  --wait N             wait for N devices to be attached before starting\n"
    "  --wait-timeout S     how long --wait waits (default 60)\n"
    "%s"
    "  --timeout S          how long a device may take to come back after a reset\n"
    "                       (default: MSC_TIMEOUT and ROCKUSB_TIMEOUT of config.ini)\n"
    "  --no-verify          skip reading the partitions back\n"
    "  --band N             transfer pieces of 2^N x 16 KiB instead of the device's choice\n"
    "  --stall-timeout S    give up when nothing moved on any device for S seconds\n"
    "                       (default 300, 0: never)\n"
    "  --log-dir DIR        folder of the device log (default: Log/ beside the program)\n"
    "%s%s\n"
    "config.ini and Project.ini beside the program steer the devices as the window does\n"
    "(MSC_UPGRADE_SUPPORT also takes mass-storage, debug-bridge and camera devices);\n"
    "the options win over them.\n\n"
    "Exit status: 0 every device passed; 1 the package could not be read or a device\n"
    "failed (the summary says which and why); 2 bad arguments; 3 no device attached, or\n"
    "fewer than --wait N within the time-out.\n";

// The command's arguments as parsed, with the defaults the usage promises; zero in band or
// waitCount means the option was not given.
struct UpgradeArgs {
  std::string package;
  std::vector<std::string> layers;
  std::string userData;
  std::string volumeLabel;
  std::string resultLog;
  std::string logDir;
  UsbHostOption usb;
  ProductionOptions production;
  bool eraseAll = false;
  bool msc = false;
  bool adb = false;
  bool camera = false;
  bool json = false;
  bool noVerify = false;
  // 0 leaves the transfer size to the device; --band accepts 1 to 6 only.
  int band = 0;
  int waitCount = 0;
  int waitTimeout = 60;
  // A nonzero timeout replaces both the mass-storage and the Rockusb wait of the configuration.
  int timeout = 0;  // 0: the configuration's
  // The stall watchdog's limit; 0 starts no watchdog at all.
  int stallSeconds = 300;
};

// Splits text at commas, for example "1-2,1-3,1-2" gives 1-2 and 1-3; the first piece that IsLayer
// refuses is put in bad. out is not cleared, so repeated --layers options add up.
bool ParseLayers(const std::string& text, std::vector<std::string>& out, std::string& bad) {
  size_t start = 0;
  // The loop runs while start is no greater than the size, so the piece after the last comma, or a
  // whole text without one, is read too; it stops once start passes the end.
  while (start <= text.size()) {
    // find gives npos when no comma is left; min clamps it to the text's size so substr takes the
    // rest.
    const size_t comma = std::min(text.find(',', start), text.size());
    const std::string layer = text.substr(start, comma - start);
    if (!IsLayer(layer)) {
      bad = layer;
      return false;
    }
    // A repeated layer is kept once, at its first place, so no device gets two rows.
    if (std::find(out.begin(), out.end(), layer) == out.end()) out.push_back(layer);
    start = comma + 1;
  }
  // True only when at least one layer was gathered.
  return !out.empty();
}

bool ParseArgs(std::vector<std::string> args, UpgradeArgs& a, std::string& problem) {
  if (!TakeUsbHostOption(args, a.usb, problem) || !TakeProductionOptions(args, a.production, problem, true)) return false;
  ArgReader r(args, problem);
  while (r.Next()) {
    std::string text, bad;
    bool ok = true;
    if (r.Is("--json")) a.json = true;
    else if (r.Is("--erase-all")) a.eraseAll = true;
    else if (r.Is("--msc")) a.msc = true;
    else if (r.Is("--adb")) a.adb = true;
    else if (r.Is("--camera")) a.camera = true;
    else if (r.Is("--no-verify")) a.noVerify = true;
    else if (r.Is("--layers"))
      ok = r.Value(text) && (ParseLayers(text, a.layers, bad) || r.Refuse(LayerProblem("--layers", bad)));
    else if (r.Is("--user-data")) ok = r.Value(a.userData);
    else if (r.Is("--volume-label")) ok = r.Value(a.volumeLabel);
    else if (r.Is("--result-log")) ok = r.Value(a.resultLog);
    else if (r.Is("--log-dir")) ok = r.Value(a.logDir);
    else if (r.Is("--band")) ok = r.Number(1, 6, a.band, "--band takes 1 to 6");
    else if (r.Is("--wait")) ok = r.Number(1, 255, a.waitCount, "--wait takes a number of devices (1 to 255)");
    else if (r.Is("--wait-timeout")) ok = r.Number(0, 86400, a.waitTimeout, "--wait-timeout takes seconds");
    else if (r.Is("--timeout")) ok = r.Number(1, 3600, a.timeout, "--timeout takes seconds (1 to 3600)");
    else if (r.Is("--stall-timeout"))
      ok = r.Number(0, 86400, a.stallSeconds, "--stall-timeout takes seconds (0: never)");
    else ok = r.Operand(a.package, "PACKAGE");
    if (!ok) return false;
  }
  // These checks come after the loop because options may appear in any order.
  if (a.package.empty()) return r.Refuse("PACKAGE is missing");
  if (!a.volumeLabel.empty() && a.userData.empty()) return r.Refuse("--volume-label works with --user-data only");
  std::error_code ec;
  // The error_code form does not throw, so a path that cannot be looked at counts as missing.
  if (!a.userData.empty() && !std::filesystem::exists(a.userData, ec))
    return r.Refuse("--user-data: " + a.userData + " does not exist");
  return true;
}

// The package's MD5: the one its trailer carries (checked on opening), or for
// a bare loader that of the whole file, which the image holds already.
std::string PackageMd5(const UpdateImage& image) {
  // A package with a trailer reports the MD5 from its trailer; a bare loader has none, so the MD5
  // is taken over its boot data.
  if (!image.IsBareLoader()) return image.Md5Text();
  const std::vector<uint8_t>& loader = image.Boot().Data();
  return CMD5Checksum::GetMD5(loader.data(), loader.size());
}

// The SHA-256 of the package file, worked out while the devices start.
std::shared_future<std::string> PackageSha256(const std::string& path) {
  // The hash starts on its own thread at once; the shared future lets each result record wait for
  // the same value, which is empty when the file cannot be opened.
  return std::async(std::launch::async, [path] {
    ReadOnlyFile file;
    return file.Open(path) ? Sha256OfFile(file) : std::string();
  });
}

// Everything the command shows while the devices work: the rows on a
// terminal, or JSON events on standard output; and the result log.
class BatchView {
 public:
  // One row per entry of devices, absent layers included; a row's label is its layer and device
  // type, or "absent" when usbType is zero.
  BatchView(const UpgradeArgs& args, const std::vector<DeviceDescriptor>& devices, uint32_t packageChip,
            const Interrupt& interrupt, LogFile& deviceLog, ResultLog* log, ResultRecord package,
            std::shared_future<std::string> sha256)
      : args_(args), packageChip_(packageChip), interrupt_(interrupt), deviceLog_(deviceLog), log_(log),
        package_(std::move(package)), sha256_(std::move(sha256)),
        style_(ProgressRenderer::StyleFor(stderr, args.json)) {
    std::vector<std::string> labels;
    for (const auto& d : devices)
      labels.push_back(d.layer + " " + (d.usbType ? UsbDeviceTypeText(d.usbType) : "absent"));
    // The bars exist only in the bar style; with any other style bars_ stays null and every bar
    // call below is skipped.
    if (style_ == ProgressStyle::kBar) bars_ = std::make_unique<MultiProgress>(stderr, labels, clock_);
    for (const auto& d : devices) {
      DeviceOutcome o;
      o.layer = d.layer;
      rows_.push_back(std::move(o));
      trackers_.emplace_back(clock_);
      finished_.push_back(false);
      restartRefused_.push_back(false);
      // Every per-device vector is filled in the same loop, so all of them share the rows'
      // indices; -1 marks that no event was sent yet.
      lastEvent_.push_back(-1);
    }
    // The idle time counts from here, so the watchdog measures silence from the view's creation
    // until the first callback.
    lastActivity_ = clock_();
  }

  void Phase(size_t i, FlashPhase phase) {
    // restartRefused_ is read later by Done through MarkInterrupted, which uses it to tell a
    // device that did not restart.
    if (phase == FlashPhase::kFinalReset && interrupt_.Requested()) {
      std::lock_guard guard(lock_);
      restartRefused_[i] = true;  // the stop came first: the reset is not sent
    }
    Enter(i, PhaseOf(phase));
  }

  void Progress(size_t i, int step, uint64_t total, uint64_t done, int state) {
    // Touch runs before the lock: lastActivity_ is atomic, so the watchdog reads it without
    // waiting on device threads.
    Touch();
    std::lock_guard guard(lock_);
    // PhaseOfProgress maps the engine's step to a user phase, given the tracker's current one;
    // EnterLocked does nothing when the phase is unchanged.
    const UserPhase u = PhaseOfProgress(step, trackers_[i].Current());
    EnterLocked(i, u);
    // Writing and checking the image carry byte counts, so the bar shows bytes; the event with
    // done at or above total is always sent, so a reader sees each transfer end.
    if (step == kProgressDownloadImage || step == kProgressCheckImage) {
      if (bars_) bars_->Bytes(i, done, total);
      if (!Due(i, done >= total)) return;
      JsonLine("progress", rows_[i].layer).Text("phase", u.name).Uint("done", done).Uint("total", total)
          .Seconds("time", clock_()).Print();
      return;
    }
    // Other steps carry no byte transfer: their final-state reports are dropped, the rest spin the
    // bar and send a throttled busy event.
    if (state == kProgressFinal) return;
    if (bars_) bars_->Busy(i);
    if (!Due(i, false)) return;
    JsonLine("busy", rows_[i].layer).Text("phase", u.name).Uint("done", done).Uint("total", total)
        .Seconds("time", clock_()).Print();
  }

  void Step(size_t i, uint32_t layerId, int32_t code, uintptr_t data) {
    Touch();
    std::lock_guard guard(lock_);
    // The step event is printed under the lock, so no other event of this view is printed in the
    // middle of it.
    if (args_.json) PrintStepEvent(rows_[i].layer, layerId, code, data, clock_());
  }

  void Done(size_t i, const BatchOutcome& outcome) {
    Touch();
    std::lock_guard guard(lock_);
    // Stopping the tracker first fixes the phase timings before the outcome is built from them.
    trackers_[i].Stop();
    DeviceOutcome o = OutcomeOf(outcome.device.layer, outcome.result, trackers_[i], outcome.seconds, packageChip_);
    if (interrupt_.Requested()) {
      // MarkInterrupted may turn the verdict into interrupted; only then is the failure written to
      // the device log.
      MarkInterrupted(o, restartRefused_[i]);
      if (o.verdict == Verdict::kInterrupted)
        deviceLog_.Record("<LAYER %s> ERROR:%s", o.layer.c_str(), o.FailureText().c_str());
    }
    FinishLocked(i, std::move(o));
  }

  // The device's next upgrade begins (--loop): its row takes the new round.
  void NextRound(size_t i) {
    std::lock_guard guard(lock_);
    // Clearing finished_ lets FinishLocked accept the next round's outcome; the row shows the
    // previous result until then.
    finished_[i] = false;
    trackers_[i] = PhaseTracker(clock_);
    lastEvent_[i] = -1;
    if (bars_) bars_->Reopen(i);
  }

  // A device that will not be upgraded: a listed layer without a device.
  void Absent(size_t i) {
    std::lock_guard guard(lock_);
    // The row ends as a failure in the find phase before any device work, and counts as one
    // finished upgrade.
    FinishLocked(i, EarlyFailure(kFindPhase, "no device on layer " + rows_[i].layer, rows_[i].layer));
  }

  // Every device still at work ends as it is now: failed (the batch gives up)
  // or interrupted, in the phase it is in.
  void EndUnfinished(Verdict verdict, const std::string& message, LogFile& log) {
    std::lock_guard guard(lock_);
    for (size_t i = 0; i < rows_.size(); ++i) {
      if (finished_[i]) continue;
      trackers_[i].Stop();
      DeviceOutcome o;
      o.layer = rows_[i].layer;
      o.verdict = verdict;
      o.flash = trackers_[i].StateAtEnd(verdict);
      o.phase = trackers_[i].Current().name;
      o.message = message;
      o.seconds = clock_();
      o.phaseSeconds = trackers_[i].Seconds();
      log.Record("<LAYER %s> ERROR:%s in phase %s", o.layer.c_str(), message.c_str(), o.phase.c_str());
      FinishLocked(i, std::move(o));
    }
  }

  // No lock: lastActivity_ is atomic and clock_ is not changed after construction, so the watchdog
  // thread can call this while devices work.
  double IdleSeconds() const { return clock_() - lastActivity_.load(); }

  // The table at the end (standard output), or the summary event; returns
  // the exit status.
  int Summary() {
    if (bars_) bars_->Finish();
    std::lock_guard guard(lock_);
    // failed counts every row that neither passed nor was interrupted, so absent layers count as
    // failed.
    size_t passed = 0, interrupted = 0;
    for (const auto& r : rows_) {
      passed += r.verdict == Verdict::kPass;
      interrupted += r.verdict == Verdict::kInterrupted;
    }
    const size_t failed = rows_.size() - passed - interrupted;
    // An interrupt decides the status first; otherwise 0 needs every row to pass, absent layers
    // included.
    const int exit = interrupt_.Requested() ? kExitInterrupted : passed == rows_.size() ? kExitOk : kExitFailure;
    if (args_.json) {
      JsonLine line("summary");
      line.Uint("devices", rows_.size()).Uint("passed", passed).Uint("failed", failed);
      line.Uint("interrupted", interrupted).Int("exit_code", exit).Seconds("time", clock_()).Print(stdout);
      return exit;
    }
    // The starting widths are those of the headers LAYER, SERIAL, PHASE and STEP, so a column is
    // never narrower than its title.
    size_t layerWidth = 5, serialWidth = 6, phaseWidth = 5, stepWidth = 4;
    for (const auto& r : rows_) {
      layerWidth = std::max(layerWidth, r.LayerText().size());
      serialWidth = std::max(serialWidth, TerminalSafe(r.serial).size());
      phaseWidth = std::max(phaseWidth, r.phase.size());
      stepWidth = std::max(stepWidth, r.step.size());
    }
    // pad leaves two spaces after the column's width: pad("LAYER", 7) gives LAYER and four spaces.
    const auto pad = [](const std::string& s, size_t width) { return s + std::string(width - s.size() + 2, ' '); };
    std::string table = pad("LAYER", layerWidth) + pad("SERIAL", serialWidth) + "RESULT       TIME   " +
                        pad("PHASE", phaseWidth) + pad("STEP", stepWidth) + "MESSAGE\n";
    for (const auto& r : rows_) {
      // The serial number and the message (partition names) come from the device and the package.
      table += pad(r.LayerText(), layerWidth) + pad(r.serial.empty() ? "-" : TerminalSafe(r.serial), serialWidth) +
               pad(VerdictWord(r.verdict), 11) + pad(FormatDuration(r.seconds), 5) + pad(r.phase, phaseWidth) +
               pad(r.step, stepWidth) + TerminalSafe(r.message);
      while (!table.empty() && table.back() == ' ') table.pop_back();
      table += "\n";
    }
    // For example "3 devices: 2 passed, 1 failed", with ", 1 interrupted" added when any row was
    // interrupted.
    std::string total = std::to_string(rows_.size()) + (rows_.size() == 1 ? " device: " : " devices: ") +
                        std::to_string(passed) + " passed, " + std::to_string(failed) + " failed";
    if (interrupted) total += ", " + std::to_string(interrupted) + " interrupted";
    // upgrades_ counts every finished round, so it exceeds the rows only when devices ran more
    // than once.
    if (upgrades_ > rows_.size())  // --loop: the table shows each device's last upgrade
      total += "; " + std::to_string(upgrades_) + " upgrades in all, " + std::to_string(passedUpgrades_) + " passed";
    std::fputs((table + total + "\n").c_str(), stdout);
    std::fflush(stdout);
    return exit;
  }

  // The layers of the devices that ended with this verdict and flash state.
  std::string Layers(Verdict verdict, FlashState flash) {
    std::lock_guard guard(lock_);
    std::string out;
    for (const auto& r : rows_)
      if (r.verdict == verdict && r.flash == flash) out += (out.empty() ? "" : ", ") + r.EndLayer();
    return out;
  }

 private:
  void Touch() { lastActivity_ = clock_(); }

  void Enter(size_t i, const UserPhase& u) {
    Touch();
    std::lock_guard guard(lock_);
    EnterLocked(i, u);
  }

  void EnterLocked(size_t i, const UserPhase& u) {
    // A finished row ignores late phases, and Enter refuses a phase the tracker is already in, so
    // events come only on a real change.
    if (finished_[i] || !trackers_[i].Enter(u)) return;  // several engine phases make one of the user's
    if (bars_) bars_->Phase(i, u.text);
    if (args_.json)
      JsonLine("phase", rows_[i].layer).Text("phase", u.name).Text("text", u.text).Seconds("time", clock_()).Print();
  }

  void FinishLocked(size_t i, DeviceOutcome o) {
    // Only the first outcome of a round counts, so a late Done after EndUnfinished or Absent
    // changes nothing.
    if (finished_[i]) return;
    finished_[i] = true;
    ++upgrades_;
    passedUpgrades_ += o.verdict == Verdict::kPass;
    rows_[i] = o;
    if (bars_) bars_->Done(i, o.verdict == Verdict::kPass, o.verdict == Verdict::kPass ? FormatDuration(o.seconds)
                                                                                         : o.FailureText());
    // Each device's result event carries -1 as exit code; only the summary carries the real one.
    if (args_.json) PrintResultEvent(o, -1, clock_());
    if (!log_) return;
    ResultRecord record = package_;
    record.time = UtcNow();
    // get() waits until the background hash is done; the future is valid only when a result log
    // was asked for.
    record.packageSha256 = sha256_.valid() ? sha256_.get() : std::string();
    record.outcome = std::move(o);
    std::string error;
    // A failed append is reported on standard error but does not change any device's result or the
    // exit status.
    if (!log_->Append(record, error)) std::fprintf(stderr, "tessel upgrade: result log: %s\n", error.c_str());
  }

  // At most ten progress events a second per device; the last one always.
  bool Due(size_t i, bool last) {
    const double now = clock_();
    // Without --json nothing is due; with it, events of one device come at least 0.1 seconds
    // apart, and the last bypasses the gap.
    if (!args_.json || (!last && now - lastEvent_[i] < 0.1)) return false;
    lastEvent_[i] = now;
    return true;
  }

  const UpgradeArgs& args_;
  const uint32_t packageChip_;
  const Interrupt& interrupt_;
  LogFile& deviceLog_;
  // SteadySeconds gives the clock every timing and event time of this view is read from.
  const std::function<double()> clock_ = SteadySeconds();
  ResultLog* log_;
  ResultRecord package_;
  std::shared_future<std::string> sha256_;
  ProgressStyle style_;
  std::unique_ptr<MultiProgress> bars_;
  // lock_ guards the rows, trackers, counters and flag vectors, which device threads and the
  // watchdog all touch.
  std::mutex lock_;
  std::vector<DeviceOutcome> rows_;
  std::vector<PhaseTracker> trackers_;
  size_t upgrades_ = 0, passedUpgrades_ = 0;
  std::vector<bool> finished_;
  std::vector<bool> restartRefused_;
  std::vector<double> lastEvent_;
  // Written by Touch outside the lock and read by IdleSeconds from the watchdog thread.
  std::atomic<double> lastActivity_{0};
};

int RunUpgrade(const std::vector<std::string>& rawArgs) {
  if (WantsHelp(rawArgs)) {
    // The three help texts fill the usage's three %s in order.
    std::printf(kUpgradeUsage, kUsbHostOptionHelp, kProductionOptionsHelp, kLoopOptionsHelp);
    return kExitOk;
  }
  UpgradeArgs a;
  std::string problem;
  const EarlyEnd early("upgrade", WantsJson(rawArgs));
  if (!ParseArgs(rawArgs, a, problem)) return early.Usage(problem);
  Interrupt interrupt("upgrade");  // before any thread starts

  UpdateImage image;
  // The package is opened before the USB host, so an unreadable package fails without touching any
  // device.
  if (!OpenPackage(a.package, image, problem)) return early.Fail(kSetupPhase, problem, kExitFailure);
  std::unique_ptr<ResultLog> resultLog;
  if (!a.resultLog.empty()) {
    resultLog = std::make_unique<ResultLog>(a.resultLog);
    // The result log is checked up front, so a bad path fails before any device is changed.
    if (!resultLog->Check(problem)) return early.Fail(kSetupPhase, "result log: " + problem, kExitFailure);
  }

  UsbHostSession usb;
  int status = kExitOk;
  if (!OpenHost("upgrade", a.usb, usb, problem, status)) return early.Fail(kSetupPhase, problem, status);
  if (interrupt.Requested()) return early.Fail(kSetupPhase, "interrupted before any device work", kExitInterrupted);
  ProductionSetup setup("upgrade", a.production);
  UpgradeBatchOptions options;
  setup.Apply(options);
  // --timeout replaces both waits of config.ini.
  if (a.timeout) options.mscWaitSeconds = options.rockusbWaitSeconds = a.timeout;
  // The interrupt's clock and stop flag go into the options, so the engine and its communication
  // see a stop.
  options.clock = interrupt.Clock();
  options.comm.stop = interrupt.Flag();
  DeviceScanner scanner(*usb.host, options.mscWaitSeconds, options.rockusbWaitSeconds, options.includeUsb11Hosts,
                        options.clock);
  scanner.InitTables();
  // The configuration's mass-storage pair is added only when either id is nonzero.
  if (options.mscVid || options.mscPid) scanner.AddDevice(Msc, options.mscVid, options.mscPid);
  // The camera pair is always known to the scanner, but camera devices are picked only when the
  // mask below includes UVC.
  scanner.AddDevice(UVC, kCameraVid, kCameraPid);
  // Maskrom and Loader devices are always picked; each option adds its type, and the production
  // setup may add more.
  const uint32_t mask = Maskrom | Loader | (a.msc ? uint32_t{Msc} : 0u) | (a.adb ? uint32_t{Adb} : 0u) |
                        (a.camera ? uint32_t{UVC} : 0u) | setup.ExtraDeviceTypes();
  std::vector<DeviceDescriptor> devices = ScanDevices(scanner, mask, a.layers);
  // Rescans every 200 milliseconds until N devices are found or the deadline passes; with
  // --wait-timeout 0 the deadline has passed at once, so only the first scan counts.
  if (a.waitCount > 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(a.waitTimeout);
    while (static_cast<int>(devices.size()) < a.waitCount && std::chrono::steady_clock::now() < deadline) {
      interrupt.Flag()->Sleep(200);
      if (interrupt.Requested())
        return early.Fail(kFindPhase, "interrupted while waiting for devices (found: " + LayerList(devices) + ")",
                          kExitInterrupted);
      devices = ScanDevices(scanner, mask, a.layers);
    }
    if (static_cast<int>(devices.size()) < a.waitCount)
      return early.Fail(kFindPhase,
                        "only " + std::to_string(devices.size()) + " of " + std::to_string(a.waitCount) +
                            " devices appeared within " + std::to_string(a.waitTimeout) + " seconds (found: " +
                            LayerList(devices) + ")",
                        kExitNoDevice);
  }
  // The word Rockusb appears only when no other device type was asked for, since then the mask is
  // exactly Maskrom and Loader.
  if (devices.empty())
    return early.Fail(kFindPhase,
                      std::string("no ") + (mask == (Maskrom | Loader) ? "Rockusb " : "") + "device is attached" +
                          (a.layers.empty() ? "" : " on the listed layers"),
                      kExitNoDevice);
  // Listed layers without a device are rows of their own, failed from the start.
  std::vector<DeviceDescriptor> rows = devices;
  // The absent rows are appended after the found devices, so the batch's index i, which counts
  // into devices, points to the same device in rows.
  for (const auto& layer : a.layers) {
    if (std::any_of(devices.begin(), devices.end(), [&](const auto& d) { return d.layer == layer; })) continue;
    DeviceDescriptor d;
    d.layer = layer;
    rows.push_back(d);
  }

  const std::string logDir = DeviceLogFolder(a.logDir);
  LogFile log(logDir, "Log", true);
  std::unique_ptr<UsbStorage> storage;
  // Mass-storage work is possible only when the USB session has a storage backend.
  if (usb.backends.storage) storage = std::make_unique<UsbStorage>(*usb.backends.storage);
  if (!setup.OpenRunFiles(image, log, storage != nullptr, problem))
    return early.Fail(kSetupPhase, problem, kExitFailure);

  options.job.jobKind = a.eraseAll ? 2 : 1;
  ApplyEngineOptions(a.noVerify, a.band, options.job);
  // The job's timing and the communication share one sleep tied to the interrupt flag.
  options.job.timing.sleep = options.comm.sleep = SessionSleep(usb, interrupt.Flag());
  options.job.storage = storage.get();
  options.job.debugBridge = usb.backends.debugBridge.get();
  options.job.camera = usb.backends.camera.get();
  // Reading each serial number fills the SERIAL column and the result log.
  options.job.readSerialNumber = true;
  if (!a.userData.empty()) {
    // With --user-data the device's user disk is formatted and filled; the volume label is set
    // only when given.
    options.job.diskFlags = kDiskFormatUser | kDiskCopyUser;
    options.job.userDiskSource = a.userData;
    if (!a.volumeLabel.empty()) options.job.userDiskVolume = a.volumeLabel;
  }
  UpgradeBatch batch(*usb.host, image, &log, options);

  ResultRecord package;
  package.package = a.package;
  package.packageMd5 = PackageMd5(image);
  // The view gets rows, not devices, so absent layers have rows too; the hash runs only when a
  // result log will use it.
  BatchView view(a, rows, image.Chip(), interrupt, log, resultLog.get(), package,
                 resultLog ? PackageSha256(a.package) : std::shared_future<std::string>());
  // Absent rows are finished before the batch starts, so their results come first.
  for (size_t i = devices.size(); i < rows.size(); ++i) view.Absent(i);
  // These callbacks run on device threads; each BatchView method takes the view's lock itself.
  batch.onPhase = [&](size_t i, FlashPhase p) { view.Phase(i, p); };
  batch.onProgress = [&](size_t i, int step, uint64_t total, uint64_t done, int state) {
    view.Progress(i, step, total, done, state);
  };
  batch.onStep = [&](size_t i, uint32_t layerId, int32_t code, uintptr_t data) {
    setup.OnReport(i, code);
    view.Step(i, layerId, code, data);
  };
  batch.onRound = [&](size_t i, int) { view.NextRound(i); };
  batch.onDone = [&](size_t i, const BatchOutcome& o) {
    setup.DeviceDone(i);
    view.Done(i, o);
  };
  // The progress lambda copies i and refers to view, which stays alive until after batch.Run
  // returns.
  batch.prepareJob = [&](size_t i, const DeviceDescriptor& d, FlashJobOptions& job, std::string& error) {
    const auto progress = [&view, i](uint32_t, int step, uint64_t total, uint64_t done, int state) {
      view.Progress(i, step, total, done, state);
    };
    return setup.PrepareDevice(i, d.layer, job, progress, error);
  };

  // A device that stops answering must not hold the line forever.
  std::atomic<bool> finished{false};
  std::thread watchdog;
  if (a.stallSeconds > 0) {
    // Polls every 250 milliseconds: with 300 seconds, silence is noticed after 300 to about 300.25
    // seconds.
    watchdog = std::thread([&] {
      while (!finished) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        if (finished || view.IdleSeconds() < a.stallSeconds) continue;
        view.EndUnfinished(Verdict::kFail, "nothing moved for " + std::to_string(a.stallSeconds) + " seconds", log);
        view.Summary();
        std::fprintf(stderr, "tessel upgrade: nothing moved on any device for %d seconds; giving up. "
                             "Power-cycle the devices that did not finish and retry.\n", a.stallSeconds);
        // Streams are flushed first because _Exit ends the process at once, without destructors or
        // flushing.
        std::fflush(nullptr);
        std::_Exit(kExitFailure);
      }
    });
  }
  // Run returns only when every device's run has ended.
  batch.Run(devices);
  finished = true;
  // The watchdog is joined before the summary is printed here.
  if (watchdog.joinable()) watchdog.join();
  int exit = view.Summary();
  if (interrupt.Requested()) {
    // In plain words: which devices can be used, and which must be flashed again.
    const std::string half = view.Layers(Verdict::kInterrupted, FlashState::kHalfWritten);
    const std::string untouched = view.Layers(Verdict::kInterrupted, FlashState::kUnchanged);
    const std::string unrestarted = view.Layers(Verdict::kInterrupted, FlashState::kWritten);
    std::fprintf(stderr, "tessel upgrade: interrupted.\n");
    if (!half.empty())
      std::fprintf(stderr, "These devices hold part of the package and must be flashed again: %s\n", half.c_str());
    if (!unrestarted.empty())
      std::fprintf(stderr, "These devices are written but did not restart; power-cycle them: %s\n",
                   unrestarted.c_str());
    if (!untouched.empty()) std::fprintf(stderr, "These devices were not changed: %s\n", untouched.c_str());
    std::fprintf(stderr, "Device log: %s\n", logDir.c_str());
  }
  // A non-empty difference forces failure, whatever the devices' results were.
  const std::string difference = ReplayDifference(usb);
  if (!difference.empty()) {
    std::fprintf(stderr, "tessel upgrade: %s\n(the results above after it are the replay's making)\n",
                 difference.c_str());
    exit = kExitFailure;
  }
  // The hint about the device log is for people only; in JSON the summary event carries the
  // result.
  if (exit == kExitFailure && !a.json)
    std::fprintf(stderr, "tessel upgrade: some devices failed; device log: %s\n", logDir.c_str());
  return exit;
}

// The registration is built during static initialisation and holds the command's name, its
// one-line description and its runner.
const CommandRegistration kUpgrade({"upgrade", "upgrade every attached device at once (production line)", RunUpgrade});

}  // namespace

}  // namespace tessel::cli
