#pragma once
// What `tessel flash` and `tessel upgrade` take from the configuration the
// window reads (config.ini's System section and Project.ini beside the
// program) and the production-line options that override it.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app_config.h"
#include "app/demo_data.h"
#include "app/sn_lease.h"
#include "app/sn_pool.h"
#include "flashing/upgrade_batch.h"

namespace tessel::cli {

extern const char kProductionOptionsHelp[];

struct ProductionOptions {
  std::optional<EfuseMode> efuse;  // --efuse check|burn
  bool readSerialFirst = false;    // --read-serial-first
  bool enforceMaskrom = false;     // --enforce-maskrom
  std::optional<int> subcode;      // --subcode N
  std::string snPool;              // --sn-pool FILE
  std::string demo;                // --demo PATH
  bool loop = false;               // --loop (tessel upgrade)
  int rounds = 0;                  // --rounds N with --loop; 0: until interrupted
};

// The loop options of `tessel upgrade`.
extern const char kLoopOptionsHelp[];

// Takes the production options out of args (the loop options only withLoop).
// False with a message for a bad value.
bool TakeProductionOptions(std::vector<std::string>& args, ProductionOptions& out, std::string& problem,
                           bool withLoop = false);

// The configuration of one command: the files beside the program, then the options.
class ProductionSetup {
 public:
  // command: "flash" or "upgrade", for messages.
  ProductionSetup(const char* command, ProductionOptions options);

  const AppSettings& Settings() const { return settings_; }
  const ProductionOptions& Options() const { return options_; }

  // The files' keys, then the options, into a batch's options (a single
  // device's job options are its `job`). Says on standard error what the
  // files asked for that the command does not do on their word alone.
  void Apply(UpgradeBatchOptions& options) const;

  // Device types to upgrade beyond Rockusb ones when the configuration
  // accepts mass-storage, debug-bridge and camera devices.
  uint32_t ExtraDeviceTypes() const;

  // Opens what the runs of `image` take from files: the serial-number pool
  // (--sn-pool, or sn.dat when SN_DLL_ON) and the demo data (--demo, or
  // DEMOPATH). withUserDisk: a folder or other file may be copied to the
  // user disk. False with the problem; log gets the files' own lines. image
  // and log outlive the runs.
  bool OpenRunFiles(const UpdateImage& image, LogFile& log, bool withUserDisk, std::string& problem);
  // Before device `index` is upgraded: its serial number and demo data into
  // job (progress: where the demo's progress goes). False with the reason:
  // the device is not upgraded.
  bool PrepareDevice(size_t index, const std::string& layer, FlashJobOptions& job, ProgressCallback progress,
                     std::string& error);
  // A report of device `index`'s run, and its end.
  void OnReport(size_t index, int32_t code);
  void DeviceDone(size_t index);

  // The pool's file, or empty when no serial numbers are handed out.
  const std::string& SnPoolFile() const { return snFile_; }

 private:
  const char* command_;
  ProductionOptions options_;
  AppSettings settings_;
  const UpdateImage* image_ = nullptr;
  LogFile* log_ = nullptr;
  std::string snFile_;
  std::unique_ptr<SnPool> pool_;
  std::mutex leasesLock_;
  std::vector<std::unique_ptr<SnLease>> leases_;
  std::string demoPath_;
  std::shared_ptr<const DemoConfig> demoConfig_;
};

}  // namespace tessel::cli
