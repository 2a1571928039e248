// Resets at time scale 0, where the bus thread's detach, the re-attach and the
// host's next command all land at once, and ranged device-gone faults.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "emu_test_host.h"
#include "testing/hang_guard.h"

namespace tessel::emu {
namespace {

using namespace emutest;
using platform::UsbLocation;
using platform::UsbStatus;

// A device that a plain reset always brings back as a loader, so a host can
// reset it again and again.
std::shared_ptr<RockusbDevice> LoaderThatResetsToLoader() {
  RockusbProfile p;
  RockusbProfile::Builtin("emmc", p);
  p.boot = BootPolicy::kResetTarget;
  p.resetTarget = RockusbState::kLoader;
  return std::make_shared<RockusbDevice>(p);
}

// Counts the departures of each layer as the bus announces them.
struct Departures {
  std::mutex m;
  std::condition_variable cv;
  std::map<std::string, int> count;

  void Seen(const UsbLocation& at, bool arrived) {
    if (arrived) return;
    std::lock_guard lock(m);
    ++count[at.ToLayer()];
    cv.notify_all();
  }
  int Of(const UsbLocation& at) {
    std::lock_guard lock(m);
    return count[at.ToLayer()];
  }
  bool WaitAbove(const UsbLocation& at, int before, unsigned ms) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return count[at.ToLayer()] > before; });
  }
};

// Each device is reset many times by its own host thread while the others do
// the same and write and read data: every reset must end with the device back
// on its port and answering. A device that left and never came back was the
// fault this guards against (a re-enumeration that superseded the one whose
// detach was already under way gave up on the device).
TEST(ResetCycles, EveryResetAtTimeScaleZeroComesBack) {
  constexpr int kCycles = 250;
  auto bus = MakeBus(0);
  ASSERT_TRUE(bus->AddHub(UsbLocation{1, {1}}, 8));
  Departures departures;
  bus->Subscribe([&](const UsbLocation& at, bool arrived) { departures.Seen(at, arrived); });
  std::vector<UsbLocation> where;
  for (uint8_t p = 1; p <= 8; ++p) {
    where.push_back(UsbLocation{1, {1, p}});
    ASSERT_TRUE(PlugReady(*bus, where.back(), LoaderThatResetsToLoader()));
  }
  std::atomic<bool> stop{false};
  std::thread load([&] {  // data traffic on another device meanwhile
    const UsbLocation at{1, {2}};
    if (!PlugReady(*bus, at, MakeDevice())) return;
    std::unique_ptr<platform::UsbDeviceHandle> h;
    if (bus->Open(at, platform::UsbHost::kFirstBulkInterface, h) != UsbStatus::kOk) return;
    const std::vector<uint8_t> data(32 * 512, 0x5A);
    while (!stop) {
      Exchange(*h, {0x15, 0, 0, 32, 32 * 512}, data);
      Exchange(*h, {0x14, 0, 0, 32, 32 * 512}, {}, 32 * 512);
    }
  });

  std::vector<std::string> failures(where.size());
  std::vector<std::thread> hosts;
  for (size_t i = 0; i < where.size(); ++i)
    hosts.emplace_back([&, i] {
      const UsbLocation& at = where[i];
      for (int cycle = 0; cycle < kCycles; ++cycle) {
        std::unique_ptr<platform::UsbDeviceHandle> h;
        // Open and ask until the device answers (it may still be leaving from the last reset).
        bool ready = false;
        for (unsigned attempt = 0; attempt < testing::kHangGuardMs && !ready; ++attempt) {
          if (bus->Open(at, platform::UsbHost::kFirstBulkInterface, h) == UsbStatus::kOk) {
            const auto r = Exchange(*h, {0x00}, {}, 0, 0x100 + cycle);
            ready = r.cswValid && r.csw.status == 0;
          }
          if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!ready) {
          failures[i] = "cycle " + std::to_string(cycle) + ": no answer";
          return;
        }
        const int before = departures.Of(at);
        Exchange(*h, {0xFF, 0});  // the status may or may not arrive before the device leaves
        h.reset();
        if (!departures.WaitAbove(at, before, testing::kHangGuardMs)) {
          failures[i] = "cycle " + std::to_string(cycle) + ": never left";
          return;
        }
        if (!bus->WaitConfigured(at, testing::kHangGuardMs)) {
          failures[i] = "cycle " + std::to_string(cycle) + ": never came back";
          return;
        }
      }
    });
  for (auto& t : hosts) t.join();
  stop = true;
  load.join();
  for (size_t i = 0; i < where.size(); ++i) EXPECT_EQ(failures[i], "") << where[i].ToLayer();
  ASSERT_TRUE(bus->WaitQuiet(testing::kHangGuardMs));
  for (const auto& at : where) {
    EXPECT_TRUE(bus->IsConfigured(at)) << at.ToLayer();
    EXPECT_EQ(departures.Of(at), kCycles) << at.ToLayer();  // one departure per reset
  }
}

// A device-gone rule with an address range fires on the first command that
// touches the range, not on the commands before it, in either data direction.
TEST(ResetCycles, RangedGoneFaultsWaitForTheirAddresses) {
  struct Case {
    FaultKind kind;
    uint8_t opcode;
  };
  const Case cases[] = {
      {FaultKind::kGoneDuringData, 0x14},
      {FaultKind::kGoneDuringData, 0x15},
      {FaultKind::kGoneBeforeCommand, 0x14},
  };
  const UsbLocation at{1, {1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(FaultKindName(c.kind)) + " " + std::to_string(c.opcode));
    auto bus = MakeBus();
    auto device = MakeDevice();
    ASSERT_TRUE(PlugReady(*bus, at, device));
    std::unique_ptr<platform::UsbDeviceHandle> h;
    ASSERT_EQ(bus->Open(at, platform::UsbHost::kFirstBulkInterface, h), UsbStatus::kOk);
    FaultRule rule = F(c.kind, c.opcode);
    rule.ranged = true;
    rule.first = 100;
    rule.last = 107;
    device->Faults().Add(rule);
    const std::vector<uint8_t> data(8 * 512, 0x33);
    auto exchange = [&](uint32_t lba) {
      return c.opcode == 0x15 ? Exchange(*h, {0x15, 0, lba, 8, 8 * 512}, data)
                              : Exchange(*h, {0x14, 0, lba, 8, 8 * 512}, {}, 8 * 512);
    };
    for (uint32_t lba : {0u, 92u, 108u}) {  // before and after the range
      const auto r = exchange(lba);
      EXPECT_TRUE(r.cswValid && r.csw.status == 0) << lba;
    }
    const auto hit = exchange(104);  // overlaps the range
    EXPECT_FALSE(hit.cswValid);
    EXPECT_TRUE(bus->WaitGone(at, testing::kHangGuardMs));
  }
}

}  // namespace
}  // namespace tessel::emu
