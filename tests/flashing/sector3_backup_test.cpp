// A device without ID block whose records survive only in the sector-3
// backup (a raw-NAND block among 5-9, or LBA 60 on a direct-LBA device): the
// upgrade from Maskrom finds the backup and the new ID block carries its
// records. The backups here are written byte by byte as the two layouts
// place them: the current record ("CRC" tag, saved CRC, custom data place,
// then the sector) and the older single sector ("RK28" tag, the records at
// other offsets, a CRC of its own at the end). A CRC that does not match is
// logged and the record taken all the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "checkers/device_checkers.h"
#include "emulator/spare_bch.h"
#include "flash_rig.h"
#include "image/checksums.h"

namespace tessel::testing {
namespace {

using Bytes = std::vector<uint8_t>;

void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

const std::string kSerial = "BACKUP-SN-77";
const std::array<uint8_t, 6> kMac{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const std::array<uint8_t, 6> kBt{0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
const std::array<uint8_t, 15> kImei{'8', '6', '0', '0', '0', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};

std::array<uint8_t, 30> Uid() {
  std::array<uint8_t, 30> uid{};
  for (size_t i = 0; i < 28; ++i) uid[i] = static_cast<uint8_t>(0x40 + i);
  const uint16_t crc = Crc16Ccitt(uid.data(), 28);
  uid[28] = static_cast<uint8_t>(crc), uid[29] = static_cast<uint8_t>(crc >> 8);
  return uid;
}

// Sector 3 of the ID block: serial, custom data, MAC and UID at their offsets.
Bytes Sector3() {
  Bytes s(512, 0);
  Put16(s, 0, static_cast<uint16_t>(kSerial.size()));
  std::memcpy(&s[2], kSerial.data(), kSerial.size());
  std::memcpy(&s[62], "custom-area", 11);
  s[467] = 30;
  const auto uid = Uid();
  std::copy(uid.begin(), uid.end(), s.begin() + 468);
  s[505] = 6;
  std::copy(kMac.begin(), kMac.end(), s.begin() + 506);
  return s;
}

// The current backup record, two sectors; `crcError` spoils the saved CRC.
Bytes CurrentRecord(uint16_t customOffset, uint16_t customLength, bool crcError) {
  const Bytes s3 = Sector3();
  Bytes r(1024, 0);
  std::memcpy(r.data(), "CRC", 4);
  Put16(r, 4, static_cast<uint16_t>(Crc16Xmodem(s3.data(), 512) ^ (crcError ? 0x1234 : 0)));
  Put16(r, 6, customOffset);
  Put16(r, 8, customLength);
  std::copy(s3.begin(), s3.end(), r.begin() + 512);
  return r;
}

// The older layout: one sector with "RK28" and the records moved.
Bytes OldRecord(bool crcError) {
  Bytes r(512, 0);
  std::memcpy(r.data(), "RK28", 4);
  Put16(r, 4, static_cast<uint16_t>(kSerial.size()));
  std::memcpy(&r[6], kSerial.data(), kSerial.size());
  std::memcpy(&r[60], "custom-area", 11);
  r[449] = 15;
  std::copy(kImei.begin(), kImei.end(), r.begin() + 450);
  r[465] = 30;
  const auto uid = Uid();
  std::copy(uid.begin(), uid.end(), r.begin() + 466);
  r[496] = 6;
  std::copy(kBt.begin(), kBt.end(), r.begin() + 497);
  r[503] = 6;
  std::copy(kMac.begin(), kMac.end(), r.begin() + 504);
  Put16(r, 510, static_cast<uint16_t>(Crc16Xmodem(r.data(), 510) ^ (crcError ? 0x0101 : 0)));
  return r;
}

// Sectors at the start of a raw block, each with spare bytes FF FF 69 and parity.
void PlantInBlock(emu::RockusbDevice& d, uint32_t block, const Bytes& sectors) {
  const auto& g = d.Nand().Geometry();
  Bytes units;
  for (size_t i = 0; i < sectors.size() / 512; ++i) {
    Bytes unit(528, 0xFF);
    std::copy_n(sectors.begin() + static_cast<long>(i * 512), 512, unit.begin());
    unit[514] = 0x69;
    const auto parity = emu::SpareBch::Parity(std::span<const uint8_t, 515>(unit.data(), 515));
    std::copy(parity.begin(), parity.end(), unit.begin() + 515);
    units.insert(units.end(), unit.begin(), unit.end());
  }
  ASSERT_EQ(d.Nand().Write(block * g.sectorsPerBlock, static_cast<uint32_t>(sectors.size() / 512), units),
            emu::NandFlash::Result::kOk);
}

struct BackupCase {
  const char* name;
  const char* profile;
  std::function<void(emu::RockusbDevice&)> plant;
  std::vector<std::pair<std::string, int>> lines;  // log line and how often
  bool old;                                        // the older layout: IMEI and Bluetooth travel too
  uint16_t customOffset, customLength;             // sector 2 of the new ID block
};

const std::string kNoTag = "<LAYER 1-1> INFO:FindBackupBuffer-->No Found Tag";
const std::string kNandCrc = "<LAYER 1-1> ERROR:FindBackupBuffer-->Check Crc Failed";
const std::string kLbaCrc = "<LAYER 1-1> ERROR:FindBackupSector3-->Check Crc Failed";

const BackupCase kBackupCases[] = {
    {"NandRecordInBlock7", "nand", [](auto& d) { PlantInBlock(d, 7, CurrentRecord(62, 11, false)); },
     {{kNoTag, 2}, {kNandCrc, 0}}, false, 62, 11},
    {"NandRecordWithWrongCrc", "nand", [](auto& d) { PlantInBlock(d, 5, CurrentRecord(70, 3, true)); },
     {{kNoTag, 0}, {kNandCrc, 1}}, false, 70, 3},
    {"NandOlderLayout", "nand", [](auto& d) { PlantInBlock(d, 6, OldRecord(false)); },
     {{kNoTag, 1}, {kNandCrc, 0}}, true, 0, 0},
    {"NandOlderLayoutWithWrongCrc", "nand", [](auto& d) { PlantInBlock(d, 5, OldRecord(true)); },
     {{kNandCrc, 1}}, true, 0, 0},
    {"LbaRecordWithWrongCrc", "emmc",
     [](auto& d) { ASSERT_TRUE(d.Storage().Write(60 * 512, CurrentRecord(62, 11, true))); },
     {{kLbaCrc, 1}, {"<LAYER 1-1> INFO:FindBackupSector3-->No Found", 0}}, false, 62, 11},
};

void PrintTo(const BackupCase& c, std::ostream* out) { *out << c.name; }

class Sector3Backup : public ::testing::TestWithParam<BackupCase> {};

TEST_P(Sector3Backup, RecordsOfTheBackupLandInTheNewIdBlock) {
  const BackupCase& c = GetParam();
  FlashRig rig(SceneText(std::string(R"({"layer": "1-1", "state": "rom", "profile": ")") + c.profile + "\"}"));
  const TestPackage pkg = BuildTestPackage(rig.folder.Path());
  ASSERT_TRUE(rig.Open(pkg.path));
  c.plant(rig.Device());

  const FlashJobResult result = rig.Flash();
  ASSERT_TRUE(result.ok) << FlashPhaseName(result.failedPhase) << " " << result.error << "\n" << rig.LogText();
  const auto lines = rig.LogLines();
  for (const auto& [line, times] : c.lines)
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), times) << line << "\n" << rig.LogText();

  auto& device = rig.Device();
  const auto idb = emu::check::CheckIdBlock(device, emu::check::IdBlockExpect::Of({}, pkg.loaderFile));
  ASSERT_TRUE(idb.Ok()) << idb.Text();
  const auto& s2 = idb.copies[0].header.sector[2];
  EXPECT_EQ(Get16(&s2[502]), c.customOffset);
  EXPECT_EQ(Get16(&s2[504]), c.customLength);

  emu::check::DeviceRecords r;
  ASSERT_TRUE(emu::check::ReadDeviceRecords(device, r));
  EXPECT_EQ(r.serial, kSerial);
  EXPECT_EQ(std::memcmp(r.custom.data(), "custom-area", 11), 0);
  EXPECT_EQ(r.mac, kMac);
  EXPECT_EQ(r.uid, Uid());
  EXPECT_TRUE(r.uidCrcOk);
  if (c.old) {
    EXPECT_EQ(r.imei, kImei);
    EXPECT_EQ(r.btAddress, kBt);
  }
  EXPECT_FALSE(r.wifiMac);
}

INSTANTIATE_TEST_SUITE_P(Maskrom, Sector3Backup, ::testing::ValuesIn(kBackupCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessel::testing
