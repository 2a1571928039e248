// The wizard inside a started core, driven by an emulated Loader device: the
// serial number read from the device, the (faked) service query, unplugging,
// and the retry after a failed upgrade.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/device_monitor.h"
#include "app_fixture.h"
#include "emulator/persona_backends.h"
#include "emulator/scene.h"
#include "flashing/flash_rig.h"
#include "testing/hang_guard.h"
#include "wizard_fakes.h"

namespace tessel {
namespace {

using testing::FakeLauncher;
using testing::FakeLoading;
using testing::FakeSource;

// Builds a started AppCore on an emulated one-controller bus, with the source and loading fakes
// installed before Start().
class WizardFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = testing::OneControllerBus(4);
    folder_.WriteConfig("");
    AppCoreOptions options = testing::TestCoreOptions(folder_, bus_.get(), &clock_);
    options.uiLanguage = "en";
    core_ = std::make_unique<AppCore>(options);
    launcher_ = testing::UseFakeLauncher(*core_);
    // Puts the package folder inside the test's own directory, so DownloadPath and the deletion on
    // close work on a temporary tree.
    source_.folder = folder_.dir / "KvTesselFW/";
    core_->SetFirmwareSource(&source_);
    auto loading = std::make_unique<FakeLoading>(core_->Events());
    // Keeps a raw pointer before ownership moves into the core; it is usable while core_ lives.
    loading_ = loading.get();
    core_->SetFirmwareLoading(std::move(loading));
    ASSERT_EQ(core_->Start(), AppCore::StartResult::kStarted);
    // Handles whatever the start posted, so each test begins in state 0 with an empty queue.
    Pump();
  }
  // One pass of the monitor, the worker's tasks, and the front end's drain.
  void Pump() {
    core_->Monitor()->Step();
    // Handling an event can post more; up to ten rounds of waiting and draining let such chains
    // settle, stopping at the first empty drain.
    for (int round = 0; round < 10; ++round) {
      core_->Worker().WaitIdle();
      auto events = core_->Events().Drain();
      if (events.empty()) return;
      for (const AppEvent& e : events) {
        if (e.kind == AppEventKind::kErrorBox) boxes_.push_back(e.text);
        core_->HandleEvent(e);
      }
    }
  }
  void Plug(const std::string& serial) {
    // Plugs a Loader with the given serial at {1, {2}}, which the wizard reports as layer "1-2",
    // and waits until it is configured before pumping.
    ASSERT_EQ(bus_->Plug({1, {2}}, testing::LoaderDevice(serial)), platform::UsbStatus::kOk);
    ASSERT_TRUE(bus_->WaitConfigured({1, {2}}, testing::kHangGuardMs));
    Pump();
  }
  WizardController& Wizard() { return core_->Wizard(); }

  testing::AppFolder folder_;
  fakes::FakeScanClock clock_;
  std::unique_ptr<emu::EmulatedBus> bus_;
  FakeSource source_;
  FakeLoading* loading_ = nullptr;
  FakeLauncher* launcher_ = nullptr;
  // Declared last, so it is destroyed first, while the bus, source and fakes it points at still
  // exist.
  std::unique_ptr<AppCore> core_;
  std::vector<std::string> boxes_;
};

TEST_F(WizardFlowTest, LoaderSerialIsQueriedThenUnplugGoesBackToNoDevice) {
  EXPECT_EQ(Wizard().State(), 0);
  Plug("KV2026-0042");
  EXPECT_EQ(source_.Queries(), std::vector<std::string>{"KV2026-0042"});
  EXPECT_EQ(Wizard().State(), 2);
  EXPECT_EQ(Wizard().View().Control(kCtlVersionText).text, "1.2.3");
  EXPECT_EQ(Wizard().DeviceLayer(), "1-2");
  EXPECT_TRUE(boxes_.empty());

  // Removing the Loader leads to state 1, not back to the start state 0.
  bus_->Unplug({1, {2}});
  Pump();
  EXPECT_EQ(Wizard().State(), 1);
}

TEST_F(WizardFlowTest, AfterAFailedUpgradeTheSameDeviceGoesStraightToRetry) {
  Plug("KV2026-0042");
  Wizard().OnDownload();
  // Ends the download by hand: lParam 100 with the reply's digest as text passes the digest check,
  // so the package loads and the wizard reaches state 4.
  core_->Events().Post(AppEventKind::kDownloadProgress, 0, 100, source_.reply.md5);
  Pump();
  ASSERT_EQ(Wizard().State(), 4);
  Wizard().OnUpgrade();
  ASSERT_EQ(Wizard().State(), 6);
  ASSERT_EQ(launcher_->Started(), std::vector<int>{0});
  EXPECT_EQ(core_->Contexts().Get(0).device.layer, "1-2");
  EXPECT_FALSE(core_->Close()) << "a run goes on";

  // The run fails: its thread ends the run and reports it.
  launcher_->Finish(0);
  // lParam -1 is the failure report that takes the wizard to state 8.
  core_->Events().Post(AppEventKind::kUpgradeProgress, 0, -1);
  Pump();
  ASSERT_EQ(Wizard().State(), 8);
  Wizard().OnBack();
  bus_->Unplug({1, {2}});
  Pump();
  EXPECT_EQ(Wizard().State(), 1);

  // A new serial that shares its first six characters with the failed one: no query is made, and
  // the kept package is reloaded straight into state 9.
  Plug("KV2026-0099");
  EXPECT_EQ(Wizard().State(), 9);
  EXPECT_EQ(source_.Queries().size(), 1u) << "no second query";
  // Folder plus the reply's version plus ".img": ".../KvTesselFW/" + "1.2.3" + ".img".
  EXPECT_EQ(loading_->loads.back(), folder_.dir / "KvTesselFW/1.2.3.img");
  Wizard().OnUpgrade();
  EXPECT_EQ(Wizard().State(), 6);
  EXPECT_EQ(launcher_->Started().size(), 2u);
  // Ending the second run lets Close go through.
  launcher_->Finish(0);
  EXPECT_TRUE(core_->Close());
}

TEST_F(WizardFlowTest, CloseDeletesTheDownloadedPackage) {
  Plug("KV2026-0042");
  std::filesystem::create_directories(source_.folder);
  // Puts a file at the package path so Close has something to delete; Close is also expected to
  // cancel the download once.
  testing::WriteBytes(Wizard().DownloadPath(), "package");
  ASSERT_TRUE(core_->Close());
  EXPECT_FALSE(std::filesystem::exists(source_.folder + "1.2.3.img"));
  EXPECT_EQ(source_.cancels, 1);
}

}  // namespace
}  // namespace tessel

namespace tessel {
namespace {

using testing::FakeSource;

// The whole road with the real pieces: the device's serial number, the
// (faked) service, the package the download left, the real firmware loader and
// the real upgrade thread flashing the emulated device.
TEST(WizardEndToEnd, ALoaderDeviceIsUpgradedThroughTheWizard) {
  testing::AppFolder folder;
  folder.WriteConfig("MSC_TIMEOUT=5\nROCKUSB_TIMEOUT=5\n");
  testing::WriteUtf16File(folder.dir / "Language/en.ini",
                          "[PROMPT]\nIDS_DOWNLOADIMAGEPROGRESSINFO=Writing %d%%\nIDS_CHECKIMAGEPROGRESSINFO=Checking %d%%\n");
  std::string error;
  // One emmc device at layer 1-1 in flash state, carrying the serial the source is expected to be
  // queried with.
  auto bus = emu::LoadSceneText(
      testing::SceneText(R"({"layer": "1-1", "profile": "emmc", "state": "flash", "idBlock": {}, "serial": "KV2026-0042"})"),
      error);
  ASSERT_TRUE(bus) << error;
  // Lets the emulated bus settle before the core starts scanning it.
  ASSERT_TRUE(bus->WaitQuiet(testing::kHangGuardMs));
  const testing::TestPackage pkg = testing::BuildTestPackage(folder.dir.Path());

  AppCoreOptions options = testing::TestCoreOptions(folder, bus.get(), nullptr);
  options.backends = emu::CreatePersonaBackends(*bus);
  // The engine's pauses let the bus settle instead of taking real time.
  testing::SettlingClock settling(*bus);
  options.engineSleep = settling.Pause();
  options.commSettings.sleep = settling.Pause();
  options.commSettings.statusTimeoutMs = 2000;
  options.scanTiming = ScanTiming{1, 1, 1};
  options.uiLanguage = "en";
  AppCore core(options);
  FakeSource source;
  source.folder = folder.dir / "KvTesselFW/";
  // The digest posted later with kDownloadProgress must equal this text for the check to pass.
  source.reply.md5 = "digest";
  core.SetFirmwareSource(&source);
  std::mutex mutex;
  std::condition_variable posted;
  // Wakes pumpUntil as soon as anything is posted, so it need not spin.
  core.Events().SetWakeup([&] {
    std::lock_guard<std::mutex> lock(mutex);
    posted.notify_all();
  });
  ASSERT_EQ(core.Start(), AppCore::StartResult::kStarted);

  std::vector<std::string> boxes;
  // Drains and hands back until `done` holds; bounded.
  auto pumpUntil = [&](const std::function<bool()>& done) {
    // After 120 seconds without `done`, pumpUntil returns false, which the ASSERT_TRUE around each
    // call turns into a failure.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done()) {
      core.Monitor()->Step();
      core.Worker().WaitIdle();
      auto events = core.Events().Drain();
      for (const AppEvent& e : events) {
        if (e.kind == AppEventKind::kErrorBox) boxes.push_back(e.text);
        core.HandleEvent(e);
      }
      // Handling may have posted more or changed `done`, so look again without waiting.
      if (!events.empty()) continue;
      // Some ends (a run marked not running) post nothing: look again soon.
      std::unique_lock<std::mutex> lock(mutex);
      // A post between the drain above and this wait wakes nobody, so the wait is capped at 10 ms.
      posted.wait_for(lock, std::chrono::milliseconds(10));
      if (std::chrono::steady_clock::now() > deadline) return false;
    }
    return true;
  };
  WizardController& wizard = core.Wizard();
  ASSERT_TRUE(pumpUntil([&] { return wizard.State() == 2; }));
  EXPECT_EQ(source.Queries(), std::vector<std::string>{"KV2026-0042"});

  wizard.OnDownload();
  std::filesystem::create_directories(source.folder);
  // Puts the built package where the wizard expects the download, then reports the download
  // finished with the matching digest.
  std::filesystem::copy_file(pkg.path, wizard.DownloadPath());
  core.Events().Post(AppEventKind::kDownloadProgress, 0, 100, "digest");
  ASSERT_TRUE(pumpUntil([&] { return wizard.State() == 4; })) << wizard.State();
  // State 4 is reached only after the real loader has taken the package.
  ASSERT_NE(core.Firmware(), nullptr);

  wizard.OnUpgrade();
  ASSERT_EQ(wizard.State(), 6);
  EXPECT_FALSE(core.Close()) << "refused while the device is upgraded";
  // Waits for either end of the run, so a failure shows up as state 8 rather than a timeout.
  ASSERT_TRUE(pumpUntil([&] { return wizard.State() == 7 || wizard.State() == 8; }));
  // On failure, prints the first file in Log whose name starts with "Log".
  EXPECT_EQ(wizard.State(), 7) << testing::ReadUtf16File(testing::FilesWithPrefix(folder.dir / "Log", "Log")[0]);
  EXPECT_TRUE(boxes.empty());
  EXPECT_EQ(wizard.View().Control(kCtlPercentSign).text, "%");
  EXPECT_EQ(wizard.View().Control(kCtlPercentNumber).text, "100");
  // The thread ends its run on its own; then the close goes through.
  ASSERT_TRUE(pumpUntil([&] { return !core.Contexts().AnyRunning(); }));
  EXPECT_TRUE(core.Close());
  // The counters are zero-padded five-digit strings.
  EXPECT_EQ(core.Contexts().Counters(), (RunCounters{"00001", "00001", "00000"}));
  ASSERT_EQ(core.Contexts().Successes().size(), 1u);
  EXPECT_EQ(core.Contexts().Successes()[0].layer, "1-1");
}

}  // namespace
}  // namespace tessel
