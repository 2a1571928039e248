// The key that scrambles the ID block is a setting: a device whose boot ROM
// holds another key than the default boots only from an ID block written with
// that key. Written with the wrong one, every copy is there and sound to the
// host's own read-back, yet the device finds none and stays in Maskrom.
#include <gtest/gtest.h>

#include "checkers/device_checkers.h"
#include "flash_rig.h"
#include "image/checksums.h"

namespace tessel::testing {
namespace {

constexpr const char* kKeyText = "00112233445566778899aabbccddeeff";

Rc4Key Key(const char* text) {
  Rc4Key key{};
  EXPECT_TRUE(ParseRc4Key(text, key));
  return key;
}

struct KeyCase {
  const char* name;
  const char* profile;
  bool hostUsesDeviceKey;
  FlashPhase failsAt;  // with the wrong key: the first wait for the device booted from flash
};

class IdBlockKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(IdBlockKey, DeviceBootsOnlyFromAnIdBlockScrambledWithItsKey) {
  const KeyCase& c = GetParam();
  FlashRig rig(SceneText(std::string(R"({"layer": "1-1", "state": "rom", "boot": "strict", "profile": ")") +
                             c.profile + R"(", "idbRc4Key": ")" + kKeyText + R"("})"),
               "", 1);
  ASSERT_EQ(rig.Device().Profile().idbKey, Key(kKeyText));
  ASSERT_NE(Key(kKeyText), kDefaultIdbRc4Key);
  const TestPackage pkg = BuildTestPackage(rig.folder.Path());
  ASSERT_TRUE(rig.Open(pkg.path));
  FlashJobOptions options = rig.Options();
  options.waitForBoot = true;
  if (c.hostUsesDeviceKey) options.idbRc4Key = Key(kKeyText);
  const FlashJobResult result = rig.Flash(options);

  auto& device = rig.Device();
  emu::check::IdBlockExpect expect;
  expect.loaderFile = pkg.loaderFile;
  const auto idb = emu::check::CheckIdBlock(device, expect);  // decodes with the device's key
  if (c.hostUsesDeviceKey) {
    ASSERT_TRUE(result.ok) << FlashPhaseName(result.failedPhase) << " " << result.error << "\n" << rig.LogText();
    EXPECT_TRUE(idb.Ok()) << idb.Text();
    EXPECT_TRUE(device.Bootable());
    EXPECT_EQ(device.State(), emu::RockusbState::kLoader);
  } else {
    // Everything before passed; the device did not come back booted from flash.
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(FlashPhaseName(result.failedPhase), std::string(FlashPhaseName(c.failsAt))) << result.error;
    EXPECT_TRUE(rig.Logged("<LAYER 1-1> ERROR:no Loader device came back on layer 1-1")) << rig.LogText();
    EXPECT_FALSE(idb.Ok());
    EXPECT_FALSE(device.Bootable());
    EXPECT_EQ(device.State(), emu::RockusbState::kRom);
  }
}

constexpr KeyCase kKeyCases[] = {
    // eMMC writes the image over the RAM loader, then resets once at the end.
    {"EmmcSameKey", "emmc", true, FlashPhase::kWaitBoot},
    {"EmmcDefaultKeyOnTheHost", "emmc", false, FlashPhase::kWaitBoot},
    // Raw NAND boots its loader from the new ID block before the image goes on.
    {"NandSameKey", "nand", true, FlashPhase::kWaitLoader},
    {"NandDefaultKeyOnTheHost", "nand", false, FlashPhase::kWaitLoader},
};

INSTANTIATE_TEST_SUITE_P(Flash, IdBlockKey, ::testing::ValuesIn(kKeyCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessel::testing
