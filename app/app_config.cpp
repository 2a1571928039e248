/*
 * Reads config.ini into AppSettings, and reads and writes Project.ini, keeping both parsed
 * documents in the object. LoadConfig and LoadSystemSettings first load config.ini through
 * LoadConfigFile. The Language and System sections are then parsed with small helpers that turn
 * key text into flags, clamped integers or defaults. LoadProject fills the PRJ fields of the same
 * settings, and SaveProject sets seven PRJ keys on the loaded project document before saving it.
 * Whenever a log is given, each false return is preceded by one line in it.
 */
#include "app/app_config.h"

#include <utility>

#include "support/log_file.h"
#include "support/path_util.h"
#include "support/text_util.h"

namespace tessel {

namespace {

// Only the text TRUE, in any case, counts as set; FALSE, 1, yes and an empty value all read as
// false.
bool Flag(const IniSection& s, const char* key) { return EqualsNoCase(s.GetKeyValue(key), "TRUE"); }
int Int(const IniSection& s, std::string_view key) { return TextToInt(s.GetKeyValue(key)); }
// Keeps v only when low <= v <= high, otherwise fallback: with 1..60 and fallback 5,
// RESTART_TIMEOUT=0 or 90 gives 5, while 30 gives 30.
int IntInRange(const IniSection& s, const char* key, int low, int high, int fallback) {
  const int v = Int(s, key);
  return v >= low && v <= high ? v : fallback;
}
// Anything below 1 becomes fallback, with no upper bound: MSC_TIMEOUT=0 or -3 gives 20, and 45
// gives 45; with fallback 0, as the project delays use it, negatives become 0.
int AtLeastOne(const IniSection& s, const char* key, int fallback) {
  const int v = Int(s, key);
  return v < 1 ? fallback : v;
}
// Automatic base; what reads as 0 or less when taken as a signed number is 0.
uint32_t AutoBaseId(const IniSection& s, const char* key) {
  // The int32_t cast turns values with the top bit set negative, so 0xFFFFFFFF reads as -1 and
  // becomes 0, while 0x1234 stays 0x1234.
  const auto v = static_cast<int32_t>(TextToUnsigned(s.GetKeyValue(key), 0));
  return v <= 0 ? 0 : static_cast<uint32_t>(v);
}

// Indexed by a bool, so flags are written back in the form Flag reads them.
const char* const kTrueFalse[] = {"FALSE", "TRUE"};

// A section of config.ini; null, after its failure line, when it is missing.
const IniSection* ConfigSection(const IniFile& config, const char* name, LogFile* log) {
  const IniSection* section = config.GetSection(name);
  if (section == nullptr && log) log->Record("LoadConfig-->GetSection %s failed", name);
  return section;
}

}  // namespace

AppConfig::AppConfig(std::string appFolder) : paths_(PortableAppPaths(appFolder)) {}

AppConfig::AppConfig(AppPaths paths) : paths_(std::move(paths)) {}

bool AppConfig::LoadConfigFile(LogFile* log) {
  const std::string& path = paths_.configFile;
  // The existence check comes first so that a missing file gets its own log line, separate from a
  // parse failure.
  if (PathKind(path) == kPathMissing) {
    if (log) log->Record("LoadConfig-->PathFileExists failed");
    return false;
  }
  if (!config_.Load(path, false)) {
    if (log) log->Record("LoadConfig-->Load file failed");
    return false;
  }
  return true;
}

bool AppConfig::LoadSystemSettings(LogFile* log) { return LoadConfigFile(log) && ReadSystemSection(log); }

bool AppConfig::LoadConfig(LogFile* log) {
  if (!LoadConfigFile(log)) return false;
  // Cleared first so that repeated calls do not append the same languages twice; Language is read
  // before System, so a Language failure leaves the System settings untouched.
  settings_.languages.clear();
  return ReadLanguageSection(log) && ReadSystemSection(log);
}

bool AppConfig::ReadLanguageSection(LogFile* log) {
  const IniSection* language = ConfigSection(config_, "Language", log);
  if (language == nullptr) return false;
  const IniSection& section = *language;
  AppSettings& s = settings_;
  s.languageKinds = Int(section, "Kinds");
  if (s.languageKinds < 1) {
    if (log) log->Record("LoadConfig-->GetKeyValue kinds failed");
    return false;
  }
  const int selected = Int(section, "Selected");
  if (selected < 1) {
    if (log) log->Record("LoadConfig-->GetKeyValue Selected failed");
    return false;
  }
  s.selectedLanguage = static_cast<uint8_t>(selected - 1);
  const std::string langPath = section.GetKeyValue("LangPath");
  s.languageFolder.clear();
  // Takes the first base whose base + LangPath exists; when none does, the last candidate remains
  // and the check below rejects it, and with no bases the folder stays empty.
  for (const std::string& base : paths_.languageBases) {
    s.languageFolder = PathWithSlash(base + langPath);
    if (PathKind(s.languageFolder) != kPathMissing) break;
  }
  if (s.languageFolder.empty() || PathKind(s.languageFolder) == kPathMissing) {
    if (log) log->Record("LoadConfig-->PathFileExists LangPath failed");
    return false;
  }
  for (int n = 1; n <= s.languageKinds; ++n) {
    LanguageEntry entry;
    entry.file = section.GetKeyValue(StringPrintf("Lang%dFile", n));
    // An empty value names the folder itself: a Kinds beyond the listed
    // languages must fail here, not load (or, when huge, loop) empty entries.
    if (PathKind(s.languageFolder + entry.file) != kPathFile) {
      if (log) log->Record("LoadConfig-->PathFileExists %s failed", entry.file.c_str());
      return false;
    }
    entry.fontName = section.GetKeyValue(StringPrintf("Lang%dFontName", n));
    entry.fontSize = Int(section, StringPrintf("Lang%dFontSize", n));
    // A size of 0 becomes 9 points, like LanguageEntry's default; every other value, negatives
    // included, is kept.
    if (entry.fontSize == 0) entry.fontSize = 9;
    s.languages.push_back(std::move(entry));
  }
  return true;
}

bool AppConfig::ReadSystemSection(LogFile* log) {
  const IniSection* system = ConfigSection(config_, "System", log);
  if (system == nullptr) return false;
  const IniSection& section = *system;
  AppSettings& s = settings_;
  s.mscVid = AutoBaseId(section, "MSC_VID");
  s.mscPid = AutoBaseId(section, "MSC_PID");
  s.supportLowUsb = Flag(section, "SUPPORTLOWUSB");
  // A missing key reads false, so the inverted flags checkFirmware and resetAfterUpgrade end up
  // true by default.
  s.checkFirmware = !Flag(section, "FW_NOT_CHECK");
  s.checkEfuse = Flag(section, "FW_CHCEK_EFUSE");
  s.readBackCheckOff = Flag(section, "RB_CHECK_OFF");
  s.burnEfuse = Flag(section, "FW_BURN_EFUSE");
  s.enforceMaskrom = Flag(section, "ENFORCE_MASKROOM");
  s.mscUpgradeSupport = Flag(section, "MSC_UPGRADE_SUPPORT");
  s.readSnBeforeFlash = Flag(section, "READSN_BEFORE_FALSH");
  s.diskVolume = section.GetKeyValue("DISKVOLUME");
  s.demoPath = section.GetKeyValue("DEMOPATH");
  s.defaultFirmware = section.GetKeyValue("DEFAULT_FIRMWARE");
  s.uidString = section.GetKeyValue("UID_STRING");
  s.mscTimeout = AtLeastOne(section, "MSC_TIMEOUT", 20);
  s.rockusbTimeout = AtLeastOne(section, "ROCKUSB_TIMEOUT", 20);
  s.resetCopyDemo = Flag(section, "RESET_COPYDEMO");
  s.resetAfterUpgrade = !Flag(section, "NOTRESET_AFTER_UPGRADE");
  s.versionDecimal = EqualsNoCase(section.GetKeyValue("FW_VERSION_MOD"), "DEC");
  const std::string misc = section.GetKeyValue("MISC_MODIFY_MODE");
  // Anything other than WIPE_ALL or WIPE_DATA, empty included, gives 0.
  s.miscModifyMode = EqualsNoCase(misc, "WIPE_ALL") ? 1 : EqualsNoCase(misc, "WIPE_DATA") ? 2 : 0;
  s.forceDataBand = IntInRange(section, "FORCE_DATA_BAND", 1, 6, 0);
  s.loopTest = Flag(section, "LOOP_TEST");
  s.enforcePcba = Flag(section, "ENFORCE_PCBA");
  s.restartTimeout = IntInRange(section, "RESTART_TIMEOUT", 1, 60, 5);
  s.switchRetryInterval = IntInRange(section, "SWITCH_RETRY_INTERVAL", 1, 60, 5);
  s.snDllOn = Flag(section, "SN_DLL_ON");
  s.fwServiceUrl = section.GetKeyValue("FW_SERVICE_URL");
  s.fwServiceCaInfo = section.GetKeyValue("FW_SERVICE_CAINFO");
  s.productionView = Flag(section, "PRODUCTION_VIEW");

  // Reset first, so an absent key yields the default rather than a key from an earlier load; a
  // malformed key only logs and does not fail the section.
  s.idbRc4Key = kDefaultIdbRc4Key;
  if (const IniKey* key = section.GetKey("IDB_RC4_KEY"); key && !ParseRc4Key(key->Value(), s.idbRc4Key)) {
    if (log) log->Record("Error:LoadConfig-->IDB_RC4_KEY is not 32 hexadecimal digits, the default key is used");
  }
  return true;
}

bool AppConfig::LoadProject(LogFile* log) {
  AppSettings& s = settings_;
  const std::string& path = paths_.projectFile;
  const char* failure = nullptr;
  // Both failures share one exit that zeroes the delays, so a false return never leaves delays
  // from an earlier load.
  if (PathKind(path) == kPathMissing) failure = "LoadProject-->PathFileExists failed";
  else if (!project_.Load(path, false)) failure = "LoadProject-->Load file failed";
  if (failure) {
    if (log) log->Record("%s", failure);
    s.beforeResetDelay = 0;
    s.afterResetDelay = 0;
    return false;
  }
  const IniSection* prj = project_.GetSection("PRJ");
  if (prj == nullptr) {
    // Only the delays are reset here; the other PRJ fields keep their current values.
    project_.AddSection("PRJ");  // written at close
    s.beforeResetDelay = 0;
    s.afterResetDelay = 0;
    return true;
  }
  s.preFirmware = prj->GetKeyValue("PREFIRMWARE");
  s.preDemo = prj->GetKeyValue("PREDEMO");
  s.forceSkipIdb = Flag(*prj, "FORCESKIPIDB");
  s.beforeResetDelay = AtLeastOne(*prj, "BEFORE_RESETING_DELAY", 0);
  s.afterResetDelay = AtLeastOne(*prj, "AFTER_RESETING_DELAY", 0);
  s.additionSubcode = IntInRange(*prj, "ADDTION_SUBCODE", 0, 255, 0);
  s.rebootToMaskrom = Flag(*prj, "REBOOT_TO_MASKROM");
  return true;
}

bool AppConfig::SaveProject(LogFile* log) {
  const AppSettings& s = settings_;
  IniSection* prj = project_.AddSection("PRJ");
  // Values go out in the form LoadProject reads them back: numbers in decimal and flags as TRUE or
  // FALSE, so a delay of 0 round-trips as 0.
  prj->SetKeyValue("PREFIRMWARE", s.preFirmware);
  prj->SetKeyValue("PREDEMO", s.preDemo);
  prj->SetKeyValue("BEFORE_RESETING_DELAY", std::to_string(s.beforeResetDelay));
  prj->SetKeyValue("AFTER_RESETING_DELAY", std::to_string(s.afterResetDelay));
  prj->SetKeyValue("ADDTION_SUBCODE", std::to_string(s.additionSubcode));
  prj->SetKeyValue("REBOOT_TO_MASKROM", kTrueFalse[s.rebootToMaskrom]);
  prj->SetKeyValue("FORCESKIPIDB", kTrueFalse[s.forceSkipIdb]);
  if (!project_.Save(paths_.projectFile, false)) {
    if (log) log->Record("SaveProject-->Save file failed");
    return false;
  }
  return true;
}

}  // namespace tessel
