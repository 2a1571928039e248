/*
 * Reads the production-line options of flash and upgrade and merges them with the settings loaded
 * from the configuration files. TakeProductionOptions removes the options it knows from the
 * argument list and leaves the rest for the command. ProductionSetup loads the settings on
 * construction, and Apply writes them and then the options into batch options. OpenRunFiles runs
 * once before any device: it opens the serial-number pool and checks the demo data. After that,
 * PrepareDevice, OnReport and DeviceDone work per device index on a lease kept under leasesLock_.
 */
#include "cli/production_options.h"

#include <cstdio>

#include "app/app_paths.h"
#include "app/demo_hooks.h"
#include "app/engine_settings.h"
#include "cli/arg_reader.h"
#include "flashing/rk_device.h"
#include "support/path_util.h"
#include "support/text_util.h"

namespace tessel::cli {

const char kProductionOptionsHelp[] =
    "  --efuse check|burn   check that the chip carries the package's key hash; burn\n"
    "                       writes it into a blank chip first (irreversible)\n"
    "  --read-serial-first  read the device's serial number before flashing\n"
    "  --enforce-maskrom    restart a Loader device in Maskrom mode and send the loader\n"
    "  --subcode N          after flashing, reset the device once with sub code N (1-255)\n"
    "  --sn-pool FILE       write a serial number from FILE (sn.dat) into each device's\n"
    "                       ID block; FILE marks it used\n"
    "  --demo PATH          after the firmware, write demo data: a demo image, the files\n"
    "                       of a demo configuration (.dcf), or (upgrade) a folder or file\n"
    "                       copied to the user disk\n";

const char kLoopOptionsHelp[] =
    "  --loop               upgrade every device that passed again once it is back,\n"
    "                       RESTART_TIMEOUT seconds after its end (endurance rigs)\n"
    "  --rounds N           with --loop: end after N upgrades of each device\n";

bool TakeProductionOptions(std::vector<std::string>& args, ProductionOptions& out, std::string& problem,
                           bool withLoop) {
  std::vector<std::string> rest;
  ArgReader r(args, problem);
  while (r.Next()) {
    const std::string& arg = r.Arg();
    bool ok = true;
    std::string text;
    int number = 0;
    // Arguments not named here go into rest in their original order, for the command to parse
    // afterwards.
    if (arg == "--read-serial-first") {
      out.readSerialFirst = true;
    } else if (arg == "--enforce-maskrom") {
      out.enforceMaskrom = true;
    } else if (arg == "--efuse") {
      // A missing value and any value other than check or burn both end in the Refuse branch.
      ok = r.Value(text);
      if (ok && text == "check") out.efuse = EfuseMode::kCheck;
      else if (ok && text == "burn") out.efuse = EfuseMode::kBurn;
      else ok = r.Refuse("--efuse takes check or burn");
    } else if (arg == "--sn-pool") {
      ok = r.Value(out.snPool);
    } else if (arg == "--demo") {
      ok = r.Value(out.demo);
    } else if (withLoop && arg == "--loop") {
      out.loop = true;
    } else if (withLoop && arg == "--rounds") {
      ok = r.Number(1, 1000000, out.rounds, "--rounds takes a number of upgrades (1 to 1000000)");
    } else if (arg == "--subcode") {
      ok = r.Number(1, 255, number, "--subcode takes a reset sub code (1 to 255)");
      out.subcode = number;
    } else {
      rest.push_back(arg);
    }
    if (!ok) return false;
  }
  // This is checked after all arguments have been read, so the order of --rounds and --loop does
  // not matter.
  if (out.rounds != 0 && !out.loop) return r.Refuse("--rounds works with --loop only");
  // args is replaced only here, with the arguments that were not taken.
  args = std::move(rest);
  return true;
}

ProductionSetup::ProductionSetup(const char* command, ProductionOptions options)
    : command_(command), options_(std::move(options)) {
  // The loader's result is not checked here; settings_ keeps whatever the load leaves in it.
  LoadEngineSettings(ResolveAppPaths(), settings_, nullptr);
}

void ProductionSetup::Apply(UpgradeBatchOptions& options) const {
  // The file settings go in first, so the command-line options below override them.
  ApplyEngineSettings(settings_, options);
  FlashJobOptions& job = options.job;
  // Burning cannot be undone: config.ini alone only has the chip checked.
  if (job.efuse == EfuseMode::kBurn && options_.efuse != EfuseMode::kBurn) {
    job.efuse = EfuseMode::kCheck;
    std::fprintf(stderr,
                 "tessel %s: config.ini asks to burn the key hash (FW_BURN_EFUSE); this command burns only "
                 "with --efuse burn and checks the chip instead\n",
                 command_);
  }
  // An explicit --efuse wins over the file. With the file asking to burn and --efuse check, the
  // warning above is printed and the chip is checked.
  if (options_.efuse) job.efuse = *options_.efuse;
  if (options_.readSerialFirst) job.readSerialBeforeFlash = true;
  if (options_.enforceMaskrom) job.enforceMaskrom = true;
  // Parsing limits the value to 1-255, so it fits a uint8_t.
  if (options_.subcode) job.additionSubcode = static_cast<uint8_t>(*options_.subcode);
  if (options_.loop) {
    options.rounds = options_.rounds;
    // For example, a restart timeout of 5 gives a 5000 ms pause before a device's next round.
    options.restartPauseMs = static_cast<unsigned>(settings_.restartTimeout) * 1000;
  }
}

uint32_t ProductionSetup::ExtraDeviceTypes() const {
  // Without the mass-storage setting, only Rockusb devices are looked for.
  return settings_.mscUpgradeSupport ? uint32_t{Msc | Adb | UVC} : 0u;
}

namespace {

std::string SnTakeText(SnTakeResult result, const std::string& file) {
  switch (result) {
    // kFileFailed and kStopped share one message; any other result gets the general one.
    case SnTakeResult::kNoneLeft: return "no free serial number left in " + file;
    case SnTakeResult::kFileFailed:
    case SnTakeResult::kStopped: return file + " could not be rewritten; no more serial numbers are handed out";
    default: return "no serial numbers from " + file;
  }
}

}  // namespace

bool ProductionSetup::OpenRunFiles(const UpdateImage& image, LogFile& log, bool withUserDisk,
                                   std::string& problem) {
  image_ = &image;
  log_ = &log;
  // --sn-pool wins. Otherwise the application's serial file is used only when snDllOn is set. An
  // empty name means no serial numbers are handed out.
  snFile_ = !options_.snPool.empty() ? options_.snPool : settings_.snDllOn ? ResolveAppPaths().snFile : "";
  if (!snFile_.empty()) {
    pool_ = std::make_unique<SnPool>(&log);
    // A pool that cannot be loaded stops the run before any device is touched.
    if (!pool_->LoadSnRes(snFile_)) {
      problem = "cannot take serial numbers from " + snFile_ + " (missing or damaged; the device log says why)";
      return false;
    }
  }
  demoPath_ = options_.demo;
  // DEMOPATH counts when it names something, as the window ticks it then.
  if (demoPath_.empty() && PathKind(settings_.demoPath) != kPathMissing) demoPath_ = settings_.demoPath;
  if (demoPath_.empty()) return true;
  if (PathKind(demoPath_) == kPathMissing) {
    problem = "the demo data " + demoPath_ + " do not exist";
    return false;
  }
  // A .dcf file, in any letter case, is a demo configuration. It is loaded once and shared with
  // every device through demoConfig_.
  if (EqualsNoCase(PathExtension(demoPath_), "dcf")) {
    auto config = std::make_shared<DemoConfig>();
    LoadDemoConfigFile(demoPath_, *config, &log);
    demoConfig_ = config;
  }
  // Checked once, before any device is touched.
  FlashJobOptions probe;
  // The check uses a throwaway job and no target, so only the files are examined. The job's
  // diskFlags then tell whether the data need the user disk.
  if (const char* failure = PrepareDemoData(demoPath_, demoConfig_, image, &log, {}, probe)) {
    // One known failure code gets its own message; every other failure is put down to the
    // configuration.
    problem = demoPath_ + ": " +
              (std::string(failure) == "IDS_ERRCHECKDEMOIMAGE" ? "the demo image does not fit its partition"
                                                               : "the demo configuration names no usable file") +
              " (the device log says why)";
    return false;
  }
  // Non-zero diskFlags mean the data are copied to the user disk, which this command allows only
  // with withUserDisk.
  if (probe.diskFlags != 0 && !withUserDisk) {
    problem = demoPath_ + " is no demo image and no .dcf; copying it to the user disk needs tessel upgrade";
    return false;
  }
  return true;
}

bool ProductionSetup::PrepareDevice(size_t index, const std::string& layer, FlashJobOptions& job,
                                    ProgressCallback progress, std::string& error) {
  if (pool_) {
    // Each device gets its own lease for its layer. The lease is taken before the lock, so only
    // storing it is serialised.
    auto lease = std::make_unique<SnLease>(pool_.get(), layer);
    const SnTakeResult taken = lease->Take(job);
    if (taken != SnTakeResult::kOk) {
      error = SnTakeText(taken, snFile_);
      return false;
    }
    std::lock_guard<std::mutex> guard(leasesLock_);
    // Indexes may arrive in any order, so the vector grows to fit; a first index of 3 gives size
    // 4. The empty slots are skipped by OnReport and DeviceDone.
    if (leases_.size() <= index) leases_.resize(index + 1);
    leases_[index] = std::move(lease);
  }
  if (demoPath_.empty()) return true;
  const bool readBackCheckOff = job.readBackCheckOff;
  LogFile* log = log_;
  // The lambda captures copies of the log pointer, the callback and the flag, not this object.
  const auto target = [log, progress, readBackCheckOff](CRKDevice& d) {
    return ExtrasTargetFor(d, log, progress, readBackCheckOff);
  };
  // This time a target is given, so the demo data are prepared into this device's job.
  if (PrepareDemoData(demoPath_, demoConfig_, *image_, log_, target, job) == nullptr) return true;
  error = "the demo data " + demoPath_ + " cannot be written to this device";
  return false;
}

void ProductionSetup::OnReport(size_t index, int32_t code) {
  std::lock_guard<std::mutex> guard(leasesLock_);
  // A device without a lease (no pool, or a failed take) is skipped.
  if (index < leases_.size() && leases_[index]) leases_[index]->OnReport(code);
}

void ProductionSetup::DeviceDone(size_t index) {
  std::lock_guard<std::mutex> guard(leasesLock_);
  if (index < leases_.size() && leases_[index]) leases_[index]->Finish();
}

}  // namespace tessel::cli
