// Edge cases of the partition download on the emulator: the misc wipe text,
// the size of a FAT "user" image, a package with only its parameter file, an
// empty file, the read-back switched off, the band.
#include <gtest/gtest.h>

#include <cstring>

#include "checkers/device_checkers.h"
#include "flash_rig.h"
#include "image/le_bytes.h"

namespace tessel::testing {
namespace {

constexpr uint32_t kShift = 8192;  // First4Access of the emmc profile

std::string EmmcLoader(const std::string& extra = "") {
  return SceneText(R"({"layer": "1-1", "profile": "emmc", "state": "flash", "idBlock": {})" + extra + "}");
}

TEST(MiscWipe, TextLandsAt0x4040ForEveryBand) {
  const struct {
    int band;  // device's band exponent
    int mode;
    std::string text;
  } cases[] = {
      {0, 1, std::string("recovery\n--wipe_all\0", 20)},
      {1, 1, std::string("recovery\n--wipe_all\0", 20)},
      {0, 2, std::string("recovery\n--wipe_data\0\0\0\0", 24)},
      {2, 2, std::string("recovery\n--wipe_data\0\0\0\0", 24)},
  };
  for (const auto& c : cases) {
    FlashRig rig(EmmcLoader(R"(, "bandExponent": )" + std::to_string(c.band)));
    const TestPackage pkg = BuildTestPackage(rig.folder.Path());
    ASSERT_TRUE(rig.Open(pkg.path));
    FlashJobOptions o = FlashRig::FastOptions();
    o.miscModifyMode = c.mode;
    const FlashJobResult r = rig.Flash(o);
    ASSERT_TRUE(r.ok) << r.error;  // the check applies the same change
    EXPECT_EQ(rig.job->Device()->GetTransferBand(), 1u << c.band);
    const uint64_t misc = pkg.Offset("misc") + kShift;
    const auto got = rig.ReadDisk(misc, 48 * 1024);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&got[0x4040]), c.text.size()), c.text) << c.band;
    std::vector<uint8_t> expected = pkg.File("misc")->content;
    std::memcpy(&expected[0x4040], c.text.data(), c.text.size());
    EXPECT_TRUE(got == expected) << "only the wipe text changes";
  }
}

TEST(UserImage, TotalSectorsBecomeTheUserArea) {
  // The user partition starts at 0x2E000 + 8192; the device's user area ends 0x8000 later.
  const uint32_t start = 0x2E000 + kShift;
  FlashRig rig(EmmcLoader(R"(, "userAreaEnd": )" + std::to_string(start + 0x8000)));
  PackageOptions po;
  po.withUser = true;
  const TestPackage pkg = BuildTestPackage(rig.folder.Path(), po);
  ASSERT_TRUE(rig.Open(pkg.path));
  const FlashJobResult r = rig.Flash();
  ASSERT_TRUE(r.ok) << r.error;
  const auto got = rig.ReadDisk(start, 64 * 1024);
  EXPECT_EQ(le::Get32(&got[0x20]), 0x8000u);
  EXPECT_EQ(le::Get32(&got[0xC20]), 0x8000u);
  EXPECT_EQ(rig.job->Device()->GetUserAreaSize(), 0x8000u);
}

TEST(UserImage, AUserAreaBelowThePartitionIsRefused) {
  FlashRig rig(EmmcLoader(R"(, "userAreaEnd": 100)"));
  PackageOptions po;
  po.withUser = true;
  const TestPackage pkg = BuildTestPackage(rig.folder.Path(), po);
  ASSERT_TRUE(rig.Open(pkg.path));
  const FlashJobResult r = rig.Flash();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, -5);
  EXPECT_TRUE(rig.Logged("<LAYER 1-1> ERROR:RKA_File_Download-->Availabe total is smaller than user offset"));
}

TEST(Parameter, OnlyTheParameterFileGivesEightCopiesAtTheStride) {
  FlashRig rig(EmmcLoader());
  PackageSpec spec;
  spec.chip = kEmuChip;
  spec.loader = TestLoader();
  spec.parameterText = "CMDLINE:mtdparts=rk29xxnand:0x00002000@0x00004000(uboot),-@0x00006000(userdata)\n";
  // An empty file with a flash address is neither written nor read.
  spec.files.push_back({"uboot", {}, "uboot", kNoFlashAddress, 0, false});
  const std::string path = rig.folder / "param.img";
  std::string error;
  ASSERT_TRUE(BuildPackage(spec, path, &error)) << error;
  ASSERT_TRUE(rig.Open(path));
  const FlashJobResult r = rig.Flash();
  ASSERT_TRUE(r.ok) << r.error;
  const auto copies = emu::check::CheckParameterCopies(rig.Device().Storage(), kShift, 0x4000 / 8,
                                                       EncodeParameterFile(*spec.parameterText));
  EXPECT_TRUE(copies.Ok()) << copies.Text();
  // Progress: total = 8 x the parameter file, reported up to a final state.
  ASSERT_FALSE(rig.progress.empty());
  const uint64_t length = EncodeParameterFile(*spec.parameterText).size();
  EXPECT_EQ(rig.progress.back().total, 8 * length);
  EXPECT_EQ(rig.progress.back().state, kProgressFinal);
}

TEST(ReadBack, SwitchedOffNothingIsReadBack) {
  // Every read of a partition would come back corrupt: with the check off
  // none is made and the download succeeds.
  FlashRig rig(EmmcLoader(R"(, "faults": [{"kind": "corrupt-data", "opcode": "0x14", "first": 8192,
                                          "last": 4000000, "count": 0}])"));
  const TestPackage pkg = BuildTestPackage(rig.folder.Path());
  ASSERT_TRUE(rig.Open(pkg.path));
  FlashJobOptions o = FlashRig::FastOptions();
  o.readBackCheckOff = true;
  const FlashJobResult r = rig.Flash(o);
  ASSERT_TRUE(r.ok) << r.error;
  for (const auto& p : rig.progress) EXPECT_NE(p.step, kProgressCheckImage);
  ExpectFilesOnDisk(rig, pkg, kShift);
}

TEST(Band, ForcedBandSetsThePieceSize) {
  FlashRig rig(EmmcLoader());
  const TestPackage pkg = BuildTestPackage(rig.folder.Path());
  ASSERT_TRUE(rig.Open(pkg.path));
  FlashJobOptions o = FlashRig::FastOptions();
  o.dataBand = 6;
  const FlashJobResult r = rig.Flash(o);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(rig.job->Device()->GetTransferBand(), 64u);
  ExpectFilesOnDisk(rig, pkg, kShift);
  EXPECT_TRUE(rig.Logged("<LAYER 1-1> INFO:Start download image,total=" +
                         std::to_string(rig.progress.back().total) + ",band=64,DirectLBA=1,First4Access=1,Gpt=0"));
}

}  // namespace
}  // namespace tessel::testing
