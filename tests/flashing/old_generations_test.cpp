// The older generations end to end against emulated RK28 and nano devices:
// the whole firmware package lands as one disk image from LBA 0 and is read
// back, the device boots the new ID block, firmware larger than the system
// disk is refused, and faults end with their codes and log lines.
#include <gtest/gtest.h>

#include <filesystem>

#include "checkers/device_checkers.h"
#include "old_gen_rig.h"

namespace tessel::testing {
namespace {

using emu::check::CheckIdBlock;

// The scene of one device of the generation's profile with more profile keys.
std::string OldDevice(bool nano, const std::string& keys, const std::string& faults = "[]") {
  return OldScene(std::string(R"("profile": ")") + (nano ? "nano" : "rk28") + R"(", )" + keys, faults);
}

std::unique_ptr<CRKDevice> MakeFor(FlashRig& rig, bool nano) {
  if (nano) return MakeOldDevice<CRKNanoDevice>(rig, kNanoChip);
  return MakeOldDevice<CRK28Device>(rig, kRk28Chip);
}

std::vector<emu::TraceEvent> Commands(FlashRig& rig, uint8_t opcode) {
  std::vector<emu::TraceEvent> out;
  for (auto& e : rig.bus->GetTrace().Events(emu::TraceKind::kCommand))
    if (e.opcode == opcode) out.push_back(e);
  return out;
}

struct GenerationCase {
  const char* name;
  bool nano;
  std::vector<size_t> pieces;    // vendor request sizes of the 4094- and 4095-byte entries
  uint16_t systemDiskMb;         // sector 1 offset 2 of a blank device's new ID block (package: 8)
};

void PrintTo(const GenerationCase& c, std::ostream* out) { *out << c.name; }

class Generations : public ::testing::TestWithParam<GenerationCase> {};

// From Maskrom mode to the package on the disk: the loader in the generation's
// framing, an ID block the device boots (strict: every checksum must hold),
// the package in 32-sector pieces from LBA 0, each read back.
TEST_P(Generations, WholePackageLandsFromLba0AndTheDeviceBootsItsIdBlock) {
  const GenerationCase& c = GetParam();
  FlashRig rig(OldDevice(c.nano, R"("state": "rom", "boot": "strict")"));
  const OldPackage pkg = BuildOldPackage(rig.folder.Path(), {.nano = c.nano});
  ASSERT_TRUE(rig.Open(pkg.path));
  auto device = MakeFor(rig, c.nano);
  std::vector<FlashRig::Report> reports;
  device->SetProgressCallback([&](uint32_t, int step, uint64_t total, uint64_t current, int state) {
    reports.push_back({step, total, current, state});
  });

  const Outcome out = Upgrade(rig, *device);
  ASSERT_EQ(out.step, "") << out.code << "\n" << rig.LogText();
  emu::RockusbDevice& dev = rig.Device();
  EXPECT_EQ(dev.State(), emu::RockusbState::kLoader);

  std::vector<size_t> pieces;
  for (const auto& p : dev.ReceivedPieces()) pieces.push_back(p.data.size());
  EXPECT_EQ(pieces, c.pieces);
  EXPECT_TRUE(emu::check::CheckLoaderEntries(dev, pkg.loaderFile).Ok());
  const auto idb = CheckIdBlock(dev, emu::check::IdBlockExpect::Of(1, pkg.loaderFile));
  EXPECT_TRUE(idb.Ok()) << idb.Text();
  EXPECT_EQ(idb.copies.front().header.nano, c.nano);
  EXPECT_EQ(le::Get16(idb.copies.front().header.sector[1].data() + 2), c.systemDiskMb);
  EXPECT_TRUE(emu::check::CheckNandAccess(dev).Ok());

  // Whole pieces: the last one also carries what follows the package in the
  // file, and zeros where the file ends.
  const uint64_t size = pkg.firmwareSize;
  const uint64_t pieces16k = (size + 16383) / 16384;
  const auto disk = rig.ReadDisk(0, pieces16k * 16384);
  EXPECT_TRUE(std::equal(disk.begin(), disk.begin() + static_cast<ptrdiff_t>(size), pkg.Firmware().begin()));
  std::vector<uint8_t> tail(pkg.file.begin() + static_cast<ptrdiff_t>(pkg.firmwareOffset + size), pkg.file.end());
  tail.resize(pieces16k * 16384 - size, 0);
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), disk.begin() + static_cast<ptrdiff_t>(size)));
  for (uint8_t opcode : {0x15, 0x14}) {
    const auto commands = Commands(rig, opcode);
    ASSERT_EQ(commands.size(), pieces16k) << int(opcode);
    for (size_t k = 0; k < commands.size(); ++k) {
      EXPECT_EQ(commands[k].address, 32 * k);
      EXPECT_EQ(commands[k].count, 32);
    }
  }
  EXPECT_EQ(Commands(rig, 0x16).size(), c.nano ? 0u : 1u);  // the RK28 loader erases its system disk
  EXPECT_EQ(Commands(rig, 0xAA).size(), c.nano ? 0u : 1u);  // a nano loader is not asked for capabilities

  std::vector<FlashRig::Report> finals;
  for (const auto& r : reports)
    if (r.state == kProgressFinal) finals.push_back(r);
  ASSERT_EQ(finals.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(finals[i].step, i == 0 ? kProgressDownloadImage : kProgressCheckImage);
    EXPECT_EQ(finals[i].current, size);
    EXPECT_EQ(finals[i].total, size);
  }
}

INSTANTIATE_TEST_SUITE_P(
    OldGenerations, Generations,
    ::testing::Values(
        // A 4094-byte entry ends its whole piece with one zero byte, a 4095-byte one is padded.
        GenerationCase{"Rk28", false, {4096, 1, 4096, 2}, 8},
        // Nano: no pad byte; a frame of whole pieces is ended by an empty request.
        // A blank device's system disk gets two MB more than the image asks.
        GenerationCase{"Nano", true, {4096, 0, 4096, 1}, 10}),
    [](const auto& info) { return std::string(info.param.name); });

// The same through the device factory and the upgrade plan of the chip, as
// `tessel flash` and `tessel upgrade` run it.
TEST_P(Generations, UpgradePlanThroughTheFactory) {
  const GenerationCase& c = GetParam();
  FlashRig rig(OldDevice(c.nano, R"("state": "rom", "boot": "strict")"));
  const OldPackage pkg = BuildOldPackage(rig.folder.Path(), {.nano = c.nano});
  ASSERT_TRUE(rig.Open(pkg.path));
  const FlashJobResult result = rig.Flash();
  ASSERT_TRUE(result.ok) << FlashPhaseName(result.failedPhase) << " " << result.code << " " << result.error << "\n"
                         << rig.LogText();
  ASSERT_NE(rig.job->Device(), nullptr);
  EXPECT_EQ(dynamic_cast<CRKNanoDevice*>(rig.job->Device()) != nullptr, c.nano);
  EXPECT_NE(dynamic_cast<CRK28Device*>(rig.job->Device()), nullptr);
  const auto idb = CheckIdBlock(rig.Device(), emu::check::IdBlockExpect::Of(1, pkg.loaderFile));
  EXPECT_TRUE(idb.Ok()) << idb.Text();
  const auto firmware = pkg.Firmware();
  EXPECT_TRUE(rig.ReadDisk(0, firmware.size()) == firmware);
}

// --- System disk ---------------------------------------------------------------------

struct DiskCase {
  const char* name;
  bool nano;
  uint64_t firmwareBytes;
  uint16_t imageDiskMb;    // first disk size the package asks for (second: 4)
  uint16_t oldDiskMb;      // first disk size of the ID block on the device (second: 5)
  int prepareCode;
  uint16_t first, second;  // sector 1 offsets 2 and 4 of the new ID block
};

void PrintTo(const DiskCase& c, std::ostream* out) { *out << c.name; }

class SystemDisk : public ::testing::TestWithParam<DiskCase> {};

// Whole MB of the package are compared with the system disk; a device in
// Loader mode keeps a system disk larger than the package (nano: at least as
// large), else it gets the image's size (nano: two MB more).
TEST_P(SystemDisk, SizeDecidesAndALargerDiskStays) {
  const DiskCase& c = GetParam();
  FlashRig rig(OldDevice(c.nano, R"("state": "flash", "idBlock": {"firstDiskMb": )" + std::to_string(c.oldDiskMb) +
                                     R"(, "secondDiskMb": 5})"));
  const OldPackage pkg =
      BuildOldPackage(rig.folder.Path(), {.nano = c.nano, .firmwareBytes = c.firmwareBytes, .firstDiskMb = c.imageDiskMb,
                                          .secondDiskMb = 4});
  ASSERT_TRUE(rig.Open(pkg.path));
  auto device = MakeFor(rig, c.nano);
  const Outcome out = Upgrade(rig, *device);
  if (c.prepareCode != 0) {
    EXPECT_EQ(out.step, "prepare-idb");
    EXPECT_EQ(out.code, c.prepareCode);
    EXPECT_TRUE(rig.Logged("<LAYER 1-1> ERROR:PrepareIDB-->Firmware is bigger than system disk")) << rig.LogText();
    EXPECT_TRUE(Commands(rig, 0x05).empty());  // nothing written
    return;
  }
  ASSERT_EQ(out.step, "") << out.code << "\n" << rig.LogText();
  const auto idb = CheckIdBlock(rig.Device());
  ASSERT_TRUE(idb.Ok()) << idb.Text();
  const uint8_t* s1 = idb.copies.front().header.sector[1].data();
  EXPECT_EQ(le::Get16(s1 + 2), c.first);
  EXPECT_EQ(le::Get16(s1 + 4), c.second);
}

constexpr uint64_t kMb = 1 << 20;

INSTANTIATE_TEST_SUITE_P(OldGenerations, SystemDisk,
                         ::testing::Values(DiskCase{"ExactlyTheDisk", false, 2 * kMb, 2, 0, 0, 2, 5},
                                           DiskCase{"OneByteOverStillFits", false, 2 * kMb + 1, 2, 0, 0, 2, 5},
                                           DiskCase{"AMegabyteOver", false, 3 * kMb, 2, 0, -4, 0, 0},
                                           DiskCase{"OldDiskNoLargerThanFirmware", false, 2 * kMb, 3, 2, 0, 3, 5},
                                           DiskCase{"OldDiskLargerThanFirmwareStays", false, kMb + 5, 3, 2, 0, 2, 5},
                                           DiskCase{"NanoOldDiskAsLargeAsFirmwareStays", true, 2 * kMb, 3, 2, 0, 2, 0},
                                           DiskCase{"NanoSmallerOldDiskGrows", true, 2 * kMb, 3, 1, 0, 5, 0},
                                           DiskCase{"NanoAMegabyteOver", true, 3 * kMb, 2, 0, -4, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// With direct LBA and block-aligned copies, the RK28 generation fills blocks 1
// to 7 (the current chips: the first 2048 sectors).
TEST(OldGenerations, Rk28BlockAlignedCopiesFillBlocksOneToSeven) {
  FlashRig rig(OldScene(R"("profile": "emmc", "chipInfo": "82KR", "capability": [65, 0, 0, 0, 0, 0, 0, 0],
                            "flashInfo": {"blockSizeSectors": 512}, "state": "loader")"));
  const OldPackage pkg = BuildOldPackage(rig.folder.Path());
  ASSERT_TRUE(rig.Open(pkg.path));
  auto device = MakeOldDevice<CRK28Device>(rig, kRk28Chip);
  ASSERT_TRUE(device->TestDevice());
  ASSERT_TRUE(device->ReadCapability());
  ASSERT_TRUE(device->GetFlashInfo());
  int blank = 0, byLba = 0;
  ASSERT_EQ(device->PrepareIDB(blank), 0) << rig.LogText();
  ASSERT_EQ(device->DownloadIDBlock(byLba), 0) << rig.LogText();
  EXPECT_EQ(byLba, 1);
  std::vector<uint32_t> at;
  for (const auto& w : Commands(rig, 0x15)) at.push_back(w.address);
  EXPECT_EQ(at, (std::vector<uint32_t>{512, 1024, 1536, 2048, 2560, 3072, 3584}));
  const auto idb = CheckIdBlock(rig.Device(), emu::check::IdBlockExpect::Of({}, pkg.loaderFile, 7));
  EXPECT_TRUE(idb.Ok()) << idb.Text();
}

// --- Faults --------------------------------------------------------------------------

struct FaultCase {
  const char* name;
  bool nano;
  const char* faults;
  const char* step;
  int code;
  const char* line;
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class OldFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(OldFaults, EndWithTheirCodeAndLogLine) {
  const FaultCase& c = GetParam();
  FlashRig rig(OldDevice(c.nano, R"("state": "flash", "idBlock": {})", c.faults));
  const OldPackage pkg = BuildOldPackage(rig.folder.Path(), {.nano = c.nano});
  ASSERT_TRUE(rig.Open(pkg.path));
  auto device = MakeFor(rig, c.nano);
  const Outcome out = Upgrade(rig, *device);
  EXPECT_EQ(out.step, c.step);
  EXPECT_EQ(out.code, c.code);
  EXPECT_TRUE(rig.Logged(c.line)) << rig.LogText();
}

INSTANTIATE_TEST_SUITE_P(
    OldGenerations, OldFaults,
    ::testing::Values(
        FaultCase{"PackageWriteFails", false, R"([{"kind": "status", "opcode": "0x15", "first": 32, "last": 32}])",
                  "download-image", -2,
                  "<LAYER 1-1> ERROR:DownloadImage-->RKU_WriteLBA failed,Written(16384),RetCode(-8)"},
        FaultCase{"PackageReadFails", true, R"([{"kind": "status", "opcode": "0x14", "first": 64, "last": 64}])",
                  "download-image", -5, "<LAYER 1-1> ERROR:DownloadImage-->RKU_ReadLBA failed,Read(32768),RetCode(-8)"},
        FaultCase{"PackageReadBackDiffers", false,
                  R"([{"kind": "corrupt-data", "opcode": "0x14", "first": 40, "last": 40, "count": 0}])",
                  "download-image", -6, "<LAYER 1-1> ERROR:DownloadImage-->memcmp failed,Checked(32K)"},
        FaultCase{"SystemDiskEraseFails", false,
                  R"([{"kind": "bad-status-signature", "opcode": "0x16", "count": 0}])", "download-idblock", -6,
                  "<LAYER 1-1> ERROR:DownloadIDBlock-->RKU_EraseSystemDisk failed,ErrCode(-5)"},
        // Every copy moves to other blocks and fails again: three attempts.
        FaultCase{"NanoIdBlockNeverWrites", true,
                  R"([{"kind": "program-fail", "opcode": 5, "first": 0, "last": 12799, "count": 0}])",
                  "download-idblock", -5, "<LAYER 1-1> ERROR:WriteIDBlock-->RKU_WriteSector failed,Sec:0,RetCode(-8)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A read-back that differs names the package, the byte and the LBA, and leaves
// both 16 KiB pieces beside the log.
TEST(OldGenerations, ReadBackMismatchNamesThePackageByteAndDumpsBothPieces) {
  FlashRig rig(OldScene(R"("profile": "nano", "state": "flash", "idBlock": {})",
                        R"([{"kind": "corrupt-data", "opcode": "0x14", "first": 40, "last": 40, "count": 0}])"));
  const OldPackage pkg = BuildOldPackage(rig.folder.Path(), {.nano = true});
  ASSERT_TRUE(rig.Open(pkg.path));
  auto device = MakeOldDevice<CRKNanoDevice>(rig, kNanoChip);
  ASSERT_EQ(Upgrade(rig, *device).code, -6);
  ASSERT_TRUE(device->LastMismatch());
  EXPECT_EQ(device->LastMismatch()->partition, "package");
  EXPECT_EQ(device->LastMismatch()->offset, 16384u + 8 * 512);
  EXPECT_EQ(device->LastMismatch()->lba, 40u);
  int dumps = 0;
  for (const auto& e : std::filesystem::directory_iterator(rig.folder.Path())) {
    const std::string name = e.path().filename().string();
    if (name.ends_with("file.bin") || name.ends_with("flash.bin")) {
      ++dumps;
      EXPECT_EQ(e.file_size(), 16384u) << name;
    }
  }
  EXPECT_EQ(dumps, 2);
}

// The RK28 generation names the computed and the stored value of a checksum
// that does not hold.
TEST(OldGenerations, Rk28ChecksumFailureNamesBothValues) {
  FlashRig rig(OldScene(R"("profile": "rk28", "state": "flash", "idBlock": {"serial": "OLD"})"));
  const OldPackage pkg = BuildOldPackage(rig.folder.Path());
  ASSERT_TRUE(rig.Open(pkg.path));
  // Sector 3 of every copy changes behind the checksum's back.
  emu::RockusbDevice& dev = rig.Device();
  const auto copies = CheckIdBlock(dev).copies;
  ASSERT_EQ(copies.size(), 5u);
  std::vector<uint8_t> unit(528);
  for (const auto& copy : copies) {
    const uint32_t sector = copy.position * 256 + 3;
    ASSERT_EQ(dev.Nand().Read(sector, 1, unit), emu::NandFlash::Result::kOk);
    unit[100] ^= 0x5A;
    ASSERT_EQ(dev.Nand().Write(sector, 1, unit), emu::NandFlash::Result::kOk);
  }
  const auto check = CheckIdBlock(dev);
  const auto& h = check.copies.front().header;
  char line[160];
  std::snprintf(line, sizeof line, "<LAYER 1-1> ERROR:CheckIDBData-->Check sector3 data failed,,New=0x%x,Old=0x%x!",
                Crc16Xmodem(h.sector[3].data(), 512), le::Get16(h.sector[2].data() + 510));

  auto device = MakeOldDevice<CRK28Device>(rig, kRk28Chip);
  ASSERT_TRUE(device->TestDevice());
  ASSERT_TRUE(device->GetFlashInfo());
  int blank = 0;
  ASSERT_EQ(device->PrepareIDB(blank), 0);
  EXPECT_TRUE(rig.Logged("<LAYER 1-1> ERROR:PrepareIDB-->Check sector3 crc failed"));
  device->SetSerialNumber(reinterpret_cast<const uint8_t*>("NEW"), 3);
  EXPECT_EQ(device->WriteSN(), -6);
  EXPECT_TRUE(rig.Logged(line)) << rig.LogText();
  EXPECT_TRUE(rig.Logged("<LAYER 1-1> ERROR:WriteSN-->CheckIDBData failed"));
}

}  // namespace
}  // namespace tessel::testing
