#include "app/engine_settings.h"

namespace tessel {

void ApplyEngineSettings(const AppSettings& settings, FlashJobOptions& options) {
  options.idbRc4Key = settings.idbRc4Key;
  options.readBackCheckOff = settings.readBackCheckOff;
  options.dataBand = settings.forceDataBand;
  options.miscModifyMode = settings.miscModifyMode;
}

bool ApplyConfigIni(const std::string& appFolder, FlashJobOptions& options, LogFile* log) {
  return ApplyConfigIni(PortableAppPaths(appFolder), options, log);
}

bool ApplyConfigIni(const AppPaths& paths, FlashJobOptions& options, LogFile* log) {
  AppConfig config(paths);
  if (!config.LoadSystemSettings(log)) return false;
  ApplyEngineSettings(config.Settings(), options);
  return true;
}

}  // namespace tessel
