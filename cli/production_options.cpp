#include "cli/production_options.h"

#include <cstdio>

#include "app/app_paths.h"
#include "app/engine_settings.h"
#include "cli/arg_reader.h"

namespace tessel::cli {

const char kProductionOptionsHelp[] =
    "  --efuse check|burn   check that the chip carries the package's key hash; burn\n"
    "                       writes it into a blank chip first (irreversible)\n"
    "  --read-serial-first  read the device's serial number before flashing\n"
    "  --enforce-maskrom    restart a Loader device in Maskrom mode and send the loader\n"
    "  --subcode N          after flashing, reset the device once with sub code N (1-255)\n";

bool TakeProductionOptions(std::vector<std::string>& args, ProductionOptions& out, std::string& problem) {
  std::vector<std::string> rest;
  ArgReader r(args, problem);
  while (r.Next()) {
    const std::string& arg = r.Arg();
    bool ok = true;
    std::string text;
    int number = 0;
    if (arg == "--read-serial-first") {
      out.readSerialFirst = true;
    } else if (arg == "--enforce-maskrom") {
      out.enforceMaskrom = true;
    } else if (arg == "--efuse") {
      ok = r.Value(text);
      if (ok && text == "check") out.efuse = EfuseMode::kCheck;
      else if (ok && text == "burn") out.efuse = EfuseMode::kBurn;
      else ok = r.Refuse("--efuse takes check or burn");
    } else if (arg == "--subcode") {
      ok = r.Number(1, 255, number, "--subcode takes a reset sub code (1 to 255)");
      out.subcode = number;
    } else {
      rest.push_back(arg);
    }
    if (!ok) return false;
  }
  args = std::move(rest);
  return true;
}

ProductionSetup::ProductionSetup(const char* command, ProductionOptions options)
    : command_(command), options_(std::move(options)) {
  LoadEngineSettings(ResolveAppPaths(), settings_, nullptr);
}

void ProductionSetup::Apply(UpgradeBatchOptions& options) const {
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
  if (options_.efuse) job.efuse = *options_.efuse;
  if (options_.readSerialFirst) job.readSerialBeforeFlash = true;
  if (options_.enforceMaskrom) job.enforceMaskrom = true;
  if (options_.subcode) job.additionSubcode = static_cast<uint8_t>(*options_.subcode);
}

uint32_t ProductionSetup::ExtraDeviceTypes() const {
  return settings_.mscUpgradeSupport ? uint32_t{Msc | Adb | UVC} : 0u;
}

}  // namespace tessel::cli
