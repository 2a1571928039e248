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
#include <map>
#include <mutex>
#include <thread>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "cli/arg_reader.h"
#include "cli/command.h"
#include "cli/flash_phases.h"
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
#include "image/update_image.h"
#include "support/log_file.h"
#include "support/md5_checksum.h"

namespace tessel::cli {

namespace {

// The camera pair the application adds to the scanner's list.
constexpr uint16_t kCameraVid = 0x2207, kCameraPid = 0x0005;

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
    "  --json               one JSON event per line, with the device's layer\n"
    "  --result-log FILE    append one record per device: CSV when FILE ends in .csv,\n"
    "                       else JSON lines (time, layer, serial number, package and MD5,\n"
    "                       result, durations of the phases, failing step and error)\n"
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
    "%s\n"
    "config.ini and Project.ini beside the program steer the devices as the window does\n"
    "(MSC_UPGRADE_SUPPORT also takes mass-storage, debug-bridge and camera devices);\n"
    "the options win over them.\n\n"
    "Exit status: 0 every device passed; 1 the package could not be read or a device\n"
    "failed (the summary says which and why); 2 bad arguments; 3 no device attached, or\n"
    "fewer than --wait N within the time-out.\n";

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
  int band = 0;
  int waitCount = 0;
  int waitTimeout = 60;
  int timeout = 0;  // 0: the configuration's
  int stallSeconds = 300;
};

int Usage(const std::string& problem) {
  if (!problem.empty()) std::fprintf(stderr, "tessel upgrade: %s\n\n", problem.c_str());
  std::fprintf(stderr, kUpgradeUsage, kUsbHostOptionHelp, kProductionOptionsHelp);
  return kExitUsage;
}

bool ParseLayers(const std::string& text, std::vector<std::string>& out) {
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = std::min(text.find(',', start), text.size());
    const std::string layer = text.substr(start, comma - start);
    platform::UsbLocation at;
    if (!platform::UsbLocation::FromLayer(layer, at)) return false;
    if (std::find(out.begin(), out.end(), layer) == out.end()) out.push_back(layer);
    start = comma + 1;
  }
  return !out.empty();
}

bool ParseArgs(std::vector<std::string> args, UpgradeArgs& a, std::string& problem) {
  if (!TakeUsbHostOption(args, a.usb, problem) || !TakeProductionOptions(args, a.production, problem)) return false;
  ArgReader r(args, problem);
  const auto refuse = [&r](const std::string& why) { return r.Refuse(why); };
  while (r.Next()) {
    const std::string& arg = r.Arg();
    std::string text;
    bool ok = true;
    if (arg == "--json") a.json = true;
    else if (arg == "--erase-all") a.eraseAll = true;
    else if (arg == "--msc") a.msc = true;
    else if (arg == "--adb") a.adb = true;
    else if (arg == "--camera") a.camera = true;
    else if (arg == "--no-verify") a.noVerify = true;
    else if (arg == "--layers" || arg == "--layer")
      ok = r.Value(text) && (ParseLayers(text, a.layers) || refuse(arg + " takes layers such as 1-2,1-3"));
    else if (arg == "--user-data") ok = r.Value(a.userData);
    else if (arg == "--volume-label") ok = r.Value(a.volumeLabel);
    else if (arg == "--result-log") ok = r.Value(a.resultLog);
    else if (arg == "--log-dir") ok = r.Value(a.logDir);
    else if (arg == "--band") ok = r.Number(1, 6, a.band, "--band takes 1 to 6");
    else if (arg == "--wait") ok = r.Number(1, 255, a.waitCount, "--wait takes a number of devices (1 to 255)");
    else if (arg == "--wait-timeout") ok = r.Number(0, 86400, a.waitTimeout, "--wait-timeout takes seconds");
    else if (arg == "--timeout") ok = r.Number(1, 3600, a.timeout, "--timeout takes seconds (1 to 3600)");
    else if (arg == "--stall-timeout")
      ok = r.Number(0, 86400, a.stallSeconds, "--stall-timeout takes seconds (0: never)");
    else ok = r.Operand(a.package, "PACKAGE");
    if (!ok) return false;
  }
  if (a.package.empty()) return refuse("PACKAGE is missing");
  if (!a.volumeLabel.empty() && a.userData.empty()) return refuse("--volume-label works with --user-data only");
  std::error_code ec;
  if (!a.userData.empty() && !std::filesystem::exists(a.userData, ec))
    return refuse("--user-data: " + a.userData + " does not exist");
  return true;
}

// The devices to upgrade: on the listed layers, or all.
std::vector<DeviceDescriptor> Scan(DeviceScanner& scanner, uint32_t mask, const std::vector<std::string>& layers) {
  std::vector<DeviceDescriptor> out;
  for (int i = 0, n = scanner.Search(mask); i < n; ++i) {
    DeviceDescriptor d;
    if (!scanner.GetDevice(i, d)) continue;
    if (layers.empty() || std::find(layers.begin(), layers.end(), d.layer) != layers.end()) out.push_back(d);
  }
  return out;
}

std::string LayerList(const std::vector<DeviceDescriptor>& devices) {
  std::string out;
  for (const auto& d : devices) out += (out.empty() ? "" : ", ") + d.layer;
  return out.empty() ? "none" : out;
}

// The package's MD5: the one its trailer carries (checked on opening), or for
// a bare loader that of the whole file, which the image holds already.
std::string PackageMd5(const UpdateImage& image) {
  if (!image.IsBareLoader()) return image.Md5Text();
  const std::vector<uint8_t>& loader = image.Boot().Data();
  return CMD5Checksum::GetMD5(loader.data(), loader.size());
}

// What one device did, as the summary, the events and the result log show it.
struct DeviceRow {
  std::string layer;     // where it was found
  std::string endLayer;  // where it ended (after a reset that moved it)
  bool finished = false, ok = false;
  double seconds = 0;
  std::string serial, step, message;
  std::map<std::string, double> phaseSeconds;
};

std::string LayerText(const DeviceRow& r) {
  return r.endLayer.empty() || r.endLayer == r.layer ? r.layer : r.layer + "->" + r.endLayer;
}

DeviceRow RowOf(const BatchOutcome& o) {
  DeviceRow r;
  r.layer = o.device.layer;
  r.endLayer = o.result.finalLayer;
  r.finished = true;
  r.ok = o.result.ok;
  r.seconds = o.seconds;
  r.serial = o.result.serialNumber;
  for (const auto& p : o.phases) r.phaseSeconds[PhaseOf(p.phase).name] += p.seconds;
  if (!r.ok) {
    const char* step = StepName(o.result.failedStep);
    r.step = step ? step : PhaseOf(o.result.failedPhase).name;
    r.message = o.result.error;
  }
  return r;
}

std::string JsonEvent(const std::function<void(rapidjson::Writer<rapidjson::StringBuffer>&)>& members) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  w.StartObject();
  members(w);
  w.EndObject();
  return std::string(buffer.GetString()) + "\n";
}

void Text(rapidjson::Writer<rapidjson::StringBuffer>& w, const char* key, const std::string& value) {
  w.Key(key);
  w.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
}

// Everything the command shows while the devices work: the rows on a
// terminal, or JSON events on standard output; and the result log.
class BatchView {
 public:
  BatchView(const UpgradeArgs& args, const std::vector<DeviceDescriptor>& devices, std::string md5)
      : args_(args), md5_(std::move(md5)), style_(ProgressRenderer::StyleFor(stderr, args.json)) {
    std::vector<std::string> labels;
    for (const auto& d : devices)
      labels.push_back(d.layer + " " + (d.usbType ? UsbDeviceTypeText(d.usbType) : "absent"));
    if (style_ == ProgressStyle::kBar) bars_ = std::make_unique<MultiProgress>(stderr, labels);
    rows_.resize(devices.size());
    for (size_t i = 0; i < devices.size(); ++i) rows_[i].layer = devices[i].layer;
    lastActivity_ = Now();
    if (!args_.resultLog.empty()) log_ = std::make_unique<ResultLog>(args_.resultLog);
  }

  void Phase(size_t i, FlashPhase phase) {
    Touch();
    const UserPhase u = PhaseOf(phase);
    std::lock_guard guard(lock_);
    if (current_[i] == u.name) return;  // several engine phases make one of the user's
    current_[i] = u.name;
    if (bars_) bars_->Phase(i, u.text);
    Emit(i, "phase", [&](auto& w) {
      Text(w, "phase", u.name);
      Text(w, "text", u.text);
    });
  }

  void Progress(size_t i, int step, uint64_t total, uint64_t done, int state) {
    Touch();
    std::lock_guard guard(lock_);
    const char* name = step == kProgressDownloadImage ? "write" : step == kProgressCheckImage ? "verify" : nullptr;
    if (name) {
      if (bars_) {
        if (current_[i] != name) bars_->Phase(i, step == kProgressDownloadImage ? "Writing" : "Verifying");
        bars_->Bytes(i, done, total);
      }
      current_[i] = name;
      if (!Due(i, done >= total)) return;
      Emit(i, "progress", [&](auto& w) {
        Text(w, "phase", name);
        w.Key("done");
        w.Uint64(done);
        w.Key("total");
        w.Uint64(total);
      });
      return;
    }
    if (state == kProgressFinal) return;
    if (bars_) bars_->Busy(i);
    if (!Due(i, false)) return;
    Emit(i, "busy", [&](auto& w) {
      w.Key("current");
      w.Uint64(done);
      w.Key("total");
      w.Uint64(total);
    });
  }

  void Step(size_t i, uint32_t layerId, int32_t code, uintptr_t data) {
    Touch();
    std::lock_guard guard(lock_);
    Emit(i, "step", [&](auto& w) {
      w.Key("code");
      w.Int(code);
      Text(w, "report", ReportName(code));
      char id[16];
      std::snprintf(id, sizeof id, "0x%X", layerId);
      Text(w, "layerId", id);
      if (code == kReportDeviceFoundAgain) {
        std::snprintf(id, sizeof id, "0x%X", static_cast<unsigned>(data));
        Text(w, "fromLayerId", id);
      }
    });
  }

  void Done(size_t i, const BatchOutcome& outcome) {
    Touch();
    DeviceRow row = RowOf(outcome);
    Finish(i, std::move(row));
  }

  // A device that will not be upgraded (a listed layer without a device, or
  // one still at work when the batch gives up).
  void Finish(size_t i, DeviceRow row) {
    std::lock_guard guard(lock_);
    if (rows_[i].finished) return;
    row.finished = true;
    rows_[i] = row;
    if (bars_) bars_->Done(i, row.ok, row.ok ? FormatDuration(row.seconds) : row.step + ": " + row.message);
    Emit(i, "result", [&](auto& w) {
      w.Key("ok");
      w.Bool(row.ok);
      Text(w, "serial", row.serial);
      Text(w, "endLayer", row.endLayer.empty() ? row.layer : row.endLayer);
      w.Key("seconds");
      w.Double(row.seconds);
      Text(w, "failedStep", row.step);
      Text(w, "message", row.message);
    });
    if (log_) {
      ResultRecord record{UtcNow(), LayerText(row), row.serial,  args_.package, md5_,
                          row.ok,   row.seconds,    row.step,    row.message,   row.phaseSeconds};
      std::string error;
      if (!log_->Append(record, error)) std::fprintf(stderr, "tessel upgrade: result log: %s\n", error.c_str());
    }
  }

  // Rows of devices that have not finished.
  std::vector<size_t> Unfinished() {
    std::lock_guard guard(lock_);
    std::vector<size_t> out;
    for (size_t i = 0; i < rows_.size(); ++i)
      if (!rows_[i].finished) out.push_back(i);
    return out;
  }

  double IdleSeconds() const { return Now() - lastActivity_.load(); }

  // The table at the end (standard output), or the summary event.
  int Summary() {
    if (bars_) bars_->Finish();
    std::lock_guard guard(lock_);
    const size_t passed = static_cast<size_t>(std::count_if(rows_.begin(), rows_.end(), [](auto& r) { return r.ok; }));
    if (args_.json) {
      std::fputs(JsonEvent([&](auto& w) {
                   Text(w, "event", "summary");
                   w.Key("devices");
                   w.Uint64(rows_.size());
                   w.Key("passed");
                   w.Uint64(passed);
                   w.Key("failed");
                   w.Uint64(rows_.size() - passed);
                 }).c_str(),
                 stdout);
      std::fflush(stdout);
      return passed == rows_.size() ? kExitOk : kExitFailure;
    }
    size_t layerWidth = 5, serialWidth = 6, stepWidth = 11;
    for (const auto& r : rows_) {
      layerWidth = std::max(layerWidth, LayerText(r).size());
      serialWidth = std::max(serialWidth, r.serial.size());
      stepWidth = std::max(stepWidth, r.step.size());
    }
    const auto pad = [](const std::string& s, size_t width) { return s + std::string(width - s.size() + 2, ' '); };
    std::string table = pad("LAYER", layerWidth) + pad("SERIAL", serialWidth) + "RESULT  TIME   " +
                        pad("FAILED STEP", stepWidth) + "MESSAGE\n";
    for (const auto& r : rows_) {
      table += pad(LayerText(r), layerWidth) + pad(r.serial.empty() ? "-" : r.serial, serialWidth) +
               (r.ok ? "pass    " : "FAIL    ") + pad(FormatDuration(r.seconds), 5) + pad(r.step, stepWidth) +
               r.message;
      while (!table.empty() && table.back() == ' ') table.pop_back();
      table += "\n";
    }
    char total[96];
    std::snprintf(total, sizeof total, "%zu device%s: %zu passed, %zu failed\n", rows_.size(),
                  rows_.size() == 1 ? "" : "s", passed, rows_.size() - passed);
    std::fputs((table + total).c_str(), stdout);
    std::fflush(stdout);
    return passed == rows_.size() ? kExitOk : kExitFailure;
  }

 private:
  static double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  void Touch() { lastActivity_ = Now(); }

  // At most ten progress events a second per device; the last one always.
  bool Due(size_t i, bool last) {
    const double now = Now();
    double& previous = lastEvent_[i];
    if (!last && now - previous < 0.1) return false;
    previous = now;
    return true;
  }

  template <class Members>
  void Emit(size_t i, const char* event, Members members) {
    if (!args_.json) return;
    std::fputs(JsonEvent([&](auto& w) {
                 Text(w, "event", event);
                 Text(w, "layer", rows_[i].layer);
                 members(w);
                 w.Key("time");
                 w.Double(std::round((Now() - start_) * 1000) / 1000);
               }).c_str(),
               stdout);
    std::fflush(stdout);
  }

  const UpgradeArgs& args_;
  const double start_ = Now();
  std::string md5_;
  ProgressStyle style_;
  std::unique_ptr<MultiProgress> bars_;
  std::unique_ptr<ResultLog> log_;
  std::mutex lock_;
  std::vector<DeviceRow> rows_;
  std::map<size_t, std::string> current_;
  std::map<size_t, double> lastEvent_;
  std::atomic<double> lastActivity_{0};
};

int RunUpgrade(const std::vector<std::string>& rawArgs) {
  if (WantsHelp(rawArgs)) {
    std::printf(kUpgradeUsage, kUsbHostOptionHelp, kProductionOptionsHelp);
    return kExitOk;
  }
  UpgradeArgs a;
  std::string problem;
  if (!ParseArgs(rawArgs, a, problem)) return Usage(problem);

  UpdateImage image;
  if (!OpenPackage("upgrade", a.package, image)) return kExitFailure;

  UsbHostSession usb;
  if (!OpenHost("upgrade", a.usb, usb)) return kExitFailure;
  const ProductionSetup setup("upgrade", a.production);
  UpgradeBatchOptions options;
  setup.Apply(options);
  if (a.timeout) options.mscWaitSeconds = options.rockusbWaitSeconds = a.timeout;
  DeviceScanner scanner(*usb.host, options.mscWaitSeconds, options.rockusbWaitSeconds, options.includeUsb11Hosts);
  scanner.InitTables();
  if (options.mscVid || options.mscPid) scanner.AddDevice(Msc, options.mscVid, options.mscPid);
  scanner.AddDevice(UVC, kCameraVid, kCameraPid);
  const uint32_t mask = Maskrom | Loader | (a.msc ? uint32_t{Msc} : 0u) | (a.adb ? uint32_t{Adb} : 0u) |
                        (a.camera ? uint32_t{UVC} : 0u) | setup.ExtraDeviceTypes();
  std::vector<DeviceDescriptor> devices = Scan(scanner, mask, a.layers);
  if (a.waitCount > 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(a.waitTimeout);
    while (static_cast<int>(devices.size()) < a.waitCount && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      devices = Scan(scanner, mask, a.layers);
    }
    if (static_cast<int>(devices.size()) < a.waitCount) {
      std::fprintf(stderr, "tessel upgrade: only %zu of %d devices appeared within %d seconds (found: %s)\n",
                   devices.size(), a.waitCount, a.waitTimeout, LayerList(devices).c_str());
      return kExitNoDevice;
    }
  }
  if (devices.empty()) {
    std::fprintf(stderr, "tessel upgrade: no %sdevice is attached%s\n",
                 mask == (Maskrom | Loader) ? "Rockusb " : "", a.layers.empty() ? "" : " on the listed layers");
    return kExitNoDevice;
  }
  // Listed layers without a device are rows of their own, failed from the start.
  std::vector<std::string> missing;
  for (const auto& layer : a.layers)
    if (std::none_of(devices.begin(), devices.end(), [&](const auto& d) { return d.layer == layer; }))
      missing.push_back(layer);

  const std::string logDir = DeviceLogFolder(a.logDir);
  LogFile log(logDir, "Log", true);
  std::unique_ptr<UsbStorage> storage;
  if (usb.backends.storage) storage = std::make_unique<UsbStorage>(*usb.backends.storage);

  options.job.jobKind = a.eraseAll ? 2 : 1;
  ApplyEngineOptions(a.noVerify, a.band, options.job);
  options.job.storage = storage.get();
  options.job.debugBridge = usb.backends.debugBridge.get();
  options.job.camera = usb.backends.camera.get();
  options.job.readSerialNumber = true;
  if (!a.userData.empty()) {
    options.job.diskFlags = kDiskFormatUser | kDiskCopyUser;
    options.job.userDiskSource = a.userData;
    if (!a.volumeLabel.empty()) options.job.userDiskVolume = a.volumeLabel;
  }
  UpgradeBatch batch(*usb.host, image, &log, options);

  std::vector<DeviceDescriptor> rows = devices;
  for (const auto& layer : missing) {
    DeviceDescriptor d;
    d.layer = layer;
    rows.push_back(d);
  }
  BatchView view(a, rows, PackageMd5(image));
  for (size_t i = devices.size(); i < rows.size(); ++i) {
    DeviceRow row;
    row.layer = rows[i].layer;
    row.step = "find";
    row.message = "no device on layer " + row.layer;
    view.Finish(i, row);
  }
  batch.onPhase = [&](size_t i, FlashPhase p) { view.Phase(i, p); };
  batch.onProgress = [&](size_t i, int step, uint64_t total, uint64_t done, int state) {
    view.Progress(i, step, total, done, state);
  };
  batch.onStep = [&](size_t i, uint32_t layerId, int32_t code, uintptr_t data) { view.Step(i, layerId, code, data); };
  batch.onDone = [&](size_t i, const BatchOutcome& o) { view.Done(i, o); };

  // A device that stops answering must not hold the line forever.
  std::atomic<bool> finished{false};
  std::thread watchdog;
  const auto start = std::chrono::steady_clock::now();
  if (a.stallSeconds > 0) {
    watchdog = std::thread([&] {
      while (!finished) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        if (finished || view.IdleSeconds() < a.stallSeconds) continue;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        for (size_t i : view.Unfinished()) {
          DeviceRow row;
          row.layer = rows[i].layer;
          row.seconds = seconds;
          row.step = "stalled";
          row.message = "nothing moved for " + std::to_string(a.stallSeconds) + " seconds";
          log.Record("<LAYER %s> ERROR:%s", row.layer.c_str(), row.message.c_str());
          view.Finish(i, row);
        }
        view.Summary();
        std::fprintf(stderr, "tessel upgrade: nothing moved on any device for %d seconds; giving up. "
                             "Power-cycle the devices that did not finish and retry.\n", a.stallSeconds);
        std::fflush(nullptr);
        std::_Exit(kExitFailure);
      }
    });
  }
  batch.Run(devices);
  finished = true;
  if (watchdog.joinable()) watchdog.join();
  const int exit = view.Summary();
  if (exit != kExitOk && !a.json)
    std::fprintf(stderr, "tessel upgrade: some devices failed; device log: %s\n", logDir.c_str());
  return exit;
}

const CommandRegistration kUpgrade({"upgrade", "upgrade every attached device at once (production line)", RunUpgrade});

}  // namespace

}  // namespace tessel::cli
