// Whole upgrades on the emulator: eMMC (direct LBA) and raw NAND, starting in
// Maskrom and in Loader mode, with a parameter file or a GPT. Afterwards the
// package must be on the flash exactly where its partitions say, the ID block
// in all its copies with sound checksums and parity, and the device must boot
// from it.
#include <gtest/gtest.h>

#include "checkers/device_checkers.h"
#include "flash_rig.h"
#include "image/checksums.h"
#include "image/le_bytes.h"

namespace tessel::testing {
namespace {

struct EndToEndCase {
  const char* name;
  const char* device;  // scene device JSON
  bool gpt;
  bool startsInRom;
  bool directLba;
};

constexpr EndToEndCase kCases[] = {
    {"EmmcFromMaskrom", R"({"layer": "1-1", "profile": "emmc", "state": "rom"})", false, true, true},
    {"EmmcFromLoaderGpt",
     R"({"layer": "1-1", "profile": "emmc", "state": "flash", "idBlock": {"serial": "TSL1"}})", true, false, true},
    {"EmmcFromMaskromGpt", R"({"layer": "1-1", "profile": "emmc", "state": "rom"})", true, true, true},
    {"NandFromMaskrom", R"({"layer": "1-1", "profile": "nand", "state": "rom", "badBlocks": [2, 7]})", false, true,
     false},
    {"NandFromLoader",
     R"({"layer": "1-1", "profile": "nand", "state": "flash", "badBlocks": [3], "idBlock": {"serial": "TSL2"}})",
     false, false, false},
    {"Nand4kFromMaskrom", R"({"layer": "1-1", "profile": "nand-4k", "state": "rom", "strictProgram": true})", false,
     true, false},
};

void PrintTo(const EndToEndCase& c, std::ostream* out) { *out << c.name; }

class EndToEnd : public ::testing::TestWithParam<EndToEndCase> {};

TEST_P(EndToEnd, PackageLandsWhereThePartitionsSayAndTheDeviceBoots) {
  const EndToEndCase& c = GetParam();
  FlashRig rig(SceneText(c.device));
  PackageOptions po;
  po.gpt = c.gpt;
  const TestPackage pkg = BuildTestPackage(rig.folder.Path(), po);
  ASSERT_TRUE(rig.Open(pkg.path));
  FlashJobOptions options = FlashRig::FastOptions();
  options.waitForBoot = true;
  const FlashJobResult result = rig.Flash(options);
  ASSERT_TRUE(result.ok) << FlashPhaseName(result.failedPhase) << " " << result.code << " " << result.error << "\n"
                         << rig.LogText();
  EXPECT_EQ(result.idBlockByLba, c.directLba);
  auto& device = rig.Device();

  if (c.startsInRom) {
    const auto loader = emu::check::CheckLoaderEntries(device, pkg.loaderFile);
    EXPECT_TRUE(loader.Ok()) << loader.Text();
  }
  emu::check::IdBlockExpect expect;
  expect.loaderFile = pkg.loaderFile;
  const auto idb = emu::check::CheckIdBlock(device, expect);
  EXPECT_TRUE(idb.Ok()) << idb.Text();
  if (!c.directLba) {
    const auto access = emu::check::CheckNandAccess(device);
    EXPECT_TRUE(access.Ok()) << access.Text();
  }

  // The emmc profile has the First4Access capability: partitions of a
  // parameter file move up by 8192 sectors, GPT addresses are absolute.
  const bool first4 = c.directLba;
  const uint32_t shift = (!c.gpt && first4) ? 8192 : 0;
  ExpectFilesOnDisk(rig, pkg, shift);
  const uint64_t disk = device.Profile().CapacitySectors();
  if (c.gpt) {
    std::vector<std::string> names;
    const auto gpt = emu::check::CheckGpt(device.Storage(), disk, &names);
    EXPECT_TRUE(gpt.Ok()) << gpt.Text();
    EXPECT_EQ(names, (std::vector<std::string>{"uboot", "misc", "boot", "system", "userdata"}));
  } else {
    const std::vector<uint8_t> item = EncodeParameterFile(pkg.parameterText);
    const auto params = emu::check::CheckParameterCopies(device.Storage(), shift, pkg.Offset("uboot") / 8, item);
    EXPECT_TRUE(params.Ok()) << params.Text();
  }
  // The device came back after the final reset booted from its new ID block.
  EXPECT_EQ(device.State(), emu::RockusbState::kLoader);
  EXPECT_EQ(rig.phases.back(), FlashPhase::kWaitBoot);
}

INSTANTIATE_TEST_SUITE_P(Flash, EndToEnd, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessel::testing
