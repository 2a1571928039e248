// The scanner on an emulated bus described by a scene: hubs on hubs, a USB 1.1
// bus, and arrivals and removals followed through the bus's notifications.
#include <gtest/gtest.h>

#include "discovery/device_scanner.h"
#include "discovery/device_watcher.h"
#include "emulator/rockusb_device.h"
#include "emulator/scene.h"
#include "testing/hang_guard.h"

namespace tessel {
namespace {

// Bus 1 is a high-speed root hub and bus 2 a full-speed one, so the device on 2-1 shows up only
// when a scanner includes USB 1.1 buses. Each layer is the bus number followed by every port on
// the way down, for example bus 1, hub port 2, hub port 4, port 1 giving "1-2-4-1".
constexpr char kScene[] = R"({
  "timeScale": 0.01,
  "controllers": [{"bus": 1, "speed": "high", "ports": 4},
                  {"bus": 2, "speed": "full", "ports": 2}],
  "hubs": [{"layer": "1-2", "ports": 4}, {"layer": "1-2-4", "ports": 2}],
  "devices": [{"layer": "1-2-3", "profile": "emmc"},
              {"layer": "1-2-4-1", "profile": "nand", "state": "rom", "pid": "0x320A"},
              {"layer": "2-1", "profile": "nor"}]
})";

// Waits until the bus is quiet so that a scan sees every device of the scene already settled. It
// uses EXPECT rather than ASSERT because gtest's ASSERT macros need a void function; callers
// ASSERT on the returned pointer instead.
std::unique_ptr<emu::EmulatedBus> Bus() {
  std::string error;
  auto bus = emu::LoadSceneText(kScene, error);
  EXPECT_TRUE(bus) << error;
  if (bus) {
    EXPECT_TRUE(bus->WaitQuiet(testing::kHangGuardMs));
  }
  return bus;
}

// Formats at most n devices, normally the count Search returned, as "layer type fastHost", and
// stops early once GetDevice has no entry at that index.
std::vector<std::string> Layers(DeviceScanner& s, int n) {
  std::vector<std::string> out;
  DeviceDescriptor d;
  for (int i = 0; i < n && s.GetDevice(i, d); ++i) {
    out.push_back(d.layer + " " + UsbDeviceTypeText(d.usbType) + " " + std::to_string(d.fastHost));
  }
  return out;
}

TEST(DeviceScannerEmulator, NamesDevicesBehindHubsByTheirPortChain) {
  auto bus = Bus();
  ASSERT_TRUE(bus);
  // With the fourth argument false, bus 2 is left out, so only the two bus 1 devices come back,
  // both with fastHost 1.
  DeviceScanner highSpeedOnly(*bus, 5, 5, false);
  highSpeedOnly.InitTables();
  EXPECT_EQ(Layers(highSpeedOnly, highSpeedOnly.Search(15)),
            (std::vector<std::string>{"1-2-3 Loader 1", "1-2-4-1 Maskrom 1"}));

  DeviceScanner all(*bus, 5, 5, true);
  all.InitTables();
  EXPECT_EQ(Layers(all, all.Search(15)),
            (std::vector<std::string>{"1-2-3 Loader 1", "1-2-4-1 Maskrom 1", "2-1 Loader 0"}));
  DeviceDescriptor d;
  ASSERT_TRUE(all.GetDevice(1, d));
  EXPECT_EQ(d.deviceType, 0x80u);  // RK32 of the table
  std::vector<HubEntry> hubs;
  all.GetHubs(hubs);
  ASSERT_EQ(hubs.size(), 2u);
  EXPECT_EQ(hubs[1].layer, "1-2-4");
  EXPECT_EQ(hubs[1].portCount, 2);
}

TEST(DeviceScannerEmulator, WatcherReportsArrivalsAndRemovals) {
  auto bus = Bus();
  ASSERT_TRUE(bus);
  DeviceScanner scanner(*bus, 5, 5, true);
  scanner.InitTables();
  DeviceWatcher watcher(*bus, scanner, 63);
  std::vector<DeviceDescriptor> arrived, removed;
  ASSERT_TRUE(watcher.Poll(arrived, removed));  // the first poll always scans
  EXPECT_EQ(arrived.size(), 3u);
  EXPECT_FALSE(watcher.Poll(arrived, removed));  // nothing announced since

  // Unplugging 1-2-3 must appear on the next poll as one removal and no arrival, because the
  // watcher learns of it from the bus's notification.
  auto device = bus->Unplug({1, {2, 3}});
  ASSERT_TRUE(device);
  ASSERT_TRUE(watcher.Poll(arrived, removed));
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].layer, "1-2-3");
  EXPECT_TRUE(arrived.empty());

  // Plugged back on root port 1 instead of its old port, the same device comes back under the new
  // layer 1-1. The configured and quiet waits let the arrival settle before polling, and the
  // present count returns to 3.
  ASSERT_EQ(bus->Plug({1, {1}}, device), platform::UsbStatus::kOk);
  ASSERT_TRUE(bus->WaitConfigured({1, {1}}, testing::kHangGuardMs));
  ASSERT_TRUE(bus->WaitQuiet(testing::kHangGuardMs));
  ASSERT_TRUE(watcher.Poll(arrived, removed));
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_EQ(arrived[0].layer, "1-1");
  EXPECT_EQ(watcher.Present().size(), 3u);
}

}  // namespace
}  // namespace tessel
