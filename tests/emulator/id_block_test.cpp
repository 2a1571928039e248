/*
 * Tests the emulated device's ID block end to end. Fixture builds the inputs for a block, and
 * Device makes a RockusbDevice from a built-in profile with an optional tweak. Each test writes
 * the block with WriteFactoryIdBlock, then either resets the device over the emulated bus or runs
 * the check:: checkers against its flash. The checkers are also tried on hand-made sector 3
 * records, a backup record at sector 60, parameter-file copies and a GPT written straight into
 * eMMC storage. Damage is made by editing flash or disk bytes directly, and each case looks for
 * the text the checker reports.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "checkers/device_checkers.h"
#include "emu_test_host.h"
#include "emulator/scene.h"
#include "image/gpt.h"
#include "image/le_bytes.h"
#include "image/package_builder.h"
#include "image/parameter_file.h"

namespace tessel::emu {
namespace {

using namespace emutest;
using platform::UsbLocation;
using platform::UsbStatus;

const UsbLocation kPort{1, {1}};

// Code lengths round up to whole 2 KiB units: 3000 bytes needs 2 units, 4096 bytes or 8 sectors,
// and 9000 bytes needs 5 units, 20 sectors. Sector 3 gets a 10-byte serial record, with its length
// at byte 0 and its text from byte 2, and a 6-byte record with its length at byte 505 and its
// bytes in 506 to 511.
IdBlockFixture Fixture() {
  IdBlockFixture fx;
  fx.flashData.assign(3000, 0x5A);  // 8 sectors
  fx.flashBoot.resize(9000);        // 20 sectors
  for (size_t i = 0; i < fx.flashBoot.size(); ++i) fx.flashBoot[i] = static_cast<uint8_t>(i * 3);
  fx.rc4 = true;
  const char sn[] = "TSL0000042";
  fx.sector3[0] = sizeof sn - 1;
  std::memcpy(fx.sector3.data() + 2, sn, sizeof sn - 1);
  fx.sector3[505] = 6;
  for (int i = 0; i < 6; ++i) fx.sector3[506 + i] = static_cast<uint8_t>(0xA0 + i);
  return fx;
}

// The tweak runs after the built-in profile is loaded, so it can override any field before the
// device is constructed.
std::shared_ptr<RockusbDevice> Device(const char* profile, std::function<void(RockusbProfile&)> tweak = nullptr) {
  RockusbProfile p;
  RockusbProfile::Builtin(profile, p);
  if (tweak) tweak(p);
  return std::make_shared<RockusbDevice>(p);
}

// The boot decision after a plain reset, for both placements: a valid ID block
// boots the loader, none (or, strictly, a broken one) leaves the ROM.
TEST(IdBlock, ResetBootsTheLoaderOnlyFromAValidIdBlock) {
  struct Case {
    const char* name;
    const char* profile;
    bool write;
    bool parity;
    BootPolicy boot;
    RockusbState expect;
  };
  // A false parity writes the NAND spare parity wrong. The kIdBlock policy still boots on the tags
  // alone, while kStrict falls back to the ROM.
  const Case cases[] = {
      {"eMMC with ID block", "emmc", true, true, BootPolicy::kIdBlock, RockusbState::kLoader},
      {"blank eMMC", "emmc", false, true, BootPolicy::kIdBlock, RockusbState::kRom},
      {"NAND with ID block", "nand", true, true, BootPolicy::kIdBlock, RockusbState::kLoader},
      {"blank NAND", "nand", false, true, BootPolicy::kIdBlock, RockusbState::kRom},
      {"NAND, bad parity, tags only", "nand", true, false, BootPolicy::kIdBlock, RockusbState::kLoader},
      {"NAND, bad parity, strict", "nand", true, false, BootPolicy::kStrict, RockusbState::kRom},
      {"NAND with 4 KiB pages", "nand-4k", true, true, BootPolicy::kStrict, RockusbState::kLoader},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bus = MakeBus();
    // Every device powers on in the RAM loader, so the end state comes from the reset decision.
    // Blocks 1 and 3 of chip 0 are bad, so the NAND copies have to be placed around them.
    auto device = Device(c.profile, [&](RockusbProfile& p) {
      p.powerOnState = RockusbState::kRamLoader;
      p.boot = c.boot;
      p.badBlocks = {{0, 1}, {0, 3}};
    });
    auto fx = Fixture();
    fx.spareParity = c.parity;
    // Blank cases skip the write and leave nothing for the boot code to find.
    if (c.write) {
      ASSERT_TRUE(device->WriteFactoryIdBlock(fx));
    }
    ASSERT_TRUE(PlugReady(*bus, kPort, device));
    std::unique_ptr<platform::UsbDeviceHandle> h;
    ASSERT_EQ(bus->Open(kPort, platform::UsbHost::kFirstBulkInterface, h), UsbStatus::kOk);
    // This command triggers the reset. WaitBack then waits for the device to come back at the same
    // port before its state is read.
    Exchange(*h, {0xFF, 0});  // a late read may find the device gone: the status is not the point
    ASSERT_TRUE(WaitBack(*bus, kPort));
    EXPECT_EQ(device->State(), c.expect);
  }
}

// Sector 0 counts the loader code in 16-bit sectors: longer code is refused
// rather than counted modulo 2^16 into a block too small to hold it.
TEST(IdBlock, FixtureRefusesCodeBeyondTheSectorCount) {
  for (const char* profile : {"emmc", "nand"}) {
    SCOPED_TRACE(profile);
    auto device = Device(profile);
    IdBlockFixture fx = Fixture();
    fx.flashData.assign(size_t{0xFFFF} * 512, 0x5A);  // 65536 sectors in whole 2 KiB units
    std::string error;
    // The refusal comes before anything reaches flash: Bootable stays false, so no partial block
    // is left behind.
    EXPECT_FALSE(device->WriteFactoryIdBlock(fx, &error));
    EXPECT_NE(error.find("does not fit an ID block"), std::string::npos) << error;
    EXPECT_FALSE(device->Bootable());
  }
}

TEST(IdBlock, PowerOnFromFlashAndTheFactorySceneBlock) {
  std::string error;
  // Device 1-1 gets a factory ID block that carries only a serial, so it boots to the loader.
  // Device 1-2 powers on from blank flash and stays in the ROM.
  auto bus = LoadSceneText(R"({"controllers": [{"ports": 2}], "timeScale": 0.01, "devices": [
      {"layer": "1-1", "profile": "nand", "state": "flash", "idBlock": {"serial": "TSL9"}},
      {"layer": "1-2", "profile": "nand", "state": "flash"}]})", error);
  ASSERT_TRUE(bus) << error;
  ASSERT_TRUE(bus->WaitConfigured({1, {1}}, testing::kHangGuardMs));
  ASSERT_TRUE(bus->WaitConfigured({1, {2}}, testing::kHangGuardMs));
  auto flashed = bus->DeviceAs<RockusbDevice>(UsbLocation{1, {1}});
  EXPECT_EQ(flashed->State(), RockusbState::kLoader);
  EXPECT_EQ(bus->DeviceAs<RockusbDevice>(UsbLocation{1, {2}})->State(), RockusbState::kRom);
  const auto report = check::CheckIdBlock(*flashed);
  EXPECT_TRUE(report.Ok()) << report.Text();
  check::DeviceRecords records;
  ASSERT_TRUE(check::ReadDeviceRecords(*flashed, records));
  EXPECT_EQ(records.serial, "TSL9");
  // The scene block set nothing beyond the serial, so the 6-byte record is absent.
  EXPECT_FALSE(records.mac);
}

// The ID-block checker accepts a sound block and names each kind of damage.
TEST(IdBlock, CheckerFindsEachKindOfDamage) {
  struct Case {
    const char* name;
    const char* profile;
    std::function<void(RockusbDevice&)> damage;
    const char* finding;  // nullptr: sound
  };
  // Rewrites block 0 (copy 0) with its first sector changed.
  const auto nandUnit = [](RockusbDevice& d, uint32_t, const std::function<void(uint8_t*)>& edit) {
    // The 32 units of 528 bytes (512 data plus 16 spare) are the first 32 sectors of block 0.
    // Programming only clears bits, as the strict NAND mode shows, so the block is erased before
    // the edited units are written back.
    std::vector<uint8_t> units(32 * 528);
    d.Nand().Read(0, 32, units);
    edit(units.data());
    d.Nand().Erase(0, 0, 1, false);
    d.Nand().Write(0, 32, units);
  };
  // In the NAND edits, offset 512 is the first spare byte of sector 0. So 512 + 5 flips a parity
  // bit, and 512 + 2 sets a marker byte to the erased value 0xFF. Erasing 4 sectors at 4160 wipes
  // one eMMC copy, which leaves 4 of the 5 copies the sound cases count.
  const Case cases[] = {
      {"sound NAND", "nand", nullptr, nullptr},
      {"sound eMMC", "emmc", nullptr, nullptr},
      {"loader byte changed in one eMMC copy", "emmc",
       [](RockusbDevice& d) {
         uint8_t b = 0;
         // This byte lies 10 sectors past sector 1088. Flipping bit 0x40 and writing it back is
         // reported as a loader CRC mismatch.
         d.Storage().Read((1088 + 10) * 512, std::span(&b, 1));
         b ^= 0x40;
         d.Storage().Write((1088 + 10) * 512, std::span(&b, 1));
       },
       "loader CRC"},
      {"eMMC copy missing", "emmc", [](RockusbDevice& d) { d.Storage().Erase(4160 * 512, 4 * 512); }, "found 4"},
      {"NAND spare parity broken", "nand",
       [&](RockusbDevice& d) { nandUnit(d, 0, [](uint8_t* u) { u[512 + 5] ^= 1; }); }, "parity"},
      {"NAND spare marker missing", "nand",
       [&](RockusbDevice& d) { nandUnit(d, 0, [](uint8_t* u) { u[512 + 2] = 0xFF; }); }, "spare bytes 0-2"},
      {"wrong position in sector 1", "nand",
       [](RockusbDevice& d) {
         // Rewrite copy 2 one block later: sector 1 still lists the old block.
         for (uint32_t s = 0; s < 32; ++s) {
           // The 32 sectors at block 2 (256 sectors per block) are copied unit by unit to block 5,
           // and then block 2 is erased. The copy is still found, but its block no longer matches
           // the position that sector 1 records.
           std::vector<uint8_t> unit(528);
           d.Nand().Read(2 * 256 + s, 1, unit);
           d.Nand().Write(5 * 256 + s, 1, unit);
         }
         d.Nand().Erase(0, 2, 1, false);
       },
       "sector 1 lists copy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto device = Device(c.profile);
    auto fx = Fixture();
    fx.rc4 = false;
    ASSERT_TRUE(device->WriteFactoryIdBlock(fx));
    if (c.damage) c.damage(*device);
    const auto report = check::CheckIdBlock(*device);
    if (!c.finding) {
      EXPECT_TRUE(report.Ok()) << report.Text();
      // A sound block is found in all five copies.
      EXPECT_EQ(report.copies.size(), 5u);
    } else {
      EXPECT_NE(report.Text().find(c.finding), std::string::npos) << report.Text();
    }
  }
}

// The copies hold the loader file's code; a different loader is caught.
TEST(IdBlock, CheckerComparesTheCodeWithTheLoaderFile) {
  // The loader file gets the same FlashData and FlashBoot bytes the device is given, so the
  // checker can compare each copy's code with the file's entries.
  LoaderSpec spec;
  spec.rc4 = true;
  spec.entries471.push_back({"ddr", {std::vector<uint8_t>(100, 1), ""}});
  spec.loaderEntries.push_back({"FlashData", {std::vector<uint8_t>(1500, 7), ""}});
  spec.loaderEntries.push_back({"FlashBoot", {std::vector<uint8_t>(5000, 9), ""}});
  std::vector<uint8_t> loader;
  ASSERT_TRUE(BuildLoader(spec, loader));
  // Block 0 of chip 0 is bad, so the first copy lands in block 1, which the position check below
  // asserts.
  auto device = Device("nand", [](RockusbProfile& p) { p.badBlocks = {{0, 0}}; });
  IdBlockFixture fx;
  fx.flashData.assign(1500, 7);
  fx.flashBoot.assign(5000, 9);
  fx.rc4 = true;
  ASSERT_TRUE(device->WriteFactoryIdBlock(fx));
  check::IdBlockExpect expect;
  expect.loaderFile = loader;
  // The report is Ok only if the freshly written block holds upgrade counter 1.
  expect.upgradeCounter = 1;
  auto report = check::CheckIdBlock(*device, expect);
  EXPECT_TRUE(report.Ok()) << report.Text();
  ASSERT_FALSE(report.copies.empty());
  EXPECT_EQ(report.copies[0].position, 1u);  // block 0 is bad
  // Only the expected file changes, by one bit in byte 4000 of FlashBoot, so the rebuilt loader no
  // longer matches what the device holds.
  spec.loaderEntries[1].data.bytes[4000] ^= 1;
  ASSERT_TRUE(BuildLoader(spec, expect.loaderFile));
  report = check::CheckIdBlock(*device, expect);
  EXPECT_NE(report.Text().find("FlashBoot differs"), std::string::npos) << report.Text();
}

TEST(IdBlock, RecordsAndBackupRecord) {
  // Each record is a length byte followed by its data: 15 bytes of '7' from byte 452, and 30 bytes
  // from byte 468. Those 30 bytes are 28 data bytes followed by their little-endian CRC-16/CCITT
  // in the last two.
  std::array<uint8_t, 512> s3{};
  s3[0] = 61;  // too long: no serial number
  s3[451] = 15;
  std::memset(s3.data() + 452, '7', 15);
  s3[467] = 30;
  for (int i = 0; i < 28; ++i) s3[468 + i] = static_cast<uint8_t>(i);
  le::Put16(s3.data() + 468 + 28, Crc16Ccitt(s3.data() + 468, 28));
  s3[498] = 5;  // wrong length: absent
  auto r = check::ParseRecords(s3);
  EXPECT_EQ(r.serial, "");
  ASSERT_TRUE(r.imei);
  EXPECT_EQ((*r.imei)[0], '7');
  ASSERT_TRUE(r.uid);
  EXPECT_TRUE(r.uidCrcOk);
  EXPECT_FALSE(r.btAddress);

  auto device = Device("emmc");
  // The backup takes two sectors at sector 60. The first holds the tag "CRC" with its terminating
  // zero and, at byte 4, the CRC-16/XMODEM of the record. The second sector holds the record
  // itself.
  std::vector<uint8_t> backup(1024, 0);
  std::memcpy(backup.data(), "CRC", 4);
  std::memcpy(backup.data() + 512, s3.data(), 512);
  le::Put16(backup.data() + 4, Crc16Xmodem(s3.data(), 512));
  device->Storage().Write(60 * 512, backup);
  std::array<uint8_t, 512> saved{};
  EXPECT_TRUE(check::CheckBackupRecord(*device, &saved).Ok());
  EXPECT_EQ(saved, s3);
  // Byte 600 lies inside the stored record (bytes 512 to 1023), so the record no longer matches
  // its CRC.
  backup[600] ^= 1;
  device->Storage().Write(60 * 512, backup);
  EXPECT_FALSE(check::CheckBackupRecord(*device).Ok());
  EXPECT_FALSE(check::CheckBackupRecord(*Device("nand")).Ok());  // none
}

TEST(PartitionCheckers, ParameterCopies) {
  auto device = Device("emmc");
  const auto item = EncodeParameterFile("CMDLINE: mtdparts=rk29xxnand:0x2000@0x4000(boot)\n");
  std::vector<uint8_t> padded(item);
  // Padding rounds up to whole sectors, so a 300-byte item becomes 512 bytes. The eight copies are
  // written 0x800 sectors apart, starting at sector 0.
  padded.resize((item.size() + 511) / 512 * 512);
  for (int k = 0; k < 8; ++k) device->Storage().Write(uint64_t(0x800 * k) * 512, padded);
  EXPECT_TRUE(check::CheckParameterCopies(device->Storage(), 0, 0x800, item).Ok());
  uint8_t b = 'X';
  // Byte 20 of copy 5 is overwritten, so only that copy differs from the item.
  device->Storage().Write(uint64_t(0x800 * 5) * 512 + 20, std::span(&b, 1));
  const auto broken = check::CheckParameterCopies(device->Storage(), 0, 0x800, item);
  EXPECT_NE(broken.Text().find("copy 5"), std::string::npos) << broken.Text();
  EXPECT_FALSE(check::CheckParameterCopies(device->Storage(), 0, 0x400).Ok());  // wrong stride: no tags
}

TEST(PartitionCheckers, Gpt) {
  auto device = Device("emmc");
  const uint64_t n = device->Profile().CapacitySectors();
  PartitionList list;
  ASSERT_TRUE(parse_parameter("CMDLINE: mtdparts=rk29xxnand:0x2000@0x4000(boot),-@0x6000(userdata:grow)\n", list));
  std::vector<uint8_t> gpt(GptLayout::kBufferSize);
  ASSERT_TRUE(BuildGpt(gpt.data(), list, UuidList{}, n));
  FinishBackupGpt(gpt.data());
  auto& disk = device->Storage();
  // The primary GPT fills sectors 0 to 33: protective MBR, header and entry array. The backup's 33
  // sectors, entry array then header, are written so that the backup header is the last sector, n
  // - 1.
  disk.Write(0, std::span(gpt.data(), 34 * 512));
  disk.Write((n - 33) * 512, std::span(gpt.data() + 34 * 512, 33 * 512));
  std::vector<std::string> names;
  const auto good = check::CheckGpt(disk, n, &names);
  EXPECT_TRUE(good.Ok()) << good.Text();
  EXPECT_EQ(names, (std::vector<std::string>{"boot", "userdata"}));
  struct Damage {
    uint64_t byte;
    const char* finding;
  };
  // Each damage flips bit 0x10 of one byte and restores it after the check, so every check sees
  // exactly one fault. The bytes are byte 40 of the primary header in sector 1, byte 3 of the
  // entry array in sector 2, byte 16 of the backup header in the last sector, and byte 510, part
  // of the MBR signature.
  for (const Damage& d : {Damage{512 + 40, "primary header CRC"}, Damage{2 * 512 + 3, "primary entry array CRC"},
                          Damage{(n - 1) * 512 + 16, "backup header CRC"}, Damage{510, "protective MBR"}}) {
    uint8_t v = 0;
    disk.Read(d.byte, std::span(&v, 1));
    const uint8_t bad = v ^ 0x10;
    disk.Write(d.byte, std::span(&bad, 1));
    EXPECT_NE(check::CheckGpt(disk, n).Text().find(d.finding), std::string::npos) << d.finding;
    disk.Write(d.byte, std::span(&v, 1));
  }
  EXPECT_FALSE(check::CheckGpt(disk, n - 8).Ok());  // the backup is not where the disk ends
}

}  // namespace
}  // namespace tessel::emu
