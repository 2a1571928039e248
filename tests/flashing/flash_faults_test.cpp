// Faults injected at every phase of an upgrade end with the code and the log
// line the engine gives for them: never a hang, a crash or a reported success.
#include <gtest/gtest.h>

#include <filesystem>

#include "flash_rig.h"

namespace tessel::testing {
namespace {

// eMMC partitions of the test package move up by 8192 sectors (First4Access).
constexpr const char* kEmmcRom = R"("profile": "emmc", "state": "rom")";
// A device in Loader mode: state "flash" with an ID block that has no fields set.
constexpr const char* kEmmcLoader = R"("profile": "emmc", "state": "flash", "idBlock": {})";
// The same Loader-mode device on raw NAND, where the ID block goes through the NAND write path
// instead of direct LBA writes.
constexpr const char* kNandLoader = R"("profile": "nand", "state": "flash", "idBlock": {})";

// One injected failure: device and faults are JSON fragments spliced into a scene for layer 1-1,
// and the remaining fields are what the job must answer with.
struct FaultCase {
  const char* name;
  const char* device;  // profile keys of the device on 1-1
  const char* faults;  // its fault list
  bool gpt;
  // The phase the result must name as failed; it is compared by name, not by enum value.
  FlashPhase phase;
  // The negative result code the engine gives for this failure.
  int code;
  // An empty string skips the log check; ReadinessQueryBroken relies on that and checks only the
  // phase and the code.
  const char* line;    // a log line that must be there
};

// On eMMC the parameter file lands at LBA 8192 and boot at 32768, as the fault ranges show: a
// fault at 32800 is 32 sectors into boot, hence Read(16384), while one at 32768 fails the very
// first read, hence Read(0).
const FaultCase kFaultCases[] = {
    {"RomRefusesTheLoader", kEmmcRom, R"([{"kind": "rom-refuse", "opcode": "0x472"}])", false, FlashPhase::kLoader, -4,
     "<LAYER 1-1> ERROR:DownloadBoot-->Boot_VendorRequest472 failed,index(0)"},
    {"RomRejectsTheCrc", kEmmcRom, R"([{"kind": "rom-crc-reject", "opcode": "0x471"}])", false, FlashPhase::kLoader,
     -4, "<LAYER 1-1> ERROR:DownloadBoot-->Boot_VendorRequest471 failed,index(0)"},
    {"RamLoaderNeverStarts", kEmmcRom, R"([{"kind": "no-reattach", "opcode": "0x472"}])", false,
     FlashPhase::kWaitRamLoader, -1, "<LAYER 1-1> ERROR:no Maskrom device came back on layer 1-1"},
    {"ReadinessQueryBroken", kEmmcLoader, R"([{"kind": "bad-status-signature", "opcode": 0, "count": 0}])", false,
     FlashPhase::kTestDevice, -1, ""},
    {"SecureLoaderWithUnsignedPackage", R"("profile": "emmc", "state": "flash", "idBlock": {}, "secure": {"locked": true})",
     "[]", false, FlashPhase::kTestDevice, -1, "<LAYER 1-1> ERROR:TestDevice-->RKU_TestDeviceReady failed,Total is zero"},
    {"OtherChip", R"("profile": "emmc", "state": "flash", "idBlock": {}, "chipInfo": "XXXX")", "[]", false,
     FlashPhase::kCheckChip, -1, "<LAYER 1-1> ERROR:CheckChip-->Chip is not match,firmware(0x80),device(0x58585858)"},
    {"FlashInfoWithoutBlocks",
     R"("profile": "emmc", "state": "flash", "idBlock": {}, "flashInfo": {"blockSizeSectors": 0})", "[]", false,
     FlashPhase::kFlashInfo, -1,
     "<LAYER 1-1> ERROR:GetFlashInfo-->RKU_ReadFlashInfo failed,pagesize or blocksize is zero"},
    {"BadBlockTestFails", kNandLoader, R"([{"kind": "bad-status-tag", "opcode": 3, "count": 0}])", false,
     FlashPhase::kPrepareIdb, -5, "<LAYER 1-1> ERROR:PrepareIDB-->BuildBlockStateMap failed"},
    {"EveryIdBlockProgramFails", kNandLoader,
     R"([{"kind": "program-fail", "opcode": 5, "first": 0, "last": 12799, "count": 0}])", false,
     FlashPhase::kIdBlock, -5, "<LAYER 1-1> ERROR:WriteIDBlock-->RKU_WriteSector failed,RetCode(-8)"},
    {"IdBlockLbaWriteFails", kEmmcLoader, R"([{"kind": "status", "opcode": "0x15", "first": 64, "last": 64}])",
     false, FlashPhase::kIdBlock, -2, "<LAYER 1-1> ERROR:WriteIDBWithDirect-->RKU_WriteLBA failed,ret(-8),lba(64)"},
    {"BandQueryFails", kEmmcLoader,
     R"([{"kind": "bad-status-signature", "opcode": 0, "skip": 1, "count": 2}])", false, FlashPhase::kDownloadImage,
     -11, "<LAYER 1-1> ERROR:DownloadImage-->RKU_TestDeviceReady failed,Err=-5"},
    {"ParameterWriteFails", kEmmcLoader, R"([{"kind": "status", "opcode": "0x15", "first": 8192, "last": 8192}])",
     false, FlashPhase::kDownloadImage, -4, "<LAYER 1-1> ERROR:DownloadImage-->RKA_Param_Download failed"},
    {"PartitionWriteFails", kEmmcLoader, R"([{"kind": "status", "opcode": "0x15", "first": 32800, "last": 32800}])",
     false, FlashPhase::kDownloadImage, -5, "<LAYER 1-1> ERROR:DownloadImage-->RKA_File_Download failed(boot)"},
    {"DeviceGoneWhileWriting", kEmmcLoader,
     R"([{"kind": "gone-during-data", "opcode": "0x15", "skip": 13}])", false, FlashPhase::kDownloadImage, -5,
     "<LAYER 1-1> ERROR:DownloadImage-->RKA_File_Download failed(uboot)"},
    {"SparseWriteFails", kEmmcLoader, R"([{"kind": "status", "opcode": "0x15", "first": 65536, "last": 70000}])",
     false, FlashPhase::kDownloadImage, -5, "<LAYER 1-1> ERROR:DownloadImage-->RKA_File_Download failed(system)"},
    {"ParameterReadBackDiffers", kEmmcLoader,
     R"([{"kind": "corrupt-data", "opcode": "0x14", "first": 8192, "last": 8192, "count": 0}])", false,
     FlashPhase::kDownloadImage, -6, "<LAYER 1-1> ERROR:RKA_Param_Check-->Memcmp failed,Read(0)"},
    {"GptReadBackDiffers", kEmmcLoader,
     R"([{"kind": "corrupt-data", "opcode": "0x14", "first": 1, "last": 1, "count": 0}])", true,
     FlashPhase::kDownloadImage, -6, "<LAYER 1-1> ERROR:RKA_Gpt_Download-->compare gpt master failed"},
    {"PartitionReadBackDiffers", kEmmcLoader,
     R"([{"kind": "corrupt-data", "opcode": "0x14", "first": 32800, "last": 32800, "count": 0}])", false,
     FlashPhase::kDownloadImage, -7, "<LAYER 1-1> ERROR:RKA_File_Check-->Memcmp failed,Read(16384)"},
    {"SparseReadBackDiffers", kEmmcLoader,
     R"([{"kind": "corrupt-data", "opcode": "0x14", "first": 65536, "last": 65536, "count": 0}])", false,
     FlashPhase::kDownloadImage, -7, "<LAYER 1-1> ERROR:DownloadImage-->RKA_File_Check failed(system)"},
    {"PartitionReadFails", kEmmcLoader, R"([{"kind": "status", "opcode": "0x14", "first": 32768, "last": 32768}])",
     false, FlashPhase::kDownloadImage, -7, "<LAYER 1-1> ERROR:RKA_File_Check-->RKU_ReadLBA failed,Read(0),RetCode(-8)"},
    {"NandNeverComesBackAfterReset", kNandLoader, R"([{"kind": "no-reattach", "opcode": "0xFF"}])", false,
     FlashPhase::kWaitLoader, -1, "<LAYER 1-1> ERROR:no Loader device came back on layer 1-1"},
};

// Lets gtest print a case by its name instead of dumping the struct's bytes in failure messages.
void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class Faults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Faults, EndWithTheirCodeAndLogLine) {
  const FaultCase& c = GetParam();
  // For example, kEmmcLoader with "[]" gives {"layer": "1-1", "profile": "emmc", "state": "flash",
  // "idBlock": {}, "faults": []}; the device fragment carries no braces so it fits after the layer
  // key.
  FlashRig rig(SceneText(std::string(R"({"layer": "1-1", )") + c.device + R"(, "faults": )" + c.faults + "}"), "",
               1);
  PackageOptions po;
  po.gpt = c.gpt;
  const TestPackage pkg = BuildTestPackage(rig.folder.Path(), po);
  ASSERT_TRUE(rig.Open(pkg.path));
  // Flash takes no options here, so each case runs with the rig's defaults.
  const FlashJobResult result = rig.Flash();
  EXPECT_FALSE(result.ok);
  // Comparing the names as strings makes a mismatch print readable phase names rather than bare
  // enum numbers.
  EXPECT_EQ(FlashPhaseName(result.failedPhase), std::string(FlashPhaseName(c.phase))) << result.error;
  EXPECT_EQ(result.code, c.code) << result.error;
  // Tests the first character only: a non-empty line must appear in the log, which is printed
  // whole when it is missing.
  if (*c.line) {
    EXPECT_TRUE(rig.Logged(c.line)) << "missing: " << c.line << "\nlog:\n" << rig.LogText();
  }
  // Every failure must also carry an error text, not just a code.
  EXPECT_FALSE(result.error.empty());
}

// Each instance is named after its case, so every name must be a valid gtest name made only of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Flash, Faults, ::testing::ValuesIn(kFaultCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A read-back that differs names the partition and the first byte that differs,
// and leaves the expected and the read piece beside the log.
TEST(ReadBack, MismatchNamesPartitionAndOffsetAndDumpsBothPieces) {
  // Two faults: the read of LBA 32805 returns corrupt data, and status queries (opcode 0) answer
  // busy twice after the first two have passed.
  FlashRig rig(SceneText(R"({"layer": "1-1", "profile": "emmc", "state": "flash", "idBlock": {},
      "faults": [{"kind": "corrupt-data", "opcode": "0x14", "first": 32805, "last": 32805, "count": 0},
                 {"kind": "busy", "opcode": 0, "skip": 2, "count": 2, "total": 8, "current": 1}]})"));
  const TestPackage pkg = BuildTestPackage(rig.folder.Path());
  ASSERT_TRUE(rig.Open(pkg.path));
  const FlashJobResult result = rig.Flash();
  ASSERT_FALSE(result.ok);
  EXPECT_EQ(result.code, -7);
  ASSERT_TRUE(result.mismatch.has_value());
  EXPECT_EQ(result.mismatch->partition, "boot");
  // The mismatch offset is counted from the start of the partition, not of the disk.
  EXPECT_EQ(result.mismatch->offset, 37u * 512);  // the corrupt byte: byte 0 of the boot image's sector 37
  // 32805 = 32768 + 37, boot's first sector plus 37, which matches the offset of 37 × 512 = 18944
  // bytes.
  EXPECT_EQ(result.mismatch->lba, 32805u);
  // Named by the layer: devices of a batch share the log folder.
  bool file = false, flash = false;
  // The two pieces are dumped into the rig's folder; only .bin files count, and each must be
  // prefixed with the layer so that devices sharing one folder do not overwrite each other's
  // dumps.
  for (const auto& f : std::filesystem::directory_iterator(rig.folder.Path())) {
    const std::string n = f.path().filename().string();
    if (!n.ends_with(".bin")) continue;
    EXPECT_TRUE(n.starts_with("1-1_")) << n;
    file |= n.ends_with("file.bin");
    flash |= n.ends_with("flash.bin");
  }
  EXPECT_TRUE(file && flash);
  // The device answered busy twice after the mismatch: reported as step 3, then final.
  int busyReports = 0, finals = 0;
  for (const auto& r : rig.progress)
    if (r.step == kProgressTagBadBlock) (r.state == kProgressFinal ? finals : busyReports)++;
  EXPECT_EQ(busyReports, 2);
  EXPECT_EQ(finals, 1);
}

// A grown bad block under the first ID-block copy moves that copy and the
// later ones to fresh blocks; the upgrade succeeds and the positions in sector
// 1 follow the copies.
TEST(IdBlock, CopyOnAFailingBlockMovesAndTheUpgradeSucceeds) {
  // NAND in Maskrom: one program (opcode 5) in sectors 0–255 fails, and after skipping one, one
  // read (opcode 4) of sector 1024 comes back corrupt, so two ID-block copies must be moved.
  FlashRig rig(SceneText(R"({"layer": "1-1", "profile": "nand", "state": "rom",
      "faults": [{"kind": "program-fail", "opcode": 5, "first": 0, "last": 255, "count": 1},
                 {"kind": "corrupt-data", "opcode": 4, "first": 1024, "last": 1024, "skip": 1, "count": 1}]})"));
  const TestPackage pkg = BuildTestPackage(rig.folder.Path());
  ASSERT_TRUE(rig.Open(pkg.path));
  const FlashJobResult result = rig.Flash();
  ASSERT_TRUE(result.ok) << result.error << "\n" << rig.LogText();
  // A first position other than 0 shows the first copy no longer sits where the failed program put
  // it.
  const auto& positions = rig.job->Device()->GetIdbPositions();
  EXPECT_NE(positions[0], 0);
  // Both failures must still be logged as errors, even though the upgrade passes.
  EXPECT_TRUE(rig.Logged("<LAYER 1-1> ERROR:WriteIDBlock-->RKU_WriteSector failed,RetCode(-8)"));
  EXPECT_TRUE(rig.Logged("<LAYER 1-1> ERROR:WriteIDBlock-->memcmp failed"));
}

}  // namespace
}  // namespace tessel::testing
