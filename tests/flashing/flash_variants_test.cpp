// Upgrades on device variants the main end-to-end table leaves out: a
// loader-only package, the loader capabilities that change where and how the
// ID block goes (block-aligned direct LBA, the new layout without headers),
// the extended flash information, NOR flash, a secure loader, and a system
// disk that grew and makes the device format its flash after the ID block.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "checkers/device_checkers.h"
#include "flash_rig.h"
#include "support/path_util.h"

namespace tessel::testing {
namespace {

struct VariantCase {
  const char* name;
  const char* device;  // scene device JSON without the layer
  std::function<void(PackageOptions&)> package;
  bool loaderOnly;
  std::function<void(FlashRig&, const TestPackage&)> before;
  std::function<void(FlashRig&, const TestPackage&, const FlashJobResult&)> check;
};

constexpr uint64_t kFarLba = 400000;  // on the nand profile, beyond every partition

void ExpectIdBlock(FlashRig& rig, const emu::check::IdBlockExpect& expect) {
  const auto idb = emu::check::CheckIdBlock(rig.Device(), expect);
  EXPECT_TRUE(idb.Ok()) << idb.Text();
}

void ExpectPassed(const FlashJobResult& r, FlashRig& rig) {
  EXPECT_TRUE(r.ok) << FlashPhaseName(r.failedPhase) << " " << r.code << " " << r.error << "\n" << rig.LogText();
}

bool AllZero(const std::vector<uint8_t>& b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

void MarkFarLba(FlashRig& rig, const TestPackage&) {
  ASSERT_TRUE(rig.Device().Storage().Write(kFarLba * 512, std::vector<uint8_t>(512, 0x5A)));
}

// An entry padded with zeros to whole 2048-byte units, as the ID block holds it.
void AppendUnits(std::vector<uint8_t>& out, const std::vector<uint8_t>& entry) {
  out.insert(out.end(), entry.begin(), entry.end());
  out.resize(out.size() + (2048 - entry.size() % 2048) % 2048, 0);
}

const std::vector<uint8_t> kHead = RandomBytes(1000, 90);

const VariantCase kVariantCases[] = {
    {"LoaderOnlyNand", R"("profile": "nand", "state": "rom")", nullptr, true, nullptr,
     [](FlashRig& rig, const TestPackage& pkg, const FlashJobResult& r) {
       ExpectPassed(r, rig);
       ExpectIdBlock(rig, emu::check::IdBlockExpect::Of(1, pkg.loaderFile));
       EXPECT_EQ(rig.Device().State(), emu::RockusbState::kLoader);  // booted from it
       EXPECT_TRUE(AllZero(rig.ReadDisk(pkg.Offset("uboot"), 512))) << "a loader package writes no partition";
     }},
    {"LoaderOnlyEmmc", R"("profile": "emmc", "state": "rom")", nullptr, true, nullptr,
     [](FlashRig& rig, const TestPackage& pkg, const FlashJobResult& r) {
       ExpectPassed(r, rig);
       ExpectIdBlock(rig, emu::check::IdBlockExpect::Of(0, pkg.loaderFile));
       EXPECT_EQ(rig.Device().State(), emu::RockusbState::kLoader);
       EXPECT_TRUE(AllZero(rig.ReadDisk(pkg.Offset("uboot") + 8192, 512)));
     }},
    // Copies one 256-sector block long from LBA 256: (2048 - 256) / 256 = 7.
    {"BlockAlignedDirectLba",
     R"("profile": "emmc", "state": "rom", "capability": [85, 0, 0, 0, 0, 0, 0, 0],
        "flashInfo": {"blockSizeSectors": 256})",
     nullptr, false, nullptr,
     [](FlashRig& rig, const TestPackage& pkg, const FlashJobResult& r) {
       ExpectPassed(r, rig);
       const auto idb = emu::check::CheckIdBlock(rig.Device(), emu::check::IdBlockExpect::Of({}, pkg.loaderFile, 7));
       EXPECT_TRUE(idb.Ok()) << idb.Text();
       std::vector<uint32_t> at;
       for (const auto& c : idb.copies) at.push_back(c.position);
       EXPECT_EQ(at, (std::vector<uint32_t>{256, 512, 768, 1024, 1280, 1536, 1792}));
       ExpectFilesOnDisk(rig, pkg, 8192);
     }},
    // Pages of 4 KB: the copy's 24 sectors in groups of 4 at the start of
    // 8-sector slots (48 sectors), still one block per copy.
    {"BlockAlignedDirectLba4kPages",
     R"("profile": "emmc", "state": "rom", "boot": "strict", "capability": [85, 0, 0, 0, 0, 0, 0, 0],
        "flashInfo": {"blockSizeSectors": 256, "pageSizeSectors": 8})",
     nullptr, false, nullptr,
     [](FlashRig& rig, const TestPackage& pkg, const FlashJobResult& r) {
       ExpectPassed(r, rig);
       const auto idb = emu::check::CheckIdBlock(rig.Device(), emu::check::IdBlockExpect::Of({}, pkg.loaderFile, 7));
       EXPECT_TRUE(idb.Ok()) << idb.Text();
       for (const auto& c : idb.copies) {
         EXPECT_EQ(c.position % 256, 0u);
         for (uint32_t slot = 0; slot < 6; ++slot)
           EXPECT_TRUE(AllZero(rig.ReadDisk(c.position + slot * 8 + 4, 4 * 512))) << c.position << " slot " << slot;
       }
       EXPECT_EQ(rig.Device().State(), emu::RockusbState::kLoader);
     }},
    // The new layout: FlashHead, FlashData, FlashBoot, each in whole 2 KB
    // units, no header sectors, at the five LBAs.
    {"NewIdBlockLayout", R"("profile": "emmc", "state": "rom", "capability": [21, 1, 0, 0, 0, 0, 0, 0])",
     [](PackageOptions& o) { o.flashHead = kHead; }, false, nullptr,
     [](FlashRig& rig, const TestPackage& pkg, const FlashJobResult& r) {
       ExpectPassed(r, rig);
       std::vector<uint8_t> expected;
       AppendUnits(expected, kHead);
       const LoaderSpec loader = TestLoader();
       AppendUnits(expected, loader.loaderEntries[0].data.bytes);  // FlashData
       AppendUnits(expected, loader.loaderEntries[1].data.bytes);  // FlashBoot
       ASSERT_EQ(expected.size(), (4u + 8u + 12u) * 512);
       for (uint64_t lba : {64, 1088, 2112, 3136, 4160})
         EXPECT_TRUE(rig.ReadDisk(lba, expected.size()) == expected) << "copy at LBA " << lba;
       EXPECT_EQ(rig.Device().State(), emu::RockusbState::kLoader);
       ExpectFilesOnDisk(rig, pkg, 8192);
     }},
    // A 40-byte flash information reply: one sector after the loader code
    // (4 + 8 + 12 sectors), four reserved for it.
    {"ExtendedFlashInformation", R"("profile": "nand", "state": "rom", "flashInfo": {"replyLength": 40})", nullptr,
     false, nullptr,
     [](FlashRig& rig, const TestPackage& pkg, const FlashJobResult& r) {
       ExpectPassed(r, rig);
       const auto idb = emu::check::CheckIdBlock(rig.Device(), emu::check::IdBlockExpect::Of(1, pkg.loaderFile));
       EXPECT_TRUE(idb.Ok()) << idb.Text();
       ASSERT_FALSE(idb.copies.empty());
       EXPECT_EQ(idb.copies[0].header.extOffset, 24);
       EXPECT_EQ(idb.copies[0].header.LengthSectors(), 28u);
       ExpectFilesOnDisk(rig, pkg, 0);
     }},
    // 16 MiB of NOR: the partitions packed below its end; erases of at most 1024 sectors.
    {"Nor", R"("profile": "nor", "state": "rom")",
     [](PackageOptions& o) {
       o.partitions =
           "0x00000800@0x00002000(uboot),0x00000800@0x00002800(misc),0x00001000@0x00003000(boot),"
           "0x00001400@0x00004000(system),-@0x00005400(userdata)";
     },
     false, nullptr,
     [](FlashRig& rig, const TestPackage& pkg, const FlashJobResult& r) {
       ExpectPassed(r, rig);
       ExpectIdBlock(rig, emu::check::IdBlockExpect::Of({}, pkg.loaderFile));
       ExpectFilesOnDisk(rig, pkg, 0);
     }},
    {"SecureLoaderUnlocks",
     R"("profile": "emmc", "state": "flash", "idBlock": {}, "secure": {"locked": true, "policy": "accept"})",
     [](PackageOptions& o) { o.signature = RandomBytes(200, 91); }, false, nullptr,
     [](FlashRig& rig, const TestPackage& pkg, const FlashJobResult& r) {
       ExpectPassed(r, rig);
       ExpectFilesOnDisk(rig, pkg, 8192);
     }},
    {"SecureLoaderRefuses",
     R"("profile": "emmc", "state": "flash", "idBlock": {}, "secure": {"locked": true, "policy": "reject"})",
     [](PackageOptions& o) { o.signature = RandomBytes(200, 91); }, false, nullptr,
     [](FlashRig& rig, const TestPackage&, const FlashJobResult& r) {
       EXPECT_FALSE(r.ok);
       EXPECT_EQ(r.failedPhase, FlashPhase::kTestDevice);
       EXPECT_TRUE(rig.Logged("<LAYER 1-1> ERROR:TestDevice-->Loader check failed!")) << rig.LogText();
     }},
    // The old ID block gave the system disk 16 MB, the package 64: after the
    // ID block the device formats its flash (the disk emptied) and reports it.
    {"SystemDiskGrowsFormatsTheFlash",
     R"("profile": "nand", "state": "flash", "idBlock": {"firstDiskMb": 16},
        "lowFormat": {"supported": true, "polls": 2, "total": 50})",
     [](PackageOptions& o) { o.backupSize = 64; }, false, MarkFarLba,
     [](FlashRig& rig, const TestPackage& pkg, const FlashJobResult& r) {
       ExpectPassed(r, rig);
       emu::check::IdBlockExpect e = emu::check::IdBlockExpect::Of(2, pkg.loaderFile);
       e.firstDiskMb = 64;
       ExpectIdBlock(rig, e);
       EXPECT_TRUE(AllZero(rig.ReadDisk(kFarLba, 512))) << "the flash was not formatted";
       // Busy answers report step 7 with the format's total; the ready answer ends it.
       const auto has = [&](int state, uint64_t total) {
         return std::any_of(rig.progress.begin(), rig.progress.end(), [&](const FlashRig::Report& p) {
           return p.step == 7 && p.state == state && p.total == total;
         });
       };
       EXPECT_TRUE(has(0, 50));
       const bool ended = std::any_of(rig.progress.begin(), rig.progress.end(), [](const FlashRig::Report& p) {
         return p.step == 7 && p.state == 2 && p.current == p.total;
       });
       EXPECT_TRUE(ended);
       ExpectFilesOnDisk(rig, pkg, 0);
     }},
    {"SystemDiskKeepsItsSize",
     R"("profile": "nand", "state": "flash", "idBlock": {"firstDiskMb": 64}, "lowFormat": {"supported": true})",
     [](PackageOptions& o) { o.backupSize = 64; }, false, MarkFarLba,
     [](FlashRig& rig, const TestPackage&, const FlashJobResult& r) {
       ExpectPassed(r, rig);
       EXPECT_FALSE(AllZero(rig.ReadDisk(kFarLba, 512))) << "formatted without need";
       EXPECT_TRUE(std::none_of(rig.progress.begin(), rig.progress.end(),
                                [](const FlashRig::Report& p) { return p.step == 7; }));
     }},
};

void PrintTo(const VariantCase& c, std::ostream* out) { *out << c.name; }

class Variants : public ::testing::TestWithParam<VariantCase> {};

TEST_P(Variants, UpgradeLeavesWhatTheDeviceNeeds) {
  const VariantCase& c = GetParam();
  FlashRig rig(SceneText(std::string(R"({"layer": "1-1", )") + c.device + "}"), "", 1);
  PackageOptions po;
  if (c.package) c.package(po);
  TestPackage pkg = BuildTestPackage(rig.folder.Path(), po);
  if (c.loaderOnly) {
    pkg.path = rig.folder.Path() + "loader.bin";
    ASSERT_TRUE(WriteWholeFile(pkg.path, std::string(pkg.loaderFile.begin(), pkg.loaderFile.end())));
  }
  ASSERT_TRUE(rig.Open(pkg.path));
  if (c.before) c.before(rig, pkg);
  FlashJobOptions options = rig.Options();
  options.waitForBoot = !c.loaderOnly;
  const FlashJobResult result = rig.Flash(options);
  c.check(rig, pkg, result);
}

INSTANTIATE_TEST_SUITE_P(Flash, Variants, ::testing::ValuesIn(kVariantCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessel::testing
