// The core with its own upgrade threads: a device the monitor found is bound,
// upgraded with the firmware the core loaded, and its result reaches the
// front end through the event queue; close waits for nothing afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/app_core.h"
#include "app/device_monitor.h"
#include "app_fixture.h"
#include "emulator/persona_backends.h"
#include "flashing/flash_rig.h"
#include "testing/hang_guard.h"
#include "testing/settling_clock.h"

namespace tessel::testing {
namespace {

// The front end: drains on its own thread (here: the test's) when woken.
class FrontEnd {
 public:
  explicit FrontEnd(AppCore& core) : core_(core) {
    core_.Events().SetWakeup([this] {
      std::lock_guard<std::mutex> lock(mutex_);
      woken_ = true;
      wake_.notify_one();
    });
  }
  ~FrontEnd() { core_.Events().SetWakeup({}); }

  // Handles events until one satisfies `done`; false when none came in time.
  bool DrainUntil(const std::function<bool(const AppEvent&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      for (const AppEvent& e : core_.Events().Drain()) {
        seen.push_back(e);
        core_.HandleEvent(e);
        if (done(e)) return true;
      }
      std::unique_lock<std::mutex> lock(mutex_);
      if (!wake_.wait_until(lock, deadline, [this] { return woken_; })) return false;
      woken_ = false;
    }
  }

  std::vector<AppEvent> seen;

 private:
  AppCore& core_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool woken_ = false;
};

TEST(CoreUpgrade, TheCoreStartsItsOwnThreadForABoundDevice) {
  AppFolder folder;
  const TestPackage pkg = BuildTestPackage(folder.dir.Path());
  folder.WriteConfig("DEFAULT_FIRMWARE=" + pkg.path + "\n");
  WriteUtf16File(folder.dir / "Language/en.ini",
                 "[PROMPT]\nIDS_DOWNDLOAD_START=Start download\nIDS_UPGRADE_SUCCESS=Upgrade succeeded\n");
  auto bus = OneControllerBus(4);
  platform::UsbLocation at;
  platform::UsbLocation::FromLayer("1-1", at);
  ASSERT_EQ(bus->Plug(at, LoaderDevice("TSL0001")), platform::UsbStatus::kOk);
  ASSERT_TRUE(bus->WaitConfigured(at, kHangGuardMs));
  fakes::FakeScanClock clock;
  AppCoreOptions options = TestCoreOptions(folder, bus.get(), &clock);
  options.backends = emu::CreatePersonaBackends(*bus);
  SettlingClock settling(*bus);  // the engine's pauses let the bus settle instead of taking real time
  options.engineSleep = settling.Pause();
  AppCore core(options);
  ASSERT_EQ(core.Start(), AppCore::StartResult::kStarted);
  FrontEnd front(core);
  ASSERT_TRUE(front.DrainUntil([](const AppEvent& e) { return e.kind == AppEventKind::kFirmwareLoaded; }));
  ASSERT_NE(core.Firmware(), nullptr);

  core.Monitor()->Step();
  // The monitor reads a Loader device's serial number on the core's worker as
  // it arrives; the run starts once that read is over, as the wizard's does,
  // so that the two never talk to the device at once.
  ASSERT_TRUE(front.DrainUntil([](const AppEvent& e) { return e.kind == AppEventKind::kSerialRead; }));
  EXPECT_EQ(front.seen.back().wParam, 0);
  EXPECT_EQ(front.seen.back().text, "TSL0001");
  ASSERT_EQ(core.Monitor()->StartPendingDevices(), 1);
  EXPECT_FALSE(core.Close());  // refused while the device runs
  ASSERT_TRUE(front.DrainUntil([](const AppEvent& e) {
    return e.kind == AppEventKind::kUpgradeProgress && (e.lParam == 100 || e.lParam == -1);
  }));
  EXPECT_EQ(front.seen.back().lParam, 100);
  ASSERT_EQ(core.Contexts().Successes().size(), 1u);
  EXPECT_EQ(core.Contexts().Successes()[0].layer, "1-1");
  EXPECT_TRUE(core.Close());
  const auto lines = folder.Log("Log");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Layer<1,1-1>:Start download"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Layer<1,1-1>:Upgrade succeeded"), lines.end());
}

}  // namespace
}  // namespace tessel::testing
