// The wizard inside a started core, driven by an emulated Loader device: the
// serial number read from the device, the (faked) service query, unplugging,
// and the retry after a failed upgrade.
#include <gtest/gtest.h>

#include "app/device_monitor.h"
#include "app_fixture.h"
#include "wizard_fakes.h"

namespace tessel {
namespace {

using testing::FakeLauncher;
using testing::FakeLoading;
using testing::FakeSource;

class WizardFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = testing::OneControllerBus(4);
    folder_.WriteConfig("");
    AppCoreOptions options = testing::TestCoreOptions(folder_, bus_.get(), &clock_);
    options.uiLanguage = "en";
    core_ = std::make_unique<AppCore>(options);
    auto launcher = std::make_unique<FakeLauncher>(core_->Contexts());
    launcher_ = launcher.get();
    core_->SetUpgradeLauncher(std::move(launcher));
    source_.folder = folder_.dir / "KvTesselFW/";
    core_->SetFirmwareSource(&source_);
    auto loading = std::make_unique<FakeLoading>(core_->Events());
    loading_ = loading.get();
    core_->SetFirmwareLoading(std::move(loading));
    ASSERT_EQ(core_->Start(), AppCore::StartResult::kStarted);
    Pump();
  }
  // One pass of the monitor, the worker's tasks, and the front end's drain.
  void Pump() {
    core_->Monitor()->Step();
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
    ASSERT_EQ(bus_->Plug({1, {2}}, testing::LoaderDevice(serial)), platform::UsbStatus::kOk);
    ASSERT_TRUE(bus_->WaitConfigured({1, {2}}, 5000));
    Pump();
  }
  WizardController& Wizard() { return core_->Wizard(); }

  testing::AppFolder folder_;
  fakes::FakeScanClock clock_;
  std::unique_ptr<emu::EmulatedBus> bus_;
  FakeSource source_;
  FakeLoading* loading_ = nullptr;
  FakeLauncher* launcher_ = nullptr;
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

  bus_->Unplug({1, {2}});
  Pump();
  EXPECT_EQ(Wizard().State(), 1);
}

TEST_F(WizardFlowTest, AfterAFailedUpgradeTheSameDeviceGoesStraightToRetry) {
  Plug("KV2026-0042");
  Wizard().OnDownload();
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
  core_->Events().Post(AppEventKind::kUpgradeProgress, 0, -1);
  Pump();
  ASSERT_EQ(Wizard().State(), 8);
  Wizard().OnBack();
  bus_->Unplug({1, {2}});
  Pump();
  EXPECT_EQ(Wizard().State(), 1);

  Plug("KV2026-0099");
  EXPECT_EQ(Wizard().State(), 9);
  EXPECT_EQ(source_.Queries().size(), 1u) << "no second query";
  EXPECT_EQ(loading_->loads.back(), folder_.dir / "KvTesselFW/1.2.3.img");
  Wizard().OnUpgrade();
  EXPECT_EQ(Wizard().State(), 6);
  EXPECT_EQ(launcher_->Started().size(), 2u);
  launcher_->Finish(0);
  EXPECT_TRUE(core_->Close());
}

TEST_F(WizardFlowTest, CloseDeletesTheDownloadedPackage) {
  Plug("KV2026-0042");
  std::filesystem::create_directories(source_.folder);
  testing::WriteBytes(Wizard().DownloadPath(), "package");
  ASSERT_TRUE(core_->Close());
  EXPECT_FALSE(std::filesystem::exists(source_.folder + "1.2.3.img"));
  EXPECT_EQ(source_.cancels, 1);
}

}  // namespace
}  // namespace tessel
