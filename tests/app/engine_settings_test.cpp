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
  FlashJobOptions options;
  ASSERT_TRUE(ApplyConfigIni(dir.Path(), options, nullptr));
  EXPECT_TRUE(options.readBackCheckOff);
  EXPECT_EQ(options.dataBand, 4);
  EXPECT_EQ(options.miscModifyMode, 2);
  const Rc4Key key = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                      0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  EXPECT_EQ(options.idbRc4Key, key);
}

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
