/*
 * Exercises EmulatedBus through its host interface. The tests cover controller and hub topology
 * named by layer strings, refusals for missing ports, when arrival is announced, cascading removal
 * on unplug, moves and power cycles, exclusive interface claims, concurrent traffic and the link
 * timing model. Devices come from the emu_test_host helpers, and traffic runs through Exchange
 * with command wrappers. Most buses are built with a time scale of 0. One test drives a manual
 * clock to place the configure delay exactly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "emu_test_host.h"
#include "testing/hang_guard.h"

namespace tessel::emu {
namespace {

using namespace emutest;
using platform::UsbLocation;
using platform::UsbPortInfo;
using platform::UsbStatus;

// Parses a layer string such as "1-2-3" (bus 1, then ports 2 and 3). A bad string is reported, but
// a default location is still returned.
UsbLocation L(const char* layer) {
  UsbLocation loc;
  EXPECT_TRUE(UsbLocation::FromLayer(layer, loc)) << layer;
  return loc;
}

// Walks the tree through the host interface only, as a scanner would.
void Walk(platform::UsbHost& host, const UsbLocation& hub, std::set<std::string>& devices, std::set<std::string>& hubs) {
  // Walks depth first. Ports that are empty or still have configuration 0 are skipped, so only
  // devices that have finished enumerating are counted. An ASSERT failure returns from this call
  // only.
  const int ports = host.HubPortCount(hub);
  ASSERT_GT(ports, 0) << hub.ToLayer();
  for (int p = 1; p <= ports; ++p) {
    UsbPortInfo info;
    ASSERT_EQ(host.QueryPort(hub, static_cast<uint8_t>(p), info), UsbStatus::kOk);
    if (!info.connected || info.device.activeConfiguration == 0) continue;
    const UsbLocation at = hub.Child(static_cast<uint8_t>(p));
    if (info.device.IsHub()) {
      hubs.insert(at.ToLayer());
      Walk(host, at, devices, hubs);
    } else {
      devices.insert(at.ToLayer());
    }
  }
}

TEST(EmulatedBus, TopologyLayersAndRootHubNames) {
  EmulatedBus bus;
  bus.SetTimeScale(0);
  ASSERT_TRUE(bus.AddController(1, UsbSpeed::kHigh, 4));
  ASSERT_TRUE(bus.AddController(2, UsbSpeed::kFull, 2));
  ASSERT_TRUE(bus.AddHub(L("1-2"), 4));
  ASSERT_TRUE(bus.AddHub(L("1-2-4"), 2));  // a hub on a hub
  ASSERT_TRUE(PlugReady(bus, L("1-2-3"), MakeDevice()));
  ASSERT_TRUE(PlugReady(bus, L("1-2-4-1"), MakeDevice()));
  ASSERT_TRUE(PlugReady(bus, L("2-1"), MakeDevice()));

  const auto controllers = bus.Controllers();
  ASSERT_EQ(controllers.size(), 2u);
  // Root-hub names follow controller speed: the high-speed controller gets ROOT_HUB20 and the
  // full-speed one gets ROOT_HUB.
  EXPECT_EQ(controllers[0].rootHubName, "USB#ROOT_HUB20#1");
  EXPECT_EQ(controllers[1].rootHubName, "USB#ROOT_HUB#2");  // USB 1.1

  std::set<std::string> devices, hubs;
  // Each walk starts at the controller's root hub, which has an empty port list.
  for (const auto& c : controllers) Walk(bus, UsbLocation{c.bus, {}}, devices, hubs);
  EXPECT_EQ(devices, (std::set<std::string>{"1-2-3", "1-2-4-1", "2-1"}));
  EXPECT_EQ(hubs, (std::set<std::string>{"1-2", "1-2-4"}));
  EXPECT_EQ(bus.HubPortCount(L("1-2-4")), 2);

  // Behind the USB 1.1 controller the bulk endpoints have full-speed packets.
  UsbPortInfo slow, fast;
  // L("2") is the root hub of bus 2, so its port 1 holds device 2-1; port 3 of hub 1-2 holds
  // device 1-2-3.
  ASSERT_EQ(bus.QueryPort(L("2"), 1, slow), UsbStatus::kOk);
  ASSERT_EQ(bus.QueryPort(L("1-2"), 3, fast), UsbStatus::kOk);
  // Max packet size is 64 behind the full-speed controller and 512 behind the high-speed one.
  EXPECT_EQ(slow.device.interfaces.at(0).endpoints.at(0).maxPacketSize, 64);
  EXPECT_EQ(fast.device.interfaces.at(0).endpoints.at(0).maxPacketSize, 512);
}

TEST(EmulatedBus, RefusesWhatDoesNotExist) {
  EmulatedBus bus;
  ASSERT_TRUE(bus.AddController(1, UsbSpeed::kHigh, 2));
  // A bus number may be added only once. A missing port or a missing hub gives kNotFound, an
  // occupied port gives kBusy, and an existing but empty port gives kNoDevice on Open.
  EXPECT_FALSE(bus.AddController(1, UsbSpeed::kHigh, 2));
  EXPECT_FALSE(bus.AddHub(L("1-3"), 4));  // no port 3
  EXPECT_EQ(bus.Plug(L("1-3"), MakeDevice()), UsbStatus::kNotFound);
  EXPECT_EQ(bus.Plug(L("1-1-1"), MakeDevice()), UsbStatus::kNotFound);  // no hub on 1-1
  ASSERT_EQ(bus.Plug(L("1-1"), MakeDevice()), UsbStatus::kOk);
  EXPECT_EQ(bus.Plug(L("1-1"), MakeDevice()), UsbStatus::kBusy);
  UsbPortInfo info;
  EXPECT_EQ(bus.QueryPort(L("1"), 3, info), UsbStatus::kNotFound);
  EXPECT_EQ(bus.HubPortCount(L("1-1")), -1);  // a device, not a hub
  std::unique_ptr<platform::UsbDeviceHandle> h;
  EXPECT_EQ(bus.Open(L("1-2"), platform::UsbHost::kFirstBulkInterface, h), UsbStatus::kNoDevice);
}

TEST(EmulatedBus, ArrivalIsAnnouncedOnlyWhenConfigured) {
  // Scale 1.0 with a manual clock: time moves only when AdvanceClock is called.
  auto bus = MakeBus(1.0);
  bus->UseManualClock();  // the device's 20 ms configure delay passes when the test says
  std::mutex m;
  std::vector<std::pair<std::string, bool>> seen;
  std::vector<uint8_t> configAtArrival;
  // The callback may run on another thread, so it records under m. The configuration it sees at
  // arrival proves the announcement came after configuration. ports.at(0) is correct only for
  // devices on the root hub.
  bus->Subscribe([&](const UsbLocation& where, bool arrived) {
    UsbPortInfo info;
    bus->QueryPort(UsbLocation{where.bus, {}}, where.ports.at(0), info);
    std::lock_guard lock(m);
    seen.emplace_back(where.ToLayer(), arrived);
    if (arrived) configAtArrival.push_back(info.device.activeConfiguration);
  });
  ASSERT_EQ(bus->Plug(L("1-1"), MakeDevice()), UsbStatus::kOk);
  UsbPortInfo early;
  ASSERT_EQ(bus->QueryPort(L("1"), 1, early), UsbStatus::kOk);
  EXPECT_TRUE(early.connected);
  EXPECT_EQ(early.device.activeConfiguration, 0);  // connected, not yet configured
  // 19 ms is one short of the 20 ms delay. WaitQuiet runs whatever is due so far, and the device
  // must still be unconfigured.
  bus->AdvanceClock(19);
  ASSERT_TRUE(bus->WaitQuiet(testing::kHangGuardMs));
  EXPECT_FALSE(bus->IsConfigured(L("1-1")));
  {
    std::lock_guard lock(m);
    EXPECT_TRUE(seen.empty()) << "announced before it was configured";
  }
  // The last millisecond reaches 20 and configuration completes.
  bus->AdvanceClock(1);
  ASSERT_TRUE(bus->WaitConfigured(L("1-1"), testing::kHangGuardMs));
  ASSERT_TRUE(bus->WaitQuiet(testing::kHangGuardMs));
  bus->Unplug(L("1-1"));
  std::lock_guard lock(m);
  // No wait follows Unplug, so the departure must already be recorded by the time it returns.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"1-1", true}, {"1-1", false}}));
  EXPECT_EQ(configAtArrival, std::vector<uint8_t>{1});
}

TEST(EmulatedBus, UnpluggingAHubRemovesEverythingBehindIt) {
  auto bus = MakeBus(0);
  ASSERT_TRUE(bus->AddHub(L("1-1"), 4));
  ASSERT_TRUE(bus->AddHub(L("1-1-1"), 4));
  ASSERT_TRUE(PlugReady(*bus, L("1-1-1-2"), MakeDevice()));
  ASSERT_TRUE(PlugReady(*bus, L("1-1-3"), MakeDevice()));
  std::vector<std::string> removed;
  bus->Subscribe([&](const UsbLocation& w, bool arrived) {
    if (!arrived) removed.push_back(w.ToLayer());
  });
  std::unique_ptr<platform::UsbDeviceHandle> h;
  ASSERT_EQ(bus->Open(L("1-1-3"), platform::UsbHost::kFirstBulkInterface, h), UsbStatus::kOk);
  ASSERT_TRUE(bus->Unplug(L("1-1")));
  // Children go before their hub, in ascending port order: the 1-1-1 subtree first, then 1-1-3,
  // then 1-1 itself.
  EXPECT_EQ(removed, (std::vector<std::string>{"1-1-1-2", "1-1-1", "1-1-3", "1-1"}));
  EXPECT_TRUE(bus->DeviceLocations().empty());
  size_t n = 0;
  // The handle opened on 1-1-3 before the unplug now fails with kNoDevice.
  EXPECT_EQ(h->BulkOut(Cbw({0x00}, 1), n, 100), UsbStatus::kNoDevice);  // the handle went stale
  EXPECT_EQ(bus->HubPortCount(L("1-1")), -1);
}

TEST(EmulatedBus, MoveAndPowerCycle) {
  auto bus = MakeBus(0);
  auto dev = MakeDevice(RockusbState::kLoader);
  ASSERT_TRUE(PlugReady(*bus, L("1-1"), dev));
  std::unique_ptr<platform::UsbDeviceHandle> h;
  ASSERT_EQ(bus->Open(L("1-1"), platform::UsbHost::kFirstBulkInterface, h), UsbStatus::kOk);
  // Moving keeps the same device object at the new port, but handles opened at the old port go
  // stale.
  ASSERT_TRUE(bus->Move(L("1-1"), L("1-3")));
  EXPECT_EQ(bus->DeviceAt(L("1-3")), dev);
  EXPECT_EQ(bus->DeviceAt(L("1-1")), nullptr);
  size_t n = 0;
  EXPECT_EQ(h->BulkOut(Cbw({0x00}, 1), n, 100), UsbStatus::kNoDevice);

  // A power cycle brings the device back in its power-on mode.
  dev->SetPowerOnState(RockusbState::kRom);
  ASSERT_TRUE(bus->PowerCycle(L("1-3"), 10));
  ASSERT_TRUE(bus->WaitConfigured(L("1-3"), testing::kHangGuardMs));
  EXPECT_EQ(dev->State(), RockusbState::kRom);
}

TEST(EmulatedBus, SecondClaimOfTheInterfaceIsBusy) {
  auto bus = MakeBus(0);
  ASSERT_TRUE(PlugReady(*bus, L("1-1"), MakeDevice()));
  std::unique_ptr<platform::UsbDeviceHandle> a, b, c;
  ASSERT_EQ(bus->Open(L("1-1"), platform::UsbHost::kFirstBulkInterface, a), UsbStatus::kOk);
  // The first open claims interface 0, so a second claim is kBusy. kNoInterface opens without a
  // claim, and interface 5 does not exist. Releasing handle a frees the claim.
  EXPECT_EQ(bus->Open(L("1-1"), 0, b), UsbStatus::kBusy);
  EXPECT_EQ(bus->Open(L("1-1"), platform::UsbHost::kNoInterface, c), UsbStatus::kOk);
  EXPECT_EQ(bus->Open(L("1-1"), 5, b), UsbStatus::kNotFound);
  a.reset();
  EXPECT_EQ(bus->Open(L("1-1"), 0, b), UsbStatus::kOk);
}

TEST(EmulatedBus, SixteenHostThreadsAtOnce) {
  auto bus = MakeBus(0);
  ASSERT_TRUE(bus->AddHub(L("1-1"), 8));
  ASSERT_TRUE(bus->AddHub(L("1-2"), 8));
  std::vector<UsbLocation> where;
  // Sixteen devices sit at 1-1-1..8 and 1-2-1..8, behind two 8-port hubs.
  for (uint8_t hub = 1; hub <= 2; ++hub)
    for (uint8_t p = 1; p <= 8; ++p) {
      where.push_back(UsbLocation{1, {hub, p}});
      ASSERT_TRUE(PlugReady(*bus, where.back(), MakeDevice()));
    }
  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};
  std::thread churn([&] {  // hot-plug traffic on another port meanwhile
    while (!stop) {
      bus->Plug(L("1-3"), MakeDevice());
      bus->Unplug(L("1-3"));
    }
  });
  std::vector<std::thread> threads;
  for (size_t i = 0; i < where.size(); ++i)
    threads.emplace_back([&, i] {
      std::unique_ptr<platform::UsbDeviceHandle> h;
      if (bus->Open(where[i], platform::UsbHost::kFirstBulkInterface, h) != UsbStatus::kOk) {
        ++failures;
        return;
      }
      // Each thread fills its buffer with i+1, so a read-back of another device's data fails. Each
      // round writes and reads 64 blocks of 512 bytes, and the block address moves by 64 per round
      // across 20 rounds.
      std::vector<uint8_t> data(64 * 512, static_cast<uint8_t>(i + 1));
      for (uint32_t round = 0; round < 20; ++round) {
        const uint32_t lba = round * 64;
        auto w = Exchange(*h, {0x15, 0, lba, 64, 64 * 512}, data);
        auto r = Exchange(*h, {0x14, 0, lba, 64, 64 * 512}, {}, 64 * 512);
        if (!w.cswValid || w.csw.status != 0 || !r.cswValid || r.in != data) ++failures;
      }
    });
  for (auto& t : threads) t.join();
  // stop is set only after all workers have joined, so hot-plug churn on 1-3 runs for the whole
  // test.
  stop = true;
  churn.join();
  EXPECT_EQ(failures, 0);
}

// Two devices each write 1 MiB (2048 blocks) at once, in three transfers each: wrapper, data and
// status. That gives 6 transfers in the controller stats.
TEST(EmulatedBus, LinkModelChargesSharedWireTime) {
  auto bus = MakeBus(0);
  bus->SetLinkModel(1, LinkModel::HighSpeed());
  ASSERT_TRUE(PlugReady(*bus, L("1-1"), MakeDevice()));
  ASSERT_TRUE(PlugReady(*bus, L("1-2"), MakeDevice()));
  const std::vector<uint8_t> data(1 << 20, 0x5A);
  auto write = [&](const char* layer) {
    std::unique_ptr<platform::UsbDeviceHandle> h;
    ASSERT_EQ(bus->Open(L(layer), 0, h), UsbStatus::kOk);
    auto r = Exchange(*h, {0x15, 0, 0, 2048, 1 << 20}, data);
    EXPECT_TRUE(r.cswValid);
  };
  const double start = bus->NowMs();
  std::thread a(write, "1-1"), b(write, "1-2");
  a.join();
  b.join();
  const double elapsedMs = bus->NowMs() - start;

  const LinkModel m = LinkModel::HighSpeed();
  // Per device: wrapper (31), data (1 MiB), status wrapper (13).
  const double perDevice = m.WireSeconds(31, 512) + m.WireSeconds(1 << 20, 512) + m.WireSeconds(13, 512);
  const LinkStats c = bus->ControllerLinkStats(1);
  EXPECT_EQ(c.transfers, 6u);
  EXPECT_EQ(c.bytes, 2u * ((1 << 20) + 31 + 13));
  EXPECT_NEAR(c.wireSeconds, 2 * perDevice, 1e-9);
  // Device stats add one latency per transfer to the wire time; the controller total does not.
  EXPECT_NEAR(bus->DeviceLinkStats(L("1-1")).wireSeconds, perDevice + 3 * m.latencyUs * 1e-6, 1e-9);
  // 2 MiB at 480 Mbit/s with packet overhead is about 39 ms; the bandwidth is shared.
  EXPECT_GE(elapsedMs, c.wireSeconds * 1000.0);
}

// High speed: the bulk ceiling is 13 packets of 512 bytes per 125 us
// micro-frame; loader-download requests go over endpoint 0 in 64-byte packets
// with setup and status stages and are charged too.
TEST(EmulatedBus, LinkModelIsHighSpeedUsb) {
  const LinkModel m = LinkModel::HighSpeed();
  // Measured over 64 MiB: 13 × 512 bytes per 125 µs is 53.248 MB/s.
  const double bulkMBps = (64.0 * 1048576) / m.WireSeconds(64 * 1048576, 512) / 1e6;
  EXPECT_NEAR(bulkMBps, 13 * 512 / 125e-6 / 1e6, 0.1);  // 53.2 MB/s
  EXPECT_GT(m.ControlWireSeconds(4096), m.WireSeconds(4096, 512) * 1.05);

  auto bus = MakeBus(0);
  bus->SetLinkModel(1, m);
  auto device = MakeDevice(RockusbState::kRom);
  ASSERT_TRUE(PlugReady(*bus, L("1-1"), device));
  // The ROM handler accepts everything so the 4096-byte write succeeds. The controller then counts
  // just those 4096 data bytes, charged at control-transfer cost.
  device->SetRomHandler([](uint16_t, std::span<const uint8_t>) { return RomAction::kAccept; });
  std::unique_ptr<platform::UsbDeviceHandle> h;
  ASSERT_EQ(bus->Open(L("1-1"), -1, h), UsbStatus::kOk);
  ASSERT_EQ(h->ControlOut(0x40, 0x0C, 0, 0x471, std::vector<uint8_t>(4096, 1), 100), UsbStatus::kOk);
  const LinkStats c = bus->ControllerLinkStats(1);
  EXPECT_EQ(c.bytes, 4096u);
  EXPECT_NEAR(c.wireSeconds, m.ControlWireSeconds(4096), 1e-12);
}

}  // namespace
}  // namespace tessel::emu
