/*
 * Tests AppConfig by writing config.ini and Project.ini as UTF-16 files into a temporary folder,
 * loading them and comparing the resulting AppSettings with expected values. The fixture prepares
 * the language folder and files that the [Language] section must point at, plus an AppLog log
 * whose lines Log() reads back, so each test checks both the settings and exactly what was logged.
 * Table-driven tests change one key per case from a known baseline; an empty change means the
 * value must be rejected and the default kept. Project tests also save the file and compare its
 * reloaded, re-serialized text.
 */
#include "app/app_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <memory>

#include "support/log_file.h"
#include "testing/test_files.h"

namespace tessel {
namespace {

using testing::LogTexts;
using testing::TempFolder;
using testing::WriteUtf16File;

// Two languages with the second selected; Lang2 has no font name and a non-numeric font size,
// which Expected() shows as an empty name and size 9, and Selected=2 becomes selectedLanguage 1.
constexpr const char* kLanguage =
    "[Language]\n"
    "Kinds=2\n"
    "Selected=2\n"
    "LangPath=Lang\n"
    "Lang1File=en.ini\n"
    "Lang1FontName=Sans\n"
    "Lang1FontSize=11\n"
    "Lang2File=zh-CN.ini\n"
    "Lang2FontSize=abc\n";

class AppConfigTest : public ::testing::Test {
 protected:
  // Both language files must exist for LoadConfig to pass its path checks, and the Log folder must
  // exist before AppLogFile is created on it.
  void SetUp() override {
    ASSERT_EQ(::mkdir((dir_ / "Lang").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir_ / "Log").c_str(), 0755), 0);
    WriteUtf16File(dir_ / "Lang/en.ini", "[PROMPT]\n");
    WriteUtf16File(dir_ / "Lang/zh-CN.ini", "[PROMPT]\n");
    log_ = std::make_unique<AppLogFile>(dir_ / "Log", nullptr);
    // Log() reads back only the files with this prefix.
    log_->SetPrefix("AppLog");
  }
  void WriteConfig(const std::string& text) { WriteUtf16File(dir_ / "config.ini", text); }
  void WriteProject(const std::string& text) { WriteUtf16File(dir_ / "Project.ini", text); }
  std::vector<std::string> Log() { return LogTexts(dir_ / "Log", "AppLog"); }
  // What a valid kLanguage section gives, with every other value at its default.
  AppSettings Expected() const {
    AppSettings s;
    s.languageKinds = 2;
    s.selectedLanguage = 1;
    // The folder keeps a trailing slash, so a language file name is appended directly, as the
    // shipped-build test does with languageFolder + file.
    s.languageFolder = dir_ / "Lang/";
    s.languages = {{"en.ini", "Sans", 11}, {"zh-CN.ini", "", 9}};
    return s;
  }

  TempFolder dir_;
  std::unique_ptr<AppLogFile> log_;
};

TEST_F(AppConfigTest, EmptySystemSectionGivesTheDefaults) {
  WriteConfig(std::string(kLanguage) + "[System]\n");
  AppConfig config(dir_.Path());
  ASSERT_TRUE(config.LoadConfig(log_.get()));
  EXPECT_EQ(config.Settings(), Expected());
  EXPECT_TRUE(Log().empty());
}

TEST_F(AppConfigTest, SystemKeys) {
  struct Case {
    const char* line;
    std::function<void(AppSettings&)> change;
  };
  // The key that both IDB_RC4_KEY spellings below must produce.
  const Rc4Key key = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                      0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  // Worked cases: MSC_VID=8711 is decimal for 0x2207, MSC_PID=010 is octal 8, ROCKUSB_TIMEOUT=7s
  // gives 7 because reading stops at the s, a leading blank makes " TRUE" invalid while DISKVOLUME
  // keeps it, RESTART_TIMEOUT takes 60 but not 0 or 61, and FORCE_DATA_BAND takes 6 but not 7.
  const Case cases[] = {
      {"MSC_VID=0x2207", [](AppSettings& s) { s.mscVid = 0x2207; }},
      {"MSC_VID=8711", [](AppSettings& s) { s.mscVid = 0x2207; }},
      {"MSC_VID=-1", [](AppSettings&) {}},
      {"MSC_VID=0xFFFFFFFF", [](AppSettings&) {}},
      {"MSC_PID=010", [](AppSettings& s) { s.mscPid = 8; }},
      {"SUPPORTLOWUSB=true", [](AppSettings& s) { s.supportLowUsb = true; }},
      {"SUPPORTLOWUSB=yes", [](AppSettings&) {}},
      {"SUPPORTLOWUSB= TRUE", [](AppSettings&) {}},
      {"FW_NOT_CHECK=True", [](AppSettings& s) { s.checkFirmware = false; }},
      {"FW_CHCEK_EFUSE=TRUE", [](AppSettings& s) { s.checkEfuse = true; }},
      {"RB_CHECK_OFF=TRUE", [](AppSettings& s) { s.readBackCheckOff = true; }},
      {"FW_BURN_EFUSE=TRUE", [](AppSettings& s) { s.burnEfuse = true; }},
      {"ENFORCE_MASKROOM=TRUE", [](AppSettings& s) { s.enforceMaskrom = true; }},
      {"MSC_UPGRADE_SUPPORT=TRUE", [](AppSettings& s) { s.mscUpgradeSupport = true; }},
      {"READSN_BEFORE_FALSH=TRUE", [](AppSettings& s) { s.readSnBeforeFlash = true; }},
      {"RESET_COPYDEMO=TRUE", [](AppSettings& s) { s.resetCopyDemo = true; }},
      {"NOTRESET_AFTER_UPGRADE=TRUE", [](AppSettings& s) { s.resetAfterUpgrade = false; }},
      {"LOOP_TEST=TRUE", [](AppSettings& s) { s.loopTest = true; }},
      {"ENFORCE_PCBA=TRUE", [](AppSettings& s) { s.enforcePcba = true; }},
      {"SN_DLL_ON=TRUE", [](AppSettings& s) { s.snDllOn = true; }},
      {"DISKVOLUME= My Disk", [](AppSettings& s) { s.diskVolume = " My Disk"; }},
      {"DEMOPATH=/srv/demo", [](AppSettings& s) { s.demoPath = "/srv/demo"; }},
      {"DEFAULT_FIRMWARE=/srv/fw.img", [](AppSettings& s) { s.defaultFirmware = "/srv/fw.img"; }},
      {"UID_STRING=KV", [](AppSettings& s) { s.uidString = "KV"; }},
      {"FW_SERVICE_URL=https://fw.example/v1/tessel/full/version.do",
       [](AppSettings& s) { s.fwServiceUrl = "https://fw.example/v1/tessel/full/version.do"; }},
      {"FW_SERVICE_CAINFO=/etc/tessel/ca.pem", [](AppSettings& s) { s.fwServiceCaInfo = "/etc/tessel/ca.pem"; }},
      {"PRODUCTION_VIEW=true", [](AppSettings& s) { s.productionView = true; }},
      {"PRODUCTION_VIEW=1", [](AppSettings&) {}},
      {"MSC_TIMEOUT=0", [](AppSettings&) {}},
      {"MSC_TIMEOUT=5", [](AppSettings& s) { s.mscTimeout = 5; }},
      {"ROCKUSB_TIMEOUT=-1", [](AppSettings&) {}},
      {"ROCKUSB_TIMEOUT=7s", [](AppSettings& s) { s.rockusbTimeout = 7; }},
      {"FW_VERSION_MOD=dec", [](AppSettings& s) { s.versionDecimal = true; }},
      {"FW_VERSION_MOD=DECIMAL", [](AppSettings&) {}},
      {"MISC_MODIFY_MODE=wipe_data", [](AppSettings& s) { s.miscModifyMode = 2; }},
      {"MISC_MODIFY_MODE=WIPE_ALL", [](AppSettings& s) { s.miscModifyMode = 1; }},
      {"MISC_MODIFY_MODE=wipe", [](AppSettings&) {}},
      {"FORCE_DATA_BAND=7", [](AppSettings&) {}},
      {"FORCE_DATA_BAND=6", [](AppSettings& s) { s.forceDataBand = 6; }},
      {"RESTART_TIMEOUT=61", [](AppSettings&) {}},
      {"RESTART_TIMEOUT=0", [](AppSettings&) {}},
      {"RESTART_TIMEOUT=60", [](AppSettings& s) { s.restartTimeout = 60; }},
      {"SWITCH_RETRY_INTERVAL=1", [](AppSettings& s) { s.switchRetryInterval = 1; }},
      {"SWITCH_RETRY_INTERVAL=-3", [](AppSettings&) {}},
      {"IDB_RC4_KEY=00112233445566778899aabbccddeeff", [&](AppSettings& s) { s.idbRc4Key = key; }},
      {"IDB_RC4_KEY= 00112233445566778899AABBCCDDEEFF ", [&](AppSettings& s) { s.idbRc4Key = key; }},
  };
  // Each case gets a fresh config file and AppConfig, so values from earlier cases cannot leak;
  // the line text labels any failure.
  for (const Case& c : cases) {
    WriteConfig(std::string(kLanguage) + "[System]\n" + c.line + "\n");
    AppConfig config(dir_.Path());
    EXPECT_TRUE(config.LoadConfig(log_.get())) << c.line;
    AppSettings expected = Expected();
    c.change(expected);
    EXPECT_TRUE(config.Settings() == expected) << c.line;
  }
  // None of these lines, rejected ones included, writes to the log.
  EXPECT_TRUE(Log().empty());
}

TEST_F(AppConfigTest, InvalidIdbKeyIsLoggedAndTheDefaultUsed) {
  // Too short, two non-hex characters among 32, empty, and 31 digits: each must be rejected.
  for (const char* value : {"7C4E", "7C4E0304550509072D2C7B38170D17XY", "", "7C4E0304550509072D2C7B38170D171"}) {
    WriteConfig(std::string(kLanguage) + "[System]\nIDB_RC4_KEY=" + value + "\n");
    AppConfig config(dir_.Path());
    EXPECT_TRUE(config.LoadConfig(log_.get()));
    EXPECT_EQ(config.Settings().idbRc4Key, kDefaultIdbRc4Key);
  }
  // One identical error line per attempt, and the default key stays in effect every time.
  EXPECT_EQ(Log(), std::vector<std::string>(
                       4, "Error:LoadConfig-->IDB_RC4_KEY is not 32 hexadecimal digits, the default key is used"));
}

TEST_F(AppConfigTest, IdbKeyMayBeWrittenWithBlanksBetweenBytes) {
  // Blanks before the value and between byte pairs are ignored when the key is read.
  WriteConfig(std::string(kLanguage) + "[System]\nIDB_RC4_KEY= 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF\n");
  AppConfig config(dir_.Path());
  EXPECT_TRUE(config.LoadConfig(log_.get()));
  const Rc4Key expected = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                           0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  EXPECT_EQ(config.Settings().idbRc4Key, expected);
  EXPECT_TRUE(Log().empty());
}

TEST_F(AppConfigTest, EachLanguageProblemFailsTheWholeLoadWithItsLine) {
  const std::string system = "[System]\nMSC_VID=0x2207\n";
  struct Case {
    std::string config;
    const char* line;
    // How many language entries remain in Settings() after the failure: those read before the
    // failing step.
    size_t languagesKept;
  };
  // Replaces the first occurrence; from must occur in text.
  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };
  // Kinds=3 asks for a third entry with no Lang3File, so the empty name leaves two blanks in the
  // message; a config without [System] fails only after both languages are read.
  const Case cases[] = {
      {replace(kLanguage, "Kinds=2", "Kinds=0") + system, "LoadConfig-->GetKeyValue kinds failed", 0},
      {replace(kLanguage, "Kinds=2\n", "") + system, "LoadConfig-->GetKeyValue kinds failed", 0},
      {replace(kLanguage, "Selected=2", "Selected=0") + system, "LoadConfig-->GetKeyValue Selected failed", 0},
      {replace(kLanguage, "LangPath=Lang", "LangPath=Missing") + system, "LoadConfig-->PathFileExists LangPath failed", 0},
      {replace(kLanguage, "Lang2File=zh-CN.ini", "Lang2File=none.ini") + system,
       "LoadConfig-->PathFileExists none.ini failed", 1},
      {replace(kLanguage, "Kinds=2", "Kinds=3") + system, "LoadConfig-->PathFileExists  failed", 2},
      {replace(kLanguage, "[Language]", "[Languages]") + system, "LoadConfig-->GetSection Language failed", 0},
      {kLanguage, "LoadConfig-->GetSection System failed", 2},
  };
  for (const Case& c : cases) {
    WriteConfig(c.config);
    AppConfig config(dir_.Path());
    EXPECT_FALSE(config.LoadConfig(log_.get())) << c.line;
    EXPECT_EQ(config.Settings().languages.size(), c.languagesKept) << c.line;
    // The failure's own line is the newest in the log.
    EXPECT_EQ(Log().back(), c.line);
  }
  // Log() accumulates over the loop, so this proves each failure logged exactly one line.
  EXPECT_EQ(Log().size(), std::size(cases)) << "one line per failure";
}

TEST_F(AppConfigTest, MissingOrUnreadableConfigFile) {
  AppConfig config(dir_.Path());
  // With no config.ini the load fails at the existence check.
  EXPECT_FALSE(config.LoadConfig(log_.get()));
  // A folder named config.ini passes the existence check but cannot be loaded.
  ASSERT_EQ(::mkdir((dir_ / "config.ini").c_str(), 0755), 0);
  EXPECT_FALSE(config.LoadConfig(log_.get()));
  // Without a log the failure is silent, so only two lines are expected.
  EXPECT_FALSE(config.LoadConfig(nullptr)) << "no log is fine";
  EXPECT_EQ(Log(), (std::vector<std::string>{"LoadConfig-->PathFileExists failed", "LoadConfig-->Load file failed"}));
}

TEST_F(AppConfigTest, LanguagePathAcceptsBackslashesAndKeepsFileValues) {
  WriteConfig(std::string(kLanguage).replace(std::string(kLanguage).find("LangPath=Lang"), 13, "LangPath=.\\Lang\\") +
              "[System]\n");
  AppConfig config(dir_.Path());
  ASSERT_TRUE(config.LoadConfig(log_.get()));
  EXPECT_EQ(config.Settings().languageFolder, dir_ / "./Lang/");
  EXPECT_EQ(config.Settings().languages[0].file, "en.ini");
}

TEST(AppConfigShipped, AFreshBuildHasAValidConfiguration) {
  // Needs TESSEL_BUILD_DIR in the environment and checks the files shipped in its bin folder
  // instead of a temporary one.
  const char* build = std::getenv("TESSEL_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  AppConfig config(std::string(build) + "/bin");
  ASSERT_TRUE(config.LoadConfig(nullptr)) << "config.ini and the language folder belong in build/bin";
  const AppSettings& s = config.Settings();
  ASSERT_EQ(s.languages.size(), 3u);
  EXPECT_EQ(s.idbRc4Key, kDefaultIdbRc4Key);
  EXPECT_TRUE(s.checkFirmware);
  EXPECT_TRUE(s.resetAfterUpgrade);
  // Every shipped language file needs PROMPT, a DIALOG_102 with a title and a MENU_500 with one
  // key per language.
  for (const LanguageEntry& language : s.languages) {
    IniFile doc;
    ASSERT_TRUE(doc.Load(s.languageFolder + language.file, false));
    EXPECT_NE(doc.GetSection("PROMPT"), nullptr) << language.file;
    ASSERT_NE(doc.GetSection("DIALOG_102"), nullptr) << language.file;
    EXPECT_NE(doc.GetSection("DIALOG_102")->GetKeyValue("DIALOG_TITLE"), "");
    ASSERT_NE(doc.GetSection("MENU_500"), nullptr) << language.file;
    EXPECT_EQ(doc.GetSection("MENU_500")->Keys(false).size(), s.languages.size());
  }
}

// The [PRJ] text SaveProject writes when no project value was set: seven keys, in name order with
// CRLF line ends as the expected text shows.
constexpr const char* kAllSevenDefaults =
    "[PRJ]\r\n"
    "ADDTION_SUBCODE=0\r\n"
    "AFTER_RESETING_DELAY=0\r\n"
    "BEFORE_RESETING_DELAY=0\r\n"
    "FORCESKIPIDB=FALSE\r\n"
    "PREDEMO=\r\n"
    "PREFIRMWARE=\r\n"
    "REBOOT_TO_MASKROM=FALSE\r\n";

// Reloads Project.ini and serializes it again so tests compare normalized text; a failed load is
// reported but the test continues.
std::string ProjectFile(const TempFolder& dir) {
  IniFile doc;
  EXPECT_TRUE(doc.Load(dir / "Project.ini", false));
  return doc.Serialize(true);
}

TEST_F(AppConfigTest, MissingProjectFileFailsWithZeroDelaysAndIsWrittenAtClose) {
  AppConfig config(dir_.Path());
  // Nonzero delays show that a failed LoadProject still resets them to 0.
  config.Settings().beforeResetDelay = 100;
  config.Settings().afterResetDelay = 100;
  EXPECT_FALSE(config.LoadProject(log_.get()));
  EXPECT_EQ(config.Settings().beforeResetDelay, 0);
  EXPECT_EQ(config.Settings().afterResetDelay, 0);
  EXPECT_EQ(Log(), std::vector<std::string>{"LoadProject-->PathFileExists failed"});
  // SaveProject works after a failed load and creates the file.
  ASSERT_TRUE(config.SaveProject(log_.get()));
  EXPECT_EQ(ProjectFile(dir_), kAllSevenDefaults);
}

TEST_F(AppConfigTest, ProjectWithoutPrjLoadsAndIsWrittenWithAllSevenKeys) {
  WriteProject("[Other]\nx=1\n");
  AppConfig config(dir_.Path());
  ASSERT_TRUE(config.LoadProject(log_.get()));
  ASSERT_TRUE(config.SaveProject(log_.get()));
  // Other sections stay, and [PRJ] is added after them.
  EXPECT_EQ(ProjectFile(dir_), std::string("[Other]\r\nx=1\r\n") + kAllSevenDefaults);
  EXPECT_TRUE(Log().empty());
}

TEST_F(AppConfigTest, ProjectKeys) {
  struct Case {
    const char* line;
    std::function<void(AppSettings&)> change;
  };
  // ADDTION_SUBCODE accepts 255 but not 256 or -1, and the delays reject negatives.
  const Case cases[] = {
      {"ADDTION_SUBCODE=256", [](AppSettings&) {}},
      {"ADDTION_SUBCODE=255", [](AppSettings& s) { s.additionSubcode = 255; }},
      {"ADDTION_SUBCODE=-1", [](AppSettings&) {}},
      {"BEFORE_RESETING_DELAY=1500", [](AppSettings& s) { s.beforeResetDelay = 1500; }},
      {"BEFORE_RESETING_DELAY=-5", [](AppSettings&) {}},
      {"AFTER_RESETING_DELAY=20", [](AppSettings& s) { s.afterResetDelay = 20; }},
      {"REBOOT_TO_MASKROM=true", [](AppSettings& s) { s.rebootToMaskrom = true; }},
      {"FORCESKIPIDB=TRUE", [](AppSettings& s) { s.forceSkipIdb = true; }},
      {"PREFIRMWARE=/home/u/KvTesselFW/update.img", [](AppSettings& s) { s.preFirmware = "/home/u/KvTesselFW/update.img"; }},
      {"PREDEMO=demo.dcf", [](AppSettings& s) { s.preDemo = "demo.dcf"; }},
  };
  for (const Case& c : cases) {
    WriteProject(std::string("[PRJ]\n") + c.line + "\n");
    AppConfig config(dir_.Path());
    ASSERT_TRUE(config.LoadProject(log_.get())) << c.line;
    // Plain defaults, not Expected(), because no config.ini is loaded here.
    AppSettings expected;
    c.change(expected);
    EXPECT_TRUE(config.Settings() == expected) << c.line;
  }
}

TEST_F(AppConfigTest, SaveProjectWritesValuesBackAndKeepsUnknownKeys) {
  // The lower-case section name is found and kept as written, and the unknown EXTRA key survives
  // the save.
  WriteProject("[prj]\nEXTRA=kept\nREBOOT_TO_MASKROM=TRUE\nADDTION_SUBCODE=3\n");
  AppConfig config(dir_.Path());
  ASSERT_TRUE(config.LoadProject(log_.get()));
  // A non-ASCII path must survive saving and reloading.
  config.Settings().preFirmware = "/fw/新.img";
  ASSERT_TRUE(config.SaveProject(log_.get()));
  EXPECT_EQ(ProjectFile(dir_),
            "[prj]\r\n"
            "ADDTION_SUBCODE=3\r\n"
            "AFTER_RESETING_DELAY=0\r\n"
            "BEFORE_RESETING_DELAY=0\r\n"
            "EXTRA=kept\r\n"
            "FORCESKIPIDB=FALSE\r\n"
            "PREDEMO=\r\n"
            "PREFIRMWARE=/fw/新.img\r\n"
            "REBOOT_TO_MASKROM=TRUE\r\n");
  // A second AppConfig reading the saved file gets the same settings.
  AppConfig again(dir_.Path());
  ASSERT_TRUE(again.LoadProject(log_.get()));
  EXPECT_TRUE(again.Settings() == config.Settings());
}

TEST_F(AppConfigTest, ProjectFileThatCannotBeReadOrWritten) {
  // A folder named Project.ini makes both reading and writing fail, with one log line each.
  ASSERT_EQ(::mkdir((dir_ / "Project.ini").c_str(), 0755), 0);
  AppConfig config(dir_.Path());
  EXPECT_FALSE(config.LoadProject(log_.get()));
  EXPECT_FALSE(config.SaveProject(log_.get()));
  EXPECT_EQ(Log(), (std::vector<std::string>{"LoadProject-->Load file failed", "SaveProject-->Save file failed"}));
}

}  // namespace
}  // namespace tessel
