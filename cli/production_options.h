#pragma once
// What `tessel flash` and `tessel upgrade` take from the configuration the
// window reads (config.ini's System section and Project.ini beside the
// program) and the production-line options that override it.
#include <optional>
#include <string>
#include <vector>

#include "app/app_config.h"
#include "flashing/upgrade_batch.h"

namespace tessel::cli {

extern const char kProductionOptionsHelp[];

struct ProductionOptions {
  std::optional<EfuseMode> efuse;  // --efuse check|burn
  bool readSerialFirst = false;    // --read-serial-first
  bool enforceMaskrom = false;     // --enforce-maskrom
  std::optional<int> subcode;      // --subcode N
};

// Takes the production options out of args. False with a message for a bad value.
bool TakeProductionOptions(std::vector<std::string>& args, ProductionOptions& out, std::string& problem);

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

 private:
  const char* command_;
  ProductionOptions options_;
  AppSettings settings_;
};

}  // namespace tessel::cli
