/*
 * Drives DeviceScanner through a scripted USB host and a fake clock, so every scan is counted and
 * every pause is recorded instead of waited out. Each scanner is built with InitTables, then
 * AddDevice registering 2207:0005 as UVC, before any Search. Found then reads back what the latest
 * Search left through GetDevice. The tests cover classification by table and vendor rule, type
 * masks, hub chains and their cached port counts, USB 1.1 buses, and composite interfaces. They
 * also cover the WaitFor and GetOtherLayers loops, whose pacing shows in host.Scans() and
 * clock.sleeps.
 */
#include "discovery/device_scanner.h"

#include <gtest/gtest.h>

#include "fakes/fake_scan_clock.h"
#include "fakes/scripted_usb_host.h"

namespace tessel {
namespace {

using fakes::FakeScanClock;
using fakes::ScriptedUsbHost;
using platform::UsbLocation;

struct ScannerFixture : ::testing::Test {
  ScannerFixture() { host.AddController(1, "USB#ROOT_HUB20#4&1", 4); }

  // Each call builds a new scanner on the shared host and clock and replaces the previous one,
  // which is the one Found reads from then on.
  DeviceScanner& Scanner(bool includeUsb11 = true, int mscWait = 5, int rockusbWait = 5) {
    scanner = std::make_unique<DeviceScanner>(host, mscWait, rockusbWait, includeUsb11, &clock);
    scanner->InitTables();
    scanner->AddDevice(UVC, 0x2207, 0x0005);
    return *scanner;
  }
  // Collects descriptors from index 0 until GetDevice fails, which gives the results of the most
  // recent Search in order.
  std::vector<DeviceDescriptor> Found() {
    std::vector<DeviceDescriptor> out;
    DeviceDescriptor d;
    for (int i = 0; scanner->GetDevice(i, d); ++i) out.push_back(d);
    return out;
  }

  ScriptedUsbHost host;
  FakeScanClock clock;
  std::unique_ptr<DeviceScanner> scanner;
};

// One classification case. A usbType of 0 means Search must find nothing, and the remaining fields
// are then not checked.
struct ClassCase {
  uint16_t vid, pid, bcdUsb;
  uint8_t serialIndex;
  uint32_t usbType;     // 0: not reported
  uint32_t deviceType;
  uint16_t driveLetter;
};

TEST_F(ScannerFixture, ClassifiesByTablesAndVendorRule) {
  // Bit 0 of bcdUSB picks the mode of a table device: 0x0200 gives Maskrom and 0x0201 gives
  // Loader, with the same PID and family 0x80 in both.
  const ClassCase cases[] = {
      {0x2207, 0x320A, 0x0200, 3, Maskrom, 0x80, 3},   // table, bcdUSB bit 0 clear
      {0x2207, 0x320A, 0x0201, 3, Loader, 0x80, 3},    // bit 0 set
      {0x071B, 0x3228, 0x0201, 0, Loader, 0x20, 0},    // other vendor of the table
      {0x2207, 0x350A, 0x0201, 0, Loader, 0x350A, 0},  // vendor rule: PID is the family
      {0x2207, 0x00FF, 0x0201, 0, 0, 0, 0},            // high byte 0: not Rockusb
      {0x071B, 0x350A, 0x0201, 0, 0, 0, 0},            // the rule is for one vendor only
      {0x2207, 0x0010, 0x0200, 5, Msc, 0, 0},          // Msc: drive letter cleared
      {0x2207, 0x0001, 0x0200, 5, Wpd, 0, 5},
      {0x2207, 0x0011, 0x0200, 5, Adb, 0, 5},
      {0x2207, 0x0016, 0x0200, 5, UVC, 0, 5},
      {0x2207, 0x0005, 0x0200, 5, UVC, 0, 5},          // added by AddDevice
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.vid << ":" << c.pid);
    // A fresh host and scanner per case, so a device plugged for one row never shows up in the
    // next.
    ScriptedUsbHost fresh;
    fresh.AddController(1, "USB#ROOT_HUB20#1", 2);
    auto info = ScriptedUsbHost::RockusbInfo(c.vid, c.pid, c.bcdUsb);
    info.iSerialNumber = c.serialIndex;
    fresh.Plug({1, {2}}, info);
    DeviceScanner s(fresh, 5, 5, true, &clock);
    s.InitTables();
    s.AddDevice(UVC, 0x2207, 0x0005);
    const int n = s.Search(63);
    ASSERT_EQ(n, c.usbType ? 1 : 0);
    if (!n) continue;
    DeviceDescriptor d;
    ASSERT_TRUE(s.GetDevice(0, d));
    EXPECT_EQ(d.usbType, c.usbType);
    EXPECT_EQ(d.deviceType, c.deviceType);
    EXPECT_EQ(d.driveLetter, c.driveLetter);
    EXPECT_EQ(d.layer, "1-2");
    // The expected path is built from the location and the interface class of the expected type,
    // so each type is checked against its own class.
    EXPECT_EQ(d.path, platform::MakeInterfacePath({1, {2}}, InterfaceClassOf(c.usbType)));
    EXPECT_EQ(d.fastHost, 1u);
    EXPECT_FALSE(s.GetDevice(1, d));
  }
}

TEST_F(ScannerFixture, MasksKeepOnlyTheirTypes) {
  host.Plug({1, {1}}, ScriptedUsbHost::RockusbInfo(0x2207, 0x320A, 0x0200));  // Maskrom
  host.Plug({1, {2}}, ScriptedUsbHost::RockusbInfo(0x2207, 0x320A, 0x0201));  // Loader
  host.Plug({1, {3}}, ScriptedUsbHost::DeviceInfo(0x2207, 0x0000));           // Msc
  host.Plug({1, {4}}, ScriptedUsbHost::DeviceInfo(0x2207, 0x0001));           // Wpd
  auto& s = Scanner();
  // Masks are bit sets over the types. Mask 7 returns the Maskrom, Loader and Msc devices on 1-1,
  // 1-2 and 1-3, while only a mask holding the Wpd bit returns 1-4.
  const std::pair<uint32_t, std::vector<std::string>> cases[] = {
      {0, {}},
      {Maskrom, {"1-1"}},
      {Loader, {"1-2"}},
      {7, {"1-1", "1-2", "1-3"}},
      {15, {"1-1", "1-2", "1-3"}},  // Wpd is outside the application's masks
      {Wpd, {"1-4"}},
  };
  for (const auto& [mask, layers] : cases) {
    SCOPED_TRACE(mask);
    EXPECT_EQ(s.Search(mask), static_cast<int>(layers.size()));
    std::vector<std::string> got;
    for (const auto& d : Found()) got.push_back(d.layer);
    EXPECT_EQ(got, layers);
  }
}

TEST_F(ScannerFixture, HubsChainTheirPortsIntoTheLayerAndKeepTheirPortCount) {
  host.AddHub({1, {2}}, 4);
  host.AddHub({1, {2, 4}}, 2);
  host.Plug({1, {2, 3}}, ScriptedUsbHost::RockusbInfo(0x2207, 0x350A, 0x0201));
  host.Plug({1, {2, 4, 1}}, ScriptedUsbHost::RockusbInfo(0x2207, 0x350A, 0x0200));
  auto& s = Scanner();
  // Mask 3 takes both the Loader on 1-2-3 (bcdUSB 0x0201) and the Maskrom on 1-2-4-1 (0x0200).
  // Found lists them in that layer order.
  ASSERT_EQ(s.Search(3), 2);
  const auto found = Found();
  EXPECT_EQ(found[0].layer, "1-2-3");
  EXPECT_EQ(found[0].path, "usb:1-2-3#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
  EXPECT_EQ(found[1].layer, "1-2-4-1");

  std::vector<HubEntry> hubs;
  s.GetHubs(hubs);
  ASSERT_EQ(hubs.size(), 2u);
  EXPECT_EQ(hubs[0].layer, "1-2");
  EXPECT_EQ(hubs[0].portCount, 4);
  EXPECT_EQ(hubs[1].layer, "1-2-4");
  EXPECT_EQ(hubs[1].portCount, 2);

  // A rescan reuses the counts of hubs that kept name and layer.
  s.Search(3);
  // One port-count call per hub after two searches: the second Search took the counts from the
  // first.
  EXPECT_EQ(host.Find({1, {2}})->hubCountCalls, 1);
  EXPECT_EQ(host.Find({1, {2, 4}})->hubCountCalls, 1);
  std::vector<HostControllerEntry> controllers;
  s.GetHostControllers(controllers);
  ASSERT_EQ(controllers.size(), 1u);
  EXPECT_EQ(controllers[0].number, "1");
  EXPECT_EQ(controllers[0].portCount, 4);
}

// The hub fails its first three port-count calls. The first Search spends three tries with a 1000
// ms pause after each, gives up on the hub and misses the device behind it. The second Search
// succeeds on the fourth call.
TEST_F(ScannerFixture, UnreadableHubCostsThreePausedAttemptsAndIsTriedAgainNextScan) {
  auto& hub = host.AddHub({1, {1}}, 2);
  hub.hubFailures = 3;
  host.Plug({1, {1, 2}}, ScriptedUsbHost::RockusbInfo(0x2207, 0x350A, 0x0201));
  auto& s = Scanner();
  EXPECT_EQ(s.Search(3), 0);
  EXPECT_EQ(clock.sleeps, (std::vector<unsigned>{1000, 1000, 1000}));
  EXPECT_EQ(s.Search(3), 1);
  EXPECT_EQ(hub.hubCountCalls, 4);
}

// This second controller is on bus 2. Its device is returned only when includeUsb11 is true, and
// then it carries fastHost 0.
TEST_F(ScannerFixture, Usb11BusesAreSkippedUnlessIncluded) {
  host.AddController(2, "USB#ROOT_HUB#4&2", 2);
  host.Plug({1, {1}}, ScriptedUsbHost::RockusbInfo(0x2207, 0x350A, 0x0201));
  host.Plug({2, {1}}, ScriptedUsbHost::RockusbInfo(0x2207, 0x350A, 0x0201));

  auto& without = Scanner(false);
  ASSERT_EQ(without.Search(3), 1);
  EXPECT_EQ(Found()[0].layer, "1-1");

  auto& with = Scanner(true);
  ASSERT_EQ(with.Search(3), 2);
  EXPECT_EQ(Found()[1].layer, "2-1");
  EXPECT_EQ(Found()[0].fastHost, 1u);
  EXPECT_EQ(Found()[1].fastHost, 0u);
  std::vector<HostControllerEntry> controllers;
  with.GetHostControllers(controllers);
  ASSERT_EQ(controllers.size(), 2u);
  EXPECT_EQ(controllers[1].fastHost, 0u);
  EXPECT_EQ(controllers[1].number, "2");
}

// A ":n" interface suffix appears in the path only for the composite Adb (interface 1) and Msc
// (interface 0) devices. A single-interface Msc device and a two-interface Rockusb device get the
// bare layer, and devInst comes out as 2, 1 and 0 for the first three.
TEST_F(ScannerFixture, CompositeDevicesAreReachedThroughTheirInterface) {
  host.Plug({1, {1}}, ScriptedUsbHost::DeviceInfo(0x2207, 0x0006, 2));  // Adb: second interface
  host.Plug({1, {2}}, ScriptedUsbHost::DeviceInfo(0x2207, 0x0000, 2));  // Msc: first interface
  host.Plug({1, {3}}, ScriptedUsbHost::DeviceInfo(0x2207, 0x0000, 1));  // not composite
  host.Plug({1, {4}}, ScriptedUsbHost::DeviceInfo(0x2207, 0x350A, 2));  // Rockusb: the device
  auto& s = Scanner();
  ASSERT_EQ(s.Search(15), 4);
  const auto f = Found();
  EXPECT_EQ(f[0].path, "usb:1-1:1#{f72fe0d4-cbcb-407d-8814-9ed673d0dd6b}");
  EXPECT_EQ(f[0].devInst, 2u);
  EXPECT_EQ(f[1].path, "usb:1-2:0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");
  EXPECT_EQ(f[1].devInst, 1u);
  EXPECT_EQ(f[2].path, "usb:1-3#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");
  EXPECT_EQ(f[2].devInst, 0u);
  EXPECT_EQ(f[3].path, "usb:1-4#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
}

// A device with activeConfiguration 0 is left out even under the widest mask, 63.
TEST_F(ScannerFixture, UnconfiguredDeviceIsNotReported) {
  auto info = ScriptedUsbHost::RockusbInfo(0x2207, 0x350A, 0x0201);
  info.activeConfiguration = 0;
  host.Plug({1, {1}}, info);
  EXPECT_EQ(Scanner().Search(63), 0);
}

TEST_F(ScannerFixture, SetLogRefusesNull) {
  EXPECT_FALSE(Scanner().SetLog(nullptr));
}

// ---- waits ------------------------------------------------------------------

TEST_F(ScannerFixture, WaitForDeviceNeedsEightConsecutiveSightings) {
  // A device counts as found only after eight scans in a row see it: 8 scans with a 50 ms pause
  // between each pair, so 7 pauses. The record then gains type, family 0x350A from the vendor
  // rule, and path.
  host.Plug({1, {3}}, ScriptedUsbHost::RockusbInfo(0x2207, 0x350A, 0x0201));
  auto& s = Scanner();
  DeviceDescriptor record;
  record.layer = "1-3";
  ASSERT_TRUE(s.WaitForDevice(record, Loader, 0x2207, 0x350A));
  EXPECT_EQ(host.Scans(), 8);
  EXPECT_EQ(clock.sleeps, std::vector<unsigned>(7, 50));
  EXPECT_EQ(record.usbType, static_cast<uint32_t>(Loader));
  EXPECT_EQ(record.deviceType, 0x350Au);
  EXPECT_EQ(record.path, "usb:1-3#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
}

// The device is seen on scans 0 to 4, missing on scan 5 and back from scan 6. The count of eight
// starts again at scan 6, which ends the wait after 6 + 8 = 14 scans.
TEST_F(ScannerFixture, WaitForDeviceRestartsTheCountAfterAMiss) {
  const auto info = ScriptedUsbHost::RockusbInfo(0x2207, 0x350A, 0x0201);
  host.Plug({1, {3}}, info);
  host.onScan = [&](int scan) {
    if (scan == 5) host.Unplug({1, {3}});
    if (scan == 6) host.Plug({1, {3}}, info);
  };
  auto& s = Scanner();
  DeviceDescriptor record;
  record.layer = "1-3";
  ASSERT_TRUE(s.WaitForDevice(record, Loader, 0, 0));
  EXPECT_EQ(host.Scans(), 6 + 8);
}

// The device drops off at scan 0 and returns at scan 10 as Maskrom (bcdUSB 0x0200) on the same
// port. That is 10 scans without it, then 8 sightings, 18 in all, and the record keeps its layer
// but takes the new type.
TEST_F(ScannerFixture, DeviceThatResetsIsFoundAgainOnItsLayerInItsNewMode) {
  host.Plug({1, {2}}, ScriptedUsbHost::RockusbInfo(0x2207, 0x350A, 0x0201));
  host.onScan = [&](int scan) {
    if (scan == 0) host.Unplug({1, {2}});
    if (scan == 10) host.Plug({1, {2}}, ScriptedUsbHost::RockusbInfo(0x2207, 0x350A, 0x0200));
  };
  auto& s = Scanner();
  DeviceDescriptor record;
  record.layer = "1-2";
  record.usbType = Loader;
  ASSERT_TRUE(s.WaitForDevice(record, Maskrom, 0x2207, 0x350A));
  EXPECT_EQ(record.usbType, static_cast<uint32_t>(Maskrom));
  EXPECT_EQ(record.layer, "1-2");
  EXPECT_EQ(host.Scans(), 18);
}

TEST_F(ScannerFixture, WaitForDeviceGivesUpAfterItsTimeoutInWholeSeconds) {
  host.Plug({1, {3}}, ScriptedUsbHost::RockusbInfo(0x2207, 0x350A, 0x0201));
  auto& s = Scanner(true, /*mscWait=*/9, /*rockusbWait=*/2);
  DeviceDescriptor record;
  record.layer = "1-3";
  // The PID never matches, so the wait runs to its Loader timeout of 2 s. With whole seconds, that
  // is only after 3 s on the fake clock.
  EXPECT_FALSE(s.WaitForDevice(record, Loader, 0x2207, 0x1234));  // wrong PID
  // Whole seconds: 2.95 s still counts as 2, so the wait ends once 3 s passed.
  EXPECT_GE(clock.now, 3000);
  EXPECT_LT(clock.now, 3100);
  EXPECT_FALSE(s.WaitForDevice(record, Maskrom, 0, 0));  // wrong mode
}

TEST_F(ScannerFixture, WaitForNewDeviceFindsTheOneNewLayer) {
  host.Plug({1, {1}}, ScriptedUsbHost::RockusbInfo(0x2207, 0x350A, 0x0201));
  host.onScan = [&](int scan) {
    if (scan == 3) host.Plug({1, {4}}, ScriptedUsbHost::RockusbInfo(0x2207, 0x350A, 0x0200));
  };
  // Every reading of the clock moves it forward 10 ms.
  clock.stepPerReading = 10;  // the time a scan takes; no pause between these scans
  auto& s = Scanner();
  DeviceDescriptor record;
  // 1-1 is already known, so only the device that appears on 1-4 at scan 3 qualifies. Its layer
  // and type are written into the record.
  ASSERT_TRUE(s.WaitForNewDevice({"1-1"}, record, Maskrom, 0, 0));
  EXPECT_EQ(record.layer, "1-4");
  EXPECT_EQ(record.usbType, static_cast<uint32_t>(Maskrom));
  EXPECT_EQ(host.Scans(), 3 + 10 + 8);
}

// Two devices are new against an empty list, so neither is chosen. The wait fails within its 1 s
// and leaves the record's layer empty.
TEST_F(ScannerFixture, WaitForNewDeviceIgnoresTwoNewcomers) {
  host.Plug({1, {2}}, ScriptedUsbHost::RockusbInfo(0x2207, 0x350A, 0x0201));
  host.Plug({1, {3}}, ScriptedUsbHost::RockusbInfo(0x2207, 0x350A, 0x0201));
  clock.stepPerReading = 100;
  auto& s = Scanner(true, 1, 1);
  DeviceDescriptor record;
  EXPECT_FALSE(s.WaitForNewDevice({}, record, Loader, 0, 0));
  EXPECT_TRUE(record.layer.empty());
}

// Returns true only when the given layer is among the devices found. Either way it lists the other
// layers, and Adb on 1-3 is never among them.
TEST_F(ScannerFixture, GetOtherLayersReportsTheOthersAndWhetherOwnIsPresent) {
  host.Plug({1, {1}}, ScriptedUsbHost::RockusbInfo(0x2207, 0x350A, 0x0201));
  host.Plug({1, {2}}, ScriptedUsbHost::DeviceInfo(0x2207, 0x0000));
  host.Plug({1, {3}}, ScriptedUsbHost::DeviceInfo(0x2207, 0x0006));  // Adb: outside mask 7
  auto& s = Scanner();
  std::vector<std::string> others;
  EXPECT_TRUE(s.GetOtherLayers(others, "1-1"));
  EXPECT_EQ(others, std::vector<std::string>{"1-2"});
  EXPECT_FALSE(s.GetOtherLayers(others, "1-4"));
  EXPECT_EQ(others, (std::vector<std::string>{"1-1", "1-2"}));
}

// Device 1-2 appears and vanishes on alternate scans, so the bus never settles. The call gives up
// only after at least 4000 ms of fake time.
TEST_F(ScannerFixture, GetOtherLayersFailsWhileTheBusDoesNotSettle) {
  host.Plug({1, {1}}, ScriptedUsbHost::RockusbInfo(0x2207, 0x350A, 0x0201));
  host.onScan = [&](int scan) {
    if (scan % 2) host.Plug({1, {2}}, ScriptedUsbHost::RockusbInfo(0x2207, 0x350A, 0x0201));
    else host.Unplug({1, {2}});
  };
  auto& s = Scanner();
  std::vector<std::string> others;
  EXPECT_FALSE(s.GetOtherLayers(others, "1-1"));
  EXPECT_GE(clock.now, 4000);
}

}  // namespace
}  // namespace tessel
