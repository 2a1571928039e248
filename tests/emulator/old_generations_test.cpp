// The older generations' device side: raw sectors of a nano loader in page
// units, the system-disk erase, the nano ID block as the device and the
// checkers read it, and the scene keys that make such devices.
#include <gtest/gtest.h>

#include <cstring>

#include "checkers/device_checkers.h"
#include "emu_test_host.h"
#include "emulator/scene.h"
#include "image/le_bytes.h"

namespace tessel::emu {
namespace {

using namespace emutest;
using platform::UsbLocation;
using platform::UsbStatus;

const UsbLocation kPort{1, {1}};

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 31 + i / 512);
  return out;
}

struct Loader {
  explicit Loader(RockusbProfile p) : bus(MakeBus()), device(std::make_shared<RockusbDevice>(p)) {
    EXPECT_TRUE(PlugReady(*bus, kPort, device));
    EXPECT_EQ(bus->Open(kPort, platform::UsbHost::kFirstBulkInterface, h), UsbStatus::kOk);
  }
  static RockusbProfile Profile(const char* name, BootPolicy boot = BootPolicy::kIdBlock) {
    RockusbProfile p;
    EXPECT_TRUE(RockusbProfile::Builtin(name, p));
    p.powerOnState = RockusbState::kLoader;
    p.boot = boot;
    return p;
  }
  std::unique_ptr<EmulatedBus> bus;
  std::shared_ptr<RockusbDevice> device;
  std::unique_ptr<platform::UsbDeviceHandle> h;
};

// Per group of four sectors the data bytes come first, then the spare bytes;
// a last, shorter group likewise. The flash keeps 528-byte sectors.
TEST(OldGenerations, NanoRawSectorsTravelAsPageUnits) {
  Loader l(Loader::Profile("nano"));
  const auto data = Bytes(6 * 512, 1), spare = Bytes(6 * 16, 2);
  std::vector<uint8_t> pages;
  for (auto [first, n] : {std::pair<size_t, size_t>{0, 4}, {4, 2}}) {
    pages.insert(pages.end(), data.begin() + first * 512, data.begin() + (first + n) * 512);
    pages.insert(pages.end(), spare.begin() + first * 16, spare.begin() + (first + n) * 16);
  }
  const auto w = Exchange(*l.h, {0x05, 0, 256, 6, 6 * 528}, pages);
  ASSERT_TRUE(w.cswValid && w.csw.status == 0);

  std::vector<uint8_t> units(6 * 528);
  ASSERT_EQ(l.device->Nand().Read(256, 6, units), NandFlash::Result::kOk);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(std::memcmp(&units[i * 528], &data[i * 512], 512), 0) << i;
    EXPECT_EQ(std::memcmp(&units[i * 528 + 512], &spare[i * 16], 16), 0) << i;
  }
  const auto r = Exchange(*l.h, {0x04, 0, 256, 6, 6 * 528}, {}, 6 * 528);
  ASSERT_TRUE(r.cswValid && r.csw.status == 0);
  EXPECT_EQ(r.in, pages);
}

// 0x16 empties the logical disk from LBA 0 for the system-disk size of the ID
// block in flash (sector 1 offset 2), and nothing without an ID block.
TEST(OldGenerations, SystemDiskEraseFollowsTheIdBlock) {
  for (const bool withIdBlock : {true, false}) {
    SCOPED_TRACE(withIdBlock ? "ID block of a 2 MB system disk" : "no ID block");
    Loader l(Loader::Profile("rk28"));
    const auto content = Bytes(3 << 20, 9);
    ASSERT_TRUE(l.device->Storage().Write(0, content));
    if (withIdBlock) {
      IdBlockFixture fx;
      fx.flashData = Bytes(2048, 3);
      fx.flashBoot = Bytes(4096, 4);
      fx.firstDiskMb = 2;
      ASSERT_TRUE(l.device->WriteFactoryIdBlock(fx));
    }
    const auto r = Exchange(*l.h, {0x16});
    ASSERT_TRUE(r.cswValid);
    EXPECT_EQ(r.csw.status, 0);
    std::vector<uint8_t> disk(3 << 20);
    ASSERT_TRUE(l.device->Storage().Read(0, disk));
    const size_t erased = withIdBlock ? 2 << 20 : 0;
    EXPECT_TRUE(std::all_of(disk.begin(), disk.begin() + erased, [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::equal(disk.begin() + erased, disk.end(), content.begin() + erased));
  }
}

// The checkers and the boot code read a nano ID block on their own: each
// damage is named, a strict loader no longer boots, and an ID block tagged
// for the current generation is no boot code for a nano loader.
TEST(OldGenerations, NanoIdBlockIsReadAndJudgedByItsOwnLayout) {
  IdBlockFixture fx;
  fx.nandBoot1 = Bytes(3000, 5);
  fx.nandBoot2 = Bytes(4608, 6);
  fx.rc4 = true;
  fx.upgradeCounter = 3;
  struct Damage {
    const char* name;
    uint32_t sector;
    size_t byte;      // 0-511 data, 512-527 spare
    uint8_t value;    // XOR mask, or the new value for a spare byte
    const char* problem;
  };
  const Damage damages[] = {
      {"NandBoot1", 5, 10, 0x40, "CRC of NandBoot1 sector 1 differs from sector 0 offset 82"},
      {"second NandBoot1 copy", 13, 10, 0x40, "the two NandBoot1 copies differ"},
      {"NandBoot2", 25, 10, 0x40, "CRC of NandBoot1 and NandBoot2 differs from sector 2 offset 498"},
      {"sector 3", 3, 100, 0x40, "CRC of sector 3 differs from sector 2 offset 510"},
      {"marker on sector 1", 1, 512 + 2, 0x69, "sector 1 spare byte 2 is 0x69, not 0xFF"},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    Loader l(Loader::Profile("nano", BootPolicy::kStrict));
    std::string error;
    ASSERT_TRUE(l.device->WriteFactoryIdBlock(fx, &error)) << error;
    const auto sound = check::CheckIdBlock(*l.device, check::IdBlockExpect::Of(3));
    ASSERT_TRUE(sound.Ok()) << sound.Text();
    const IdBlockHeader& h = sound.copies.front().header;
    EXPECT_TRUE(h.nano);
    EXPECT_EQ(h.nandBoot2Sectors, 9u);
    EXPECT_EQ(h.LengthSectors(), 32u);
    ASSERT_TRUE(l.device->Bootable());

    std::vector<uint8_t> unit(528);
    for (const auto& copy : sound.copies) {
      const uint32_t sector = copy.position * 256 + d.sector;
      ASSERT_EQ(l.device->Nand().Read(sector, 1, unit), NandFlash::Result::kOk);
      if (d.byte >= 512) unit[d.byte] = d.value;
      else unit[d.byte] ^= d.value;
      ASSERT_EQ(l.device->Nand().Write(sector, 1, unit), NandFlash::Result::kOk);
    }
    const auto damaged = check::CheckIdBlock(*l.device, check::IdBlockExpect::Of(3));
    EXPECT_NE(damaged.Text().find(d.problem), std::string::npos) << damaged.Text();
    EXPECT_FALSE(l.device->Bootable());
  }

  Loader l(Loader::Profile("nano"));
  RockusbProfile current = Loader::Profile("rk28");
  IdBlockFixture rk28;
  rk28.flashData = Bytes(2048, 7);
  rk28.flashBoot = Bytes(2048, 8);
  ASSERT_TRUE(WriteIdBlockFixture(current, l.device->Nand(), l.device->Storage(), rk28));
  EXPECT_EQ(FindNandIdBlocks(l.device->Nand(), current.idbKey, Generation::kCurrent).size(), 5u);
  EXPECT_FALSE(l.device->Bootable());
}

TEST(OldGenerations, SceneKeysMakeOlderDevices) {
  std::string error;
  auto bus = LoadSceneText(R"({"timeScale": 0, "controllers": [{"ports": 4}], "devices": [
      {"layer": "1-1", "profile": "nano", "state": "flash", "idBlock": {"upgradeCounter": 7, "firstDiskMb": 9}},
      {"layer": "1-2", "profile": "rk28", "generation": "nano", "state": "loader"}]})",
                           error);
  ASSERT_TRUE(bus) << error;
  auto nano = bus->DeviceAs<RockusbDevice>(kPort);
  ASSERT_TRUE(nano);
  ASSERT_TRUE(bus->WaitConfigured(kPort, testing::kHangGuardMs));
  EXPECT_EQ(nano->State(), RockusbState::kLoader);  // booted from the scene's ID block
  const RockusbProfile& p = nano->Profile();
  EXPECT_EQ(p.generation, Generation::kNano);
  EXPECT_TRUE(p.rom.nanoFraming);
  EXPECT_FALSE(p.capabilitySupported);
  EXPECT_EQ(p.vid, 0x071B);
  EXPECT_EQ(p.pid, 0x3226);
  const auto idb = check::CheckIdBlock(*nano, check::IdBlockExpect::Of(7));
  ASSERT_TRUE(idb.Ok()) << idb.Text();
  EXPECT_EQ(le::Get16(idb.copies.front().header.sector[1].data() + 2), 9);
  EXPECT_EQ(bus->DeviceAs<RockusbDevice>(UsbLocation{1, {2}})->Profile().generation, Generation::kNano);

  EXPECT_FALSE(LoadSceneText(
      R"({"controllers": [{"ports": 4}], "devices": [{"layer": "1-1", "profile": "rk28", "generation": "old"}]})", error));
  EXPECT_NE(error.find("generation"), std::string::npos) << error;
}

}  // namespace
}  // namespace tessel::emu
