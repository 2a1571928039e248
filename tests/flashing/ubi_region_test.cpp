// A UBI image in the partition that runs to the end of the flash: on raw
// NAND the blocks under the partition are erased before it is written, all
// but the last four blocks of the flash; on eMMC nothing is erased.
#include <gtest/gtest.h>

#include "flash_rig.h"

namespace tessel::testing {
namespace {

struct UbiCase {
  const char* name;
  const char* device;
  uint32_t shift;                // partition LBAs move up by this many sectors
  uint32_t firstErased, lastErased;  // raw blocks; first > last: none
};

// userdata starts at LBA 0x3E000. nand: 256-sector blocks, 2048 of them, so
// blocks 992-2043 and 2044-2047 spared. emmc: 1024-sector blocks.
constexpr UbiCase kUbiCases[] = {
    {"Nand", R"({"layer": "1-1", "profile": "nand", "state": "rom"})", 0, 992, 2043},
    {"Emmc", R"({"layer": "1-1", "profile": "emmc", "state": "rom"})", 8192, 1, 0},
};

void PrintTo(const UbiCase& c, std::ostream* out) { *out << c.name; }

class UbiRegion : public ::testing::TestWithParam<UbiCase> {};

TEST_P(UbiRegion, RawBlocksUnderTheImageAreErasedButTheLastFour) {
  const UbiCase& c = GetParam();
  FlashRig rig(SceneText(c.device));
  PackageOptions po;
  po.ubiUserdata = true;
  const TestPackage pkg = BuildTestPackage(rig.folder.Path(), po);
  ASSERT_TRUE(rig.Open(pkg.path));

  auto& nand = rig.Device().Nand();
  const auto& g = nand.Geometry();
  const uint32_t start = (pkg.Offset("userdata") + c.shift) / g.sectorsPerBlock;
  const std::vector<uint32_t> marked = {start - 1, start, start + 1, (start + g.blocksPerChip) / 2,
                                        g.blocksPerChip - 5, g.blocksPerChip - 4, g.blocksPerChip - 1};
  const std::vector<uint8_t> unit(528, 0x5A);
  for (uint32_t b : marked) ASSERT_EQ(nand.Write(b * g.sectorsPerBlock, 1, unit), emu::NandFlash::Result::kOk) << b;

  const FlashJobResult result = rig.Flash();
  ASSERT_TRUE(result.ok) << FlashPhaseName(result.failedPhase) << " " << result.error << "\n" << rig.LogText();
  ExpectFilesOnDisk(rig, pkg, c.shift);

  auto& after = rig.Device().Nand();
  for (uint32_t b : marked) {
    const bool erased = b >= c.firstErased && b <= c.lastErased;
    EXPECT_EQ(after.IsErased(0, b), erased) << "block " << b;
  }
}

INSTANTIATE_TEST_SUITE_P(Flash, UbiRegion, ::testing::ValuesIn(kUbiCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessel::testing
