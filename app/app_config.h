#pragma once
// The application's configuration: "config.ini" (sections Language and System)
// and "Project.ini" (section PRJ) beside the executable. Flags are true exactly
// when the value is "TRUE" without regard to case; a missing key reads as an
// empty value.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "app/app_paths.h"
#include "image/checksums.h"
#include "support/ini_file.h"

namespace tessel {

class LogFile;

// One language of the language list: its file (relative to the language folder),
// font face (may be empty) and font size in points.
struct LanguageEntry {
  std::string file;
  std::string fontName;
  int fontSize = 9;
  bool operator==(const LanguageEntry&) const = default;
};

// The values read from both files, with their defaults.
struct AppSettings {
  // config.ini [Language]
  int languageKinds = 0;
  uint8_t selectedLanguage = 0;  // 0-based: Selected - 1
  std::string languageFolder;    // application folder + LangPath, ending with "/"
  std::vector<LanguageEntry> languages;

  // config.ini [System]
  uint32_t mscVid = 0;  // MSC_VID / MSC_PID: extra mass-storage pair for the scanner
  uint32_t mscPid = 0;
  bool supportLowUsb = false;        // SUPPORTLOWUSB
  bool checkFirmware = true;         // not FW_NOT_CHECK
  bool checkEfuse = false;           // FW_CHCEK_EFUSE
  bool readBackCheckOff = false;     // RB_CHECK_OFF
  bool burnEfuse = false;            // FW_BURN_EFUSE
  bool enforceMaskrom = false;       // ENFORCE_MASKROOM
  bool mscUpgradeSupport = false;    // MSC_UPGRADE_SUPPORT
  bool readSnBeforeFlash = false;    // READSN_BEFORE_FALSH
  std::string diskVolume;            // DISKVOLUME
  std::string demoPath;              // DEMOPATH
  std::string defaultFirmware;       // DEFAULT_FIRMWARE
  std::string uidString;             // UID_STRING
  int mscTimeout = 20;               // MSC_TIMEOUT, seconds
  int rockusbTimeout = 20;           // ROCKUSB_TIMEOUT, seconds
  bool resetCopyDemo = false;        // RESET_COPYDEMO
  bool resetAfterUpgrade = true;     // not NOTRESET_AFTER_UPGRADE
  bool versionDecimal = false;       // FW_VERSION_MOD is "DEC"
  int miscModifyMode = 0;            // MISC_MODIFY_MODE: 1 WIPE_ALL, 2 WIPE_DATA
  int forceDataBand = 0;             // FORCE_DATA_BAND, 1..6 or 0
  bool loopTest = false;             // LOOP_TEST
  bool enforcePcba = false;          // ENFORCE_PCBA
  int restartTimeout = 5;            // RESTART_TIMEOUT, seconds
  int switchRetryInterval = 5;       // SWITCH_RETRY_INTERVAL, seconds
  bool snDllOn = false;              // SN_DLL_ON
  Rc4Key idbRc4Key = kDefaultIdbRc4Key;  // IDB_RC4_KEY
  std::string fwServiceUrl;          // FW_SERVICE_URL: the firmware service's whole query URL
  std::string fwServiceCaInfo;       // FW_SERVICE_CAINFO: a CA file for a private service
  bool productionView = false;       // PRODUCTION_VIEW: the window shows the production screen, not the wizard

  // Project.ini [PRJ]
  std::string preFirmware;           // PREFIRMWARE
  std::string preDemo;               // PREDEMO
  bool forceSkipIdb = false;         // FORCESKIPIDB
  int beforeResetDelay = 0;          // BEFORE_RESETING_DELAY, ms
  int afterResetDelay = 0;           // AFTER_RESETING_DELAY, ms
  int additionSubcode = 0;           // ADDTION_SUBCODE
  bool rebootToMaskrom = false;      // REBOOT_TO_MASKROM

  bool operator==(const AppSettings&) const = default;
};

// Reads config.ini and reads and writes Project.ini. The documents stay
// loaded, so SaveProject writes back keys it does not know unchanged.
class AppConfig {
 public:
  // appFolder: the folder that holds config.ini, Project.ini and the languages.
  explicit AppConfig(std::string appFolder);
  // The files where paths says.
  explicit AppConfig(AppPaths paths);

  // Reads config.ini. False (with one line in log, which may be null) when the
  // file, the Language section or the System section is unusable; languages
  // appended before the failure stay in the list.
  bool LoadConfig(LogFile* log);
  // Reads only the System section of config.ini, for front ends without the
  // window (no language files needed). False, with one line in log, when the
  // file or the section is unusable; the settings then keep their defaults.
  bool LoadSystemSettings(LogFile* log);
  // Reads Project.ini. A missing or unreadable file gives false with zero
  // delays; a file without PRJ gives true and an empty PRJ section.
  bool LoadProject(LogFile* log);
  // Writes Project.ini in name order with all seven PRJ keys.
  bool SaveProject(LogFile* log);

  const AppPaths& Paths() const { return paths_; }
  AppSettings& Settings() { return settings_; }
  const AppSettings& Settings() const { return settings_; }

 private:
  bool LoadConfigFile(LogFile* log);
  // Each false after its line in log: the section is missing or unusable.
  bool ReadLanguageSection(LogFile* log);
  bool ReadSystemSection(LogFile* log);

  AppPaths paths_;
  AppSettings settings_;
  IniFile config_;
  IniFile project_;
};

}  // namespace tessel
