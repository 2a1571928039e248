/*
 * Tests an emulated device that powers on in its boot-ROM state. SendEntry frames each loader
 * entry and sends it as vendor control writes. The tests then check the device's record of
 * received entries, its state and whether it re-enumerates. Rom supplies a bus with the device
 * plugged at 1-1 and an open handle. Loader packs the same entries into a loader file, so
 * check::CheckLoaderEntries can compare that file with what the device recorded. The cases cover
 * an accepted download, refusals that leave the device in the ROM, and checker mismatches.
 */
#include <gtest/gtest.h>

#include "checkers/device_checkers.h"
#include "emu_test_host.h"
#include "image/checksums.h"
#include "image/package_builder.h"

namespace tessel::emu {
namespace {

using namespace emutest;
using platform::UsbLocation;
using platform::UsbStatus;

// Bus 1, port 1 of the root hub (layer 1-1); every test plugs its single device here.
const UsbLocation kPort{1, {1}};

// Byte i is i*17+seed truncated to 8 bits, so seed 1 gives 1, 18, 35, ... Different seeds give
// different payloads, which lets the checker notice swapped entries.
std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 17 + seed);
  return v;
}

// The host's framing, written here from the wire rules: data, a pad byte when
// the size is 4095 mod 4096, the CRC high byte first, pieces of 4096, a one-byte
// end marker after a frame of whole pieces.
UsbStatus SendEntry(platform::UsbDeviceHandle& h, uint16_t request, std::vector<uint8_t> data, bool corruptCrc = false,
                    size_t piece = 4096) {
  // The pad goes in before the CRC is computed, so the CRC covers it. A 4095-byte entry becomes
  // 4096, then 4098 with the CRC, and is sent as pieces of 4096 and 2.
  if (data.size() % 4096 == 4095) data.push_back(0);
  uint16_t crc = Crc16Ccitt(data.data(), data.size());
  if (corruptCrc) crc ^= 1;
  data.push_back(static_cast<uint8_t>(crc >> 8));
  data.push_back(static_cast<uint8_t>(crc));
  // The piece size defaults to 4096; a larger piece is passed only to provoke the device's
  // refusal.
  for (size_t at = 0; at < data.size(); at += piece) {
    const size_t n = std::min<size_t>(piece, data.size() - at);
    // The entry's request code (0x471 or 0x472) travels in the index field, with request 0x0C and
    // a 1000 ms timeout.
    const UsbStatus st = h.ControlOut(0x40, 0x0C, 0, request, std::span(data.data() + at, n), 1000);
    if (st != UsbStatus::kOk) return st;
  }
  // The test is on the framed total, not the piece size. For example, 4094 data bytes plus the CRC
  // make exactly 4096, so a lone zero byte follows; 4098 does not get one.
  if (data.size() % 4096 == 0) return h.ControlOut(0x40, 0x0C, 0, request, std::vector<uint8_t>(1, 0), 1000);
  return UsbStatus::kOk;
}

// Members are destroyed in reverse order, so the handle closes before the device and the bus go
// away. The tweak runs on the profile before the device is built, so it shapes power-on behaviour.
struct Rom {
  std::unique_ptr<EmulatedBus> bus = MakeBus();
  std::shared_ptr<RockusbDevice> device;
  std::unique_ptr<platform::UsbDeviceHandle> h;
  explicit Rom(std::function<void(RockusbProfile&)> tweak = nullptr) {
    RockusbProfile p;
    RockusbProfile::Builtin("emmc", p);
    p.powerOnState = RockusbState::kRom;
    if (tweak) tweak(p);
    device = std::make_shared<RockusbDevice>(p);
    EXPECT_TRUE(PlugReady(*bus, kPort, device));
    // Lets every scheduled bus event run before the handle is opened.
    bus->WaitQuiet(testing::kHangGuardMs);
    EXPECT_EQ(bus->Open(kPort, -1, h), UsbStatus::kOk);
  }
};

// Entries become "ddrN" and "usbplugN" in the given order, next to two fixed FlashData and
// FlashBoot entries. Order and count therefore matter to the comparison.
std::vector<uint8_t> Loader(std::vector<std::vector<uint8_t>> e471, std::vector<std::vector<uint8_t>> e472) {
  LoaderSpec spec;
  for (size_t i = 0; i < e471.size(); ++i) spec.entries471.push_back({"ddr" + std::to_string(i), {e471[i], ""}});
  for (size_t i = 0; i < e472.size(); ++i) spec.entries472.push_back({"usbplug" + std::to_string(i), {e472[i], ""}});
  spec.loaderEntries.push_back({"FlashData", {Bytes(100, 1), ""}});
  spec.loaderEntries.push_back({"FlashBoot", {Bytes(100, 2), ""}});
  std::vector<uint8_t> out;
  EXPECT_TRUE(BuildLoader(spec, out));
  return out;
}

// Entries of the sizes where the framing changes, then the 0x472 code: the ROM
// takes every frame, leaves, and comes back as the RAM loader (bcdUSB bit 0 clear).
TEST(BootRom, AcceptedDownloadStartsTheRamLoader) {
  // Sizes 4094, 4095, 4096 and 10 hit the end marker, the pad, the plain two-piece frame and the
  // single short piece.
  Rom rom;
  const std::vector<std::vector<uint8_t>> e471 = {Bytes(4094, 1), Bytes(4095, 2), Bytes(4096, 3), Bytes(10, 4)};
  const std::vector<std::vector<uint8_t>> e472 = {Bytes(9000, 5)};
  for (const auto& e : e471) ASSERT_EQ(SendEntry(*rom.h, 0x471, e), UsbStatus::kOk);
  EXPECT_EQ(rom.device->State(), RockusbState::kRom);  // 0x471 code alone starts nothing
  ASSERT_EQ(SendEntry(*rom.h, 0x472, e472[0]), UsbStatus::kOk);
  // The device leaves and returns, so the test waits for re-enumeration before reading its state.
  ASSERT_TRUE(WaitBack(*rom.bus, kPort));
  EXPECT_EQ(rom.device->State(), RockusbState::kRamLoader);
  platform::UsbPortInfo info;
  ASSERT_EQ(rom.bus->QueryPort(UsbLocation{1, {}}, 1, info), UsbStatus::kOk);
  EXPECT_EQ(info.device.bcdUsb, 0x0200);
  EXPECT_EQ(info.device.pid, 0x320A);

  // Four 0x471 entries plus one 0x472 entry.
  const auto entries = rom.device->ReceivedEntries();
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].pieces, (std::vector<size_t>{4096, 1}));     // 4094 + CRC, end marker
  EXPECT_EQ(entries[1].pieces, (std::vector<size_t>{4096, 2}));     // 4095 + pad + CRC
  // 4096 bytes plus the CRC make 4098: one full piece and a 2-byte tail, with no pad and no
  // marker.
  EXPECT_EQ(entries[2].pieces, (std::vector<size_t>{4096, 2}));
  EXPECT_EQ(entries[1].payload.size(), 4096u);                      // the pad byte stays in
  EXPECT_TRUE(check::CheckLoaderEntries(*rom.device, Loader(e471, e472)).Ok());
}

// Each case uses a fresh Rom. It may tweak the profile or arm a fault, then sends 5000-byte
// entries. The last send must stall and the device must stay in kRom. The refusal text is checked
// only when the case gives one, so "refusing ROM" checks just the stall and the state.
TEST(BootRom, RefusedDownloadsStayInTheRom) {
  struct Case {
    const char* name;
    std::function<void(RockusbProfile&)> tweak;
    std::function<void(Rom&)> arm;
    std::vector<std::pair<uint16_t, bool>> sends;  // request, corrupt CRC
    std::string refusal;
    size_t piece = 4096;
  };
  const Case cases[] = {
      {"bad CRC", nullptr, nullptr, {{0x471, true}}, "CRC mismatch"},
      {"0x472 before 0x471", nullptr, nullptr, {{0x472, false}}, "before any 0x471"},
      {"0x471 after 0x472", [](RockusbProfile& p) { p.rom.startAfter472Frames = 2; }, nullptr,
       {{0x471, false}, {0x472, false}, {0x471, false}}, "after the 0x472"},
      {"refusing ROM", nullptr, [](Rom& r) { r.device->Faults().Add(F(FaultKind::kRomRefuse, 0x471)); }, {{0x471, false}}, ""},
      {"ROM finds the CRC wrong", nullptr, [](Rom& r) { r.device->Faults().Add(F(FaultKind::kRomCrcReject, 0x471)); },
       {{0x471, false}}, "injected"},
      {"piece longer than 4096 bytes", nullptr, nullptr, {{0x471, false}}, "longer than 4096", 5002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rom rom(c.tweak);
    if (c.arm) c.arm(rom);
    UsbStatus last = UsbStatus::kOk;
    // Only the status of the last send is kept and checked.
    for (const auto& [request, corrupt] : c.sends) last = SendEntry(*rom.h, request, Bytes(5000, 9), corrupt, c.piece);
    EXPECT_EQ(last, UsbStatus::kStall);
    // Drains the bus events first, so a re-enumeration would already show in the state.
    rom.bus->WaitQuiet(testing::kHangGuardMs);
    EXPECT_EQ(rom.device->State(), RockusbState::kRom);
    const auto entries = rom.device->ReceivedEntries();
    if (!c.refusal.empty()) {
      ASSERT_FALSE(entries.empty());
      EXPECT_FALSE(entries.back().accepted);
      EXPECT_NE(entries.back().refusal.find(c.refusal), std::string::npos) << entries.back().refusal;
    }
  }
}

// The checker compares what arrived with the loader file and fails on a
// different, missing or wrongly framed entry.
TEST(BootRom, LoaderCheckerFindsDifferences) {
  // A kNoReattach fault is added for 0x472, and no WaitBack follows the sends.
  Rom rom;
  rom.device->Faults().Add(F(FaultKind::kNoReattach, 0x472));
  // 3000 bytes frame into one piece; 6000 bytes frame into 4096 plus 1906.
  const auto a = Bytes(3000, 1), b = Bytes(6000, 2);
  ASSERT_EQ(SendEntry(*rom.h, 0x471, a), UsbStatus::kOk);
  ASSERT_EQ(SendEntry(*rom.h, 0x472, b), UsbStatus::kOk);
  EXPECT_TRUE(check::CheckLoaderEntries(*rom.device, Loader({a}, {b})).Ok());
  // Flipping one bit at offset 100 must be reported as a payload difference.
  auto other = a;
  other[100] ^= 1;
  const auto differs = check::CheckLoaderEntries(*rom.device, Loader({other}, {b}));
  ASSERT_FALSE(differs.Ok());
  EXPECT_NE(differs.Text().find("payload differs"), std::string::npos) << differs.Text();
  // An extra 0x471 entry and swapped entries must both fail.
  EXPECT_FALSE(check::CheckLoaderEntries(*rom.device, Loader({a, a}, {b})).Ok());
  EXPECT_FALSE(check::CheckLoaderEntries(*rom.device, Loader({b}, {a})).Ok());
}

}  // namespace
}  // namespace tessel::emu
