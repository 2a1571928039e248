// The core with its own upgrade threads: a device the monitor found is bound,
// upgraded with the firmware the core loaded, and its result reaches the
// front end through the event queue; close waits for nothing afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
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

// A Loader device of `serial` plugged into port 1 of controller 1, configured.
bool PlugLoaderAt11(emu::EmulatedBus& bus, const std::string& serial) {
  const platform::UsbLocation at{1, {1}};
  return bus.Plug(at, LoaderDevice(serial)) == platform::UsbStatus::kOk && bus.WaitConfigured(at, kHangGuardMs);
}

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
  ASSERT_TRUE(PlugLoaderAt11(*bus, "TSL0001"));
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

// A Loader device's serial number is read on the core's worker as it arrives.
// A run started before that read is over waits for it: the two never talk to
// the device at once.
TEST(CoreUpgrade, ARunWaitsUntilTheSerialReadOfItsDeviceIsOver) {
  AppFolder folder;
  const TestPackage pkg = BuildTestPackage(folder.dir.Path());
  folder.WriteConfig("DEFAULT_FIRMWARE=" + pkg.path + "\n");
  auto bus = OneControllerBus(4);
  ASSERT_TRUE(PlugLoaderAt11(*bus, "TSL0002"));
  fakes::FakeScanClock clock;
  AppCore core(TestCoreOptions(folder, bus.get(), &clock));
  ASSERT_EQ(core.Start(), AppCore::StartResult::kStarted);
  FrontEnd front(core);
  ASSERT_TRUE(front.DrainUntil([](const AppEvent& e) { return e.kind == AppEventKind::kFirmwareLoaded; }));
  // The core's own threads, watched: when a run waits for its device, and
  // whether the read was over at the run's first pause.
  std::mutex mutex;
  std::condition_variable changed;
  bool runWaits = false, paused = false, readOverAtFirstPause = false;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::once_flag releasedOnce;
  const auto releaseWorker = [&] { std::call_once(releasedOnce, [&] { release.set_value(); }); };
  UpgradeEnvironment env = MakeUpgradeEnvironment(core, emu::CreatePersonaBackends(*bus), [&](unsigned ms) {
    bool first = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      first = !paused;
      paused = true;
      if (first) readOverAtFirstPause = core.Reads().Pending("1-1") == 0;
      changed.notify_all();
    }
    if (first) releaseWorker();  // (the fault) the read runs in the middle of the upgrade
    std::this_thread::sleep_for(std::chrono::microseconds(ms * 10));
  });
  env.waitDeviceFree = [&, wait = env.waitDeviceFree](const std::string& layer) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      runWaits = true;
      changed.notify_all();
    }
    wait(layer);
  };
  core.SetUpgradeLauncher(std::make_unique<UpgradeThreads>(env));

  // The worker is held, so the device's serial read stays queued until the
  // run waits for it (or has started without waiting).
  ASSERT_TRUE(core.Worker().Submit([released] { released.wait(); }));
  core.Monitor()->Step();
  ASSERT_EQ(core.Reads().Pending("1-1"), 1);
  ASSERT_EQ(core.Monitor()->StartPendingDevices(), 1);
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::milliseconds(kHangGuardMs), [&] { return runWaits || paused; }));
  }
  releaseWorker();

  ASSERT_TRUE(front.DrainUntil([](const AppEvent& e) {
    return e.kind == AppEventKind::kUpgradeProgress && (e.lParam == 100 || e.lParam == -1);
  }));
  const auto read = std::find_if(front.seen.begin(), front.seen.end(),
                                 [](const AppEvent& e) { return e.kind == AppEventKind::kSerialRead; });
  ASSERT_NE(read, front.seen.end());
  EXPECT_EQ(read->wParam, 0);
  EXPECT_EQ(read->text, "TSL0002");
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_TRUE(runWaits);
  if (paused) {
    EXPECT_TRUE(readOverAtFirstPause);
  }
  EXPECT_EQ(core.Reads().Pending("1-1"), 0);
}

}  // namespace
}  // namespace tessel::testing
