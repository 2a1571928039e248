// The erase-all upgrade of a device that starts in Loader mode: its ID block
// is erased, the device reset into Maskrom, given the loader, its whole flash
// erased, reset into Maskrom once more, given the loader a second time and
// upgraded. The device records of the old ID block must survive through the
// sector-3 backup, and nothing of the old flash may be left.
#include <gtest/gtest.h>

#include <algorithm>

#include "checkers/device_checkers.h"
#include "flash_rig.h"

namespace tessel::testing {
namespace {

struct EraseAllCase {
  const char* name;
  const char* device;
  bool directLba;
  // Upgrade counter of sector 1 after the run: the device object keeps the
  // old ID block it read before erasing it, so the count goes on.
  uint16_t counterAfter;
};

constexpr EraseAllCase kEraseAllCases[] = {
    {"Emmc",
     R"({"layer": "1-1", "profile": "emmc", "state": "flash", "boot": "strict",
         "idBlock": {"serial": "TSLEMMC01", "upgradeCounter": 7}})",
     true, 8},
    {"Nand",
     R"({"layer": "1-1", "profile": "nand", "state": "flash", "boot": "strict", "badBlocks": [5],
         "idBlock": {"serial": "TSLNAND01", "upgradeCounter": 7}})",
     false, 8},
};

void PrintTo(const EraseAllCase& c, std::ostream* out) { *out << c.name; }

class EraseAll : public ::testing::TestWithParam<EraseAllCase> {};

constexpr uint64_t kMarkLba = 0x100000;   // beyond every partition of the test package
constexpr uint32_t kMarkBlock = 1000;     // a raw block no ID block or backup uses

TEST_P(EraseAll, FromLoaderEmptiesTheFlashAndKeepsTheRecords) {
  const EraseAllCase& c = GetParam();
  FlashRig rig(SceneText(c.device));
  const TestPackage pkg = BuildTestPackage(rig.folder.Path());
  ASSERT_TRUE(rig.Open(pkg.path));
  {
    auto& device = rig.Device();
    ASSERT_EQ(device.State(), emu::RockusbState::kLoader);
    emu::check::DeviceRecords before;
    ASSERT_TRUE(emu::check::ReadDeviceRecords(device, before));
    ASSERT_EQ(before.serial, c.directLba ? "TSLEMMC01" : "TSLNAND01");
    // Something of the old firmware that only erasing the whole flash removes.
    const std::vector<uint8_t> mark(512, 0x5A);
    if (c.directLba) {
      ASSERT_TRUE(device.Storage().Write(kMarkLba * 512, mark));
    }
    const auto& g = device.Nand().Geometry();
    std::vector<uint8_t> unit(528, 0x5A);
    ASSERT_EQ(device.Nand().Write(kMarkBlock * g.sectorsPerBlock, 1, unit), emu::NandFlash::Result::kOk);
  }

  FlashJobOptions options = rig.Options();
  options.jobKind = 2;
  options.waitForBoot = true;
  const FlashJobResult result = rig.Flash(options);
  ASSERT_TRUE(result.ok) << FlashPhaseName(result.failedPhase) << " " << result.code << " " << result.error << "\n"
                         << rig.LogText();
  auto& device = rig.Device();

  // Two loader downloads: after the ID-block erase and after the flash erase.
  EXPECT_EQ(std::count(rig.phases.begin(), rig.phases.end(), FlashPhase::kLoader), 2) << rig.LogText();
  EXPECT_EQ(std::count(rig.phases.begin(), rig.phases.end(), FlashPhase::kErase), 2);
  const auto loader = emu::check::CheckLoaderEntries(device, pkg.loaderFile);
  EXPECT_TRUE(loader.Ok()) << loader.Text();
  // The whole-flash erase reported its end.
  const bool erasedReport = std::any_of(rig.progress.begin(), rig.progress.end(), [](const FlashRig::Report& r) {
    return r.step == 5 && r.state == 2 && r.current == r.total && r.total > 0;
  });
  EXPECT_TRUE(erasedReport);

  if (c.directLba) {
    std::vector<uint8_t> got(512);
    ASSERT_TRUE(device.Storage().Read(kMarkLba * 512, got));
    EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](uint8_t b) { return b == 0; })) << "the disk was not erased";
  } else {
    EXPECT_TRUE(device.Nand().IsErased(0, kMarkBlock)) << "the raw flash was not erased";
  }

  // A new ID block of the package's loader, booted strictly, with the old records.
  const auto idb = emu::check::CheckIdBlock(device, emu::check::IdBlockExpect::Of(c.counterAfter, pkg.loaderFile));
  EXPECT_TRUE(idb.Ok()) << idb.Text();
  EXPECT_EQ(device.State(), emu::RockusbState::kLoader);
  emu::check::DeviceRecords after;
  ASSERT_TRUE(emu::check::ReadDeviceRecords(device, after));
  EXPECT_EQ(after.serial, c.directLba ? "TSLEMMC01" : "TSLNAND01");

  // The backup the records travelled in is still there and holds the same sector 3.
  std::array<uint8_t, 512> saved{};
  const auto backup = emu::check::CheckBackupRecord(device, &saved);
  EXPECT_TRUE(backup.Ok()) << backup.Text();
  EXPECT_EQ(emu::check::ParseRecords(saved).serial, after.serial);
  ExpectFilesOnDisk(rig, pkg, c.directLba ? 8192 : 0);
  if (!c.directLba) {
    // Backup block 5 is bad: the record went into block 6, after the erase and again after the flash erase.
    const auto lines = rig.LogLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "<LAYER 1-1> ERROR:BufferWriteBack-->RKU_EraseBlock failed,Block(5),RetCode(-7)"),
              2)
        << rig.LogText();
  }
}

INSTANTIATE_TEST_SUITE_P(Flash, EraseAll, ::testing::ValuesIn(kEraseAllCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A NOR device in Maskrom mode with direct LBA has no ID block to save: the
// plan goes from the capability straight to the whole-flash erase, in
// requests the NOR takes (1024 sectors), and then upgrades.
TEST(EraseAllNor, FromMaskromSkipsTheIdBlockErase) {
  FlashRig rig(SceneText(R"({"layer": "1-1", "profile": "nor", "state": "rom"})"));
  PackageOptions po;
  po.partitions =
      "0x00000800@0x00002000(uboot),0x00000800@0x00002800(misc),0x00001000@0x00003000(boot),"
      "0x00001400@0x00004000(system),-@0x00005400(userdata)";
  const TestPackage pkg = BuildTestPackage(rig.folder.Path(), po);
  ASSERT_TRUE(rig.Open(pkg.path));
  constexpr uint64_t kLastLba = 32767;
  ASSERT_TRUE(rig.Device().Storage().Write(kLastLba * 512, std::vector<uint8_t>(512, 0x5A)));

  FlashJobOptions options = rig.Options();
  options.jobKind = 2;
  options.waitForBoot = true;
  const FlashJobResult result = rig.Flash(options);
  ASSERT_TRUE(result.ok) << FlashPhaseName(result.failedPhase) << " " << result.error << "\n" << rig.LogText();
  EXPECT_EQ(std::count(rig.phases.begin(), rig.phases.end(), FlashPhase::kErase), 1);
  EXPECT_EQ(std::count(rig.phases.begin(), rig.phases.end(), FlashPhase::kLoader), 2);
  const auto lines = rig.LogLines();
  EXPECT_TRUE(std::none_of(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.find("EraseIDB") != std::string::npos; }));
  EXPECT_TRUE(rig.ReadDisk(kLastLba, 512) == std::vector<uint8_t>(512, 0)) << "the flash was not erased";
  const auto idb = emu::check::CheckIdBlock(rig.Device(), emu::check::IdBlockExpect::Of({}, pkg.loaderFile));
  EXPECT_TRUE(idb.Ok()) << idb.Text();
  ExpectFilesOnDisk(rig, pkg, 0);
}

}  // namespace
}  // namespace tessel::testing
