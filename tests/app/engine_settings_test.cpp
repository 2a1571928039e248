/*
 * Checks how UTF-16 ini files reach the flashing options. ApplyConfigIni reads the System section
 * of config.ini into FlashJobOptions, while LoadEngineSettings followed by ApplyEngineSettings
 * carries keys of config.ini and Project.ini into UpgradeBatchOptions. The cases cover value
 * conversions, defaults for out-of-range values, precedence between the efuse keys, and a missing
 * file or section.
 */
#include "app/engine_settings.h"

#include <gtest/gtest.h>

#include "testing/test_files.h"

namespace tessel {
namespace {

using testing::TempFolder;
using testing::WriteUtf16File;

TEST(EngineSettings, SystemSectionAloneSteersTheJob) {
  TempFolder dir;
  // No Language section: a front end without the window needs none.
  WriteUtf16File(dir / "config.ini",
                 "[System]\n"
                 "RB_CHECK_OFF=true\n"
                 "FORCE_DATA_BAND=4\n"
                 "MISC_MODIFY_MODE=wipe_data\n"
                 "IDB_RC4_KEY=00112233445566778899AABBCCDDEEFF\n");
  // MISC_MODIFY_MODE text wipe_data maps to mode 2, and the key's 32 hex digits become 16 bytes in
  // the same order.
  FlashJobOptions options;
  ASSERT_TRUE(ApplyConfigIni(dir.Path(), options, nullptr));
  EXPECT_TRUE(options.readBackCheckOff);
  EXPECT_EQ(options.dataBand, 4);
  EXPECT_EQ(options.miscModifyMode, 2);
  const Rc4Key key = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                      0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  EXPECT_EQ(options.idbRc4Key, key);
}

TEST(EngineSettings, EveryKeyOfBothFilesThatSteersADeviceReachesTheBatch) {
  TempFolder dir;
  WriteUtf16File(dir / "config.ini",
                 "[System]\n"
                 "MSC_VID=0x2207\n"
                 "MSC_PID=0x0010\n"
                 "SUPPORTLOWUSB=TRUE\n"
                 "FW_CHCEK_EFUSE=TRUE\n"
                 "ENFORCE_MASKROOM=true\n"
                 "MSC_UPGRADE_SUPPORT=TRUE\n"
                 "READSN_BEFORE_FALSH=TRUE\n"
                 "DISKVOLUME=TESSEL\n"
                 "UID_STRING=KV\n"
                 "MSC_TIMEOUT=33\n"
                 "ROCKUSB_TIMEOUT=0\n"
                 "RESET_COPYDEMO=TRUE\n"
                 "NOTRESET_AFTER_UPGRADE=TRUE\n"
                 "SWITCH_RETRY_INTERVAL=7\n");
  WriteUtf16File(dir / "Project.ini",
                 "[PRJ]\n"
                 "BEFORE_RESETING_DELAY=1500\n"
                 "AFTER_RESETING_DELAY=-3\n"
                 "ADDTION_SUBCODE=9\n"
                 "REBOOT_TO_MASKROM=TRUE\n");
  AppSettings settings;
  ASSERT_TRUE(LoadEngineSettings(PortableAppPaths(dir.Path()), settings, nullptr));
  UpgradeBatchOptions o;
  // Conversions checked below: SWITCH_RETRY_INTERVAL seconds become milliseconds (7 gives 7000),
  // and NOTRESET_AFTER_UPGRADE=TRUE turns finalReset off.
  ApplyEngineSettings(settings, o);
  EXPECT_EQ(o.mscVid, 0x2207);
  EXPECT_EQ(o.mscPid, 0x0010);
  EXPECT_TRUE(o.includeUsb11Hosts);
  EXPECT_EQ(o.mscWaitSeconds, 33);
  EXPECT_EQ(o.rockusbWaitSeconds, 20);  // less than 1 is the default
  EXPECT_EQ(o.job.efuse, EfuseMode::kCheck);
  EXPECT_TRUE(o.job.enforceMaskrom);
  EXPECT_TRUE(o.job.mscUpgradeSupport);
  EXPECT_TRUE(o.job.readSerialBeforeFlash);
  EXPECT_EQ(o.job.userDiskVolume, "TESSEL");
  EXPECT_EQ(o.job.uidPrefix, "KV");
  EXPECT_TRUE(o.job.resetMscAfterCopy);
  EXPECT_FALSE(o.job.finalReset);
  EXPECT_EQ(o.job.switchRetryMs, 7000u);
  EXPECT_EQ(o.job.beforeResetDelayMs, 1500u);
  // A negative delay such as -3 comes out as 0 in the unsigned field.
  EXPECT_EQ(o.job.afterResetDelayMs, 0u);
  EXPECT_EQ(o.job.additionSubcode, 9);
  EXPECT_TRUE(o.job.rebootToMaskrom);
}

// With both efuse keys set, burning is chosen over checking.
TEST(EngineSettings, BurningWinsOverChecking) {
  TempFolder dir;
  WriteUtf16File(dir / "config.ini", "[System]\nFW_CHCEK_EFUSE=TRUE\nFW_BURN_EFUSE=TRUE\n");
  FlashJobOptions options;
  ASSERT_TRUE(ApplyConfigIni(dir.Path(), options, nullptr));
  EXPECT_EQ(options.efuse, EfuseMode::kBurn);
}

// A missing file and a file without a System section both return false and leave earlier values
// untouched, the default key included.
TEST(EngineSettings, MissingFileOrSectionLeavesTheOptionsAlone) {
  TempFolder dir;
  FlashJobOptions options;
  options.dataBand = 3;
  EXPECT_FALSE(ApplyConfigIni(dir.Path(), options, nullptr));
  WriteUtf16File(dir / "config.ini", "[Language]\nKinds=1\n");
  EXPECT_FALSE(ApplyConfigIni(dir.Path(), options, nullptr));
  EXPECT_EQ(options.dataBand, 3);
  EXPECT_EQ(options.idbRc4Key, kDefaultIdbRc4Key);
}

}  // namespace
}  // namespace tessel
