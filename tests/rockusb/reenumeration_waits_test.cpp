// The host's waits for a device that re-enumerates, against the ways a real
// device gets it wrong: it flaps, lingers before it leaves, is joined by a
// newcomer during a serialised reset, never gets configured, or sits behind a
// hub the host cannot open. The scanner runs on a clock of its own, so waits
// of seconds take none.
#include <gtest/gtest.h>

#include "discovery/device_scanner.h"
#include "emulator/rockusb_device.h"
#include "emulator/scene.h"
#include "fakes/fake_scan_clock.h"
#include "rockusb/rk_usb_comm.h"
#include "testing/hang_guard.h"

namespace tessel {
namespace {

// A loader on 1-1 (a USB 2.0 bus) or on 2-1 (a USB 1.1 bus), whose plain reset
// brings it back as a loader; its faults; delays that take no time.
struct Bench {
  explicit Bench(const std::string& layer, const std::string& faults, const std::string& hubs = "") {
    const std::string json = R"({"timeScale": 0, "controllers": [{"bus": 1, "ports": 4},
        {"bus": 2, "speed": "full", "ports": 4}], )" + hubs + R"("devices": [{"layer": ")" + layer +
                             R"(", "profile": "emmc", "boot": "reset-target", "resetTarget": "loader",
        "faults": )" + faults + "}]}";
    std::string error;
    bus = emu::LoadSceneText(json, error);
    if (!bus) {
      ADD_FAILURE() << error;
      return;
    }
    EXPECT_TRUE(bus->WaitQuiet(testing::kHangGuardMs));
    scanner = std::make_unique<DeviceScanner>(*bus, 2, 2, true, &clock);
    scanner->InitTables();
    RkCommSettings settings;
    settings.sleep = [](unsigned) {};
    comm = std::make_unique<CRKUsbComm>(*bus, nullptr, settings);
    record.layer = layer;
    const auto device = bus->DeviceAs<emu::RockusbDevice>(Where(layer));
    vid = device->Profile().vid;
    pid = device->Profile().pid;
    record.path = platform::MakeInterfacePath(Where(layer), kUsbDeviceInterfaceClass);
  }
  static platform::UsbLocation Where(const std::string& layer) {
    platform::UsbLocation at;
    platform::UsbLocation::FromLayer(layer, at);
    return at;
  }
  void Reset() { comm->RKU_ResetDevice(record.path, kResetPlain); }
  size_t Count(emu::TraceKind kind) { return bus->GetTrace().Count(kind); }

  fakes::FakeScanClock clock;
  std::unique_ptr<emu::EmulatedBus> bus;
  std::unique_ptr<DeviceScanner> scanner;
  std::unique_ptr<CRKUsbComm> comm;
  DeviceDescriptor record;
  uint16_t vid = 0, pid = 0;  // the device's, which the waits filter by
};

// Seen four times, gone for a moment, back: the eight sightings start again.
TEST(ReenumerationWaits, AFlappingDeviceIsFoundOnceItStaysPut) {
  Bench b("1-1", R"([{"kind": "flap", "opcode": "0xFF", "value": 4}])");
  b.Reset();
  ASSERT_TRUE(b.scanner->WaitForDevice(b.record, Loader, b.vid, b.pid));
  EXPECT_EQ(b.Count(emu::TraceKind::kDetach), 2u);  // the reset and the flap
  EXPECT_GE(b.clock.sleeps.size(), 4u + 8u - 1u);
  EXPECT_EQ(b.comm->RKU_TestDeviceReady(b.record.path), kRkSuccess);
}

// Told to restart in Maskrom mode, the loader lingers for three more scans
// before it leaves: the wait counts only what it asked for, from the return on.
TEST(ReenumerationWaits, ADeviceThatLingersBeforeItLeavesIsWaitedFor) {
  Bench b("1-1", R"([{"kind": "linger", "opcode": "0xFF", "value": 3}])");
  b.comm->RKU_ResetDevice(b.record.path, kResetToMaskrom);
  ASSERT_TRUE(b.scanner->WaitForDevice(b.record, Maskrom, b.vid, b.pid));
  EXPECT_EQ(b.Count(emu::TraceKind::kDetach), 1u);
  EXPECT_GE(b.clock.sleeps.size(), 3u + 8u - 1u);
  EXPECT_EQ(b.record.usbType, Maskrom);
}

TEST(ReenumerationWaits, ADeviceThatIsNeverConfiguredEndsTheWaitAtItsTimeout) {
  Bench b("1-1", R"([{"kind": "never-configured", "opcode": "0xFF"}])");
  b.Reset();
  EXPECT_FALSE(b.scanner->WaitForDevice(b.record, Loader, b.vid, b.pid));
  EXPECT_GT(b.clock.now, 2000);
  EXPECT_NE(b.bus->DeviceAt(Bench::Where("1-1")), nullptr);  // on its port, but not configured
  EXPECT_FALSE(b.bus->IsConfigured(Bench::Where("1-1")));
}

// The serialised reset (a USB 1.1 bus): the host looks for exactly one
// device that was not there before. A newcomer that leaves again delays it; one
// that stays makes it time out.
TEST(ReenumerationWaits, ANewcomerDuringASerialisedResetDelaysOrEndsTheWait) {
  struct Case {
    const char* name;
    int stays;  // sightings of the newcomer; 0: for good
    bool found;
  };
  for (const Case& c : {Case{"leaves again", 5, true}, Case{"stays", 0, false}}) {
    SCOPED_TRACE(c.name);
    Bench b("2-1", R"([{"kind": "newcomer", "opcode": "0xFF", "text": "2-3", "value": )" + std::to_string(c.stays) + "}]");
    b.clock.stepPerReading = 10;  // a scan takes time: the wait for a newcomer does not pause
    std::vector<std::string> others;
    ASSERT_TRUE(b.scanner->GetOtherLayers(others, "2-1"));
    EXPECT_TRUE(others.empty());
    b.Reset();
    DeviceDescriptor found;
    EXPECT_EQ(b.scanner->WaitForNewDevice(others, found, Loader, b.vid, b.pid), c.found);
    if (c.found) {
      EXPECT_EQ(found.layer, "2-1");
    }
    EXPECT_EQ(b.bus->DeviceAt(Bench::Where("2-3")) != nullptr, !c.found);
  }
}

// A hub whose port count cannot be read costs three attempts a second apart on
// every scan until it answers; the devices behind it are missing until then.
TEST(ReenumerationWaits, AnUnreachableHubIsTriedThreeTimesPerScan) {
  struct Case {
    const char* name;
    const char* unreachable;
    int firstScan, secondScan;  // devices found
    std::vector<unsigned> sleeps;
  };
  const Case cases[] = {
      {"answers on the third try", "2", 1, 1, {1000, 1000}},
      {"never answers", "true", 0, 0, {1000, 1000, 1000, 1000, 1000, 1000}},
      {"answers on the next scan", "3", 0, 1, {1000, 1000, 1000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b("1-2-1", "[]", std::string(R"("hubs": [{"layer": "1-2", "ports": 4, "unreachable": )") + c.unreachable + "}], ");
    EXPECT_EQ(b.scanner->Search(Loader), c.firstScan);
    EXPECT_EQ(b.scanner->Search(Loader), c.secondScan);
    EXPECT_EQ(b.clock.sleeps, c.sleeps);
  }
}

}  // namespace
}  // namespace tessel
