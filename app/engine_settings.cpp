/*
 * Copies loaded AppSettings into a flash job's options and, for a batch, into the scanners'
 * options too; LoadEngineSettings reads both ini files through AppConfig, and ApplyConfigIni
 * chains the load and the apply.
 */
#include "app/engine_settings.h"

namespace tessel {

namespace {

EfuseMode EfuseModeOf(const AppSettings& s) {
  // Burning wins over checking: with both keys set the mode is kBurn.
  if (s.burnEfuse) return EfuseMode::kBurn;
  return s.checkEfuse ? EfuseMode::kCheck : EfuseMode::kOff;
}

// Zero or negative delays become 0.
unsigned Milliseconds(int ms) { return ms > 0 ? static_cast<unsigned>(ms) : 0; }

}  // namespace

void ApplyEngineSettings(const AppSettings& s, FlashJobOptions& options) {
  options.idbRc4Key = s.idbRc4Key;
  options.readBackCheckOff = s.readBackCheckOff;
  options.dataBand = s.forceDataBand;
  options.miscModifyMode = s.miscModifyMode;
  options.readSerialBeforeFlash = s.readSnBeforeFlash;
  options.enforceMaskrom = s.enforceMaskrom;
  options.efuse = EfuseModeOf(s);
  options.mscUpgradeSupport = s.mscUpgradeSupport;
  // The setting is in seconds: 3 becomes 3000.
  options.switchRetryMs = static_cast<unsigned>(s.switchRetryInterval) * 1000;
  options.userDiskVolume = s.diskVolume;
  options.uidPrefix = s.uidString;
  options.resetMscAfterCopy = s.resetCopyDemo;
  options.finalReset = s.resetAfterUpgrade;
  // Conversion to uint8_t keeps only the low eight bits of the value.
  options.additionSubcode = static_cast<uint8_t>(s.additionSubcode);
  options.beforeResetDelayMs = Milliseconds(s.beforeResetDelay);
  options.afterResetDelayMs = Milliseconds(s.afterResetDelay);
  options.rebootToMaskrom = s.rebootToMaskrom;
}

void ApplyEngineSettings(const AppSettings& s, UpgradeBatchOptions& options) {
  ApplyEngineSettings(s, options.job);
  options.mscWaitSeconds = s.mscTimeout;
  options.rockusbWaitSeconds = s.rockusbTimeout;
  options.includeUsb11Hosts = s.supportLowUsb;
  // A pair that is no USB identity is no pair.
  const bool usable = s.mscVid <= 0xFFFF && s.mscPid <= 0xFFFF;
  options.mscVid = usable ? static_cast<uint16_t>(s.mscVid) : 0;
  options.mscPid = usable ? static_cast<uint16_t>(s.mscPid) : 0;
}

bool LoadEngineSettings(const AppPaths& paths, AppSettings& settings, LogFile* log) {
  AppConfig config(paths);
  const bool ok = config.LoadSystemSettings(log);
  config.LoadProject(nullptr);  // missing: no delays, no extra reset
  // Settings are copied even when config.ini failed, so the caller still gets defaults for its
  // keys.
  settings = config.Settings();
  return ok;
}

bool ApplyConfigIni(const std::string& appFolder, FlashJobOptions& options, LogFile* log) {
  return ApplyConfigIni(PortableAppPaths(appFolder), options, log);
}

bool ApplyConfigIni(const AppPaths& paths, FlashJobOptions& options, LogFile* log) {
  AppSettings settings;
  // Returning before the apply leaves options unchanged after a failed load.
  if (!LoadEngineSettings(paths, settings, log)) return false;
  ApplyEngineSettings(settings, options);
  return true;
}

}  // namespace tessel
