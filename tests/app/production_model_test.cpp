// The production screen's model inside a started core: emulated devices,
// a fake launcher, the real firmware loader.
#include "app/production_model.h"

#include <gtest/gtest.h>

#include "app/device_monitor.h"
#include "app_fixture.h"
#include "flashing/flash_rig.h"
#include "testing/hang_guard.h"

namespace tessel {
namespace {

using testing::FakeLauncher;

class ProductionModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::WriteUtf16File(folder_.dir / "Language/en.ini",
                            "[DIALOG_102]\nLABEL_1016=Chip:\nLABEL_1017=Firmware:\nLABEL_1018=Loader:\n"
                            "[PROMPT]\nIDS_RUN_TEXT=Run\nIDS_STOP_TEXT=Stop\nIDS_LOADING_FW=Loading...\n"
                            "IDS_DEVICELIST=Devices\nIDS_HELP=line 1\\r\\nline 2\n");
    folder_.WriteConfig("");
    // One controller with four ports: the root hub's row plus four port rows give the five rows
    // RowsListsAndCounters counts.
    bus_ = testing::OneControllerBus(4);
    core_ = std::make_unique<AppCore>(testing::TestCoreOptions(folder_, bus_.get(), &clock_));
    // The fake launcher replaces the real one before Start, and the tests later end its runs by
    // index through Finish.
    launcher_ = testing::UseFakeLauncher(*core_);
    ASSERT_EQ(core_->Start(), AppCore::StartResult::kStarted);
    // One monitor pass before any device is plugged, so each test starts from a bus the monitor
    // has already seen.
    core_->Monitor()->Step();
  }
  void Plug(uint8_t port) {
    // Plugs a Loader device at port `port` of bus 1, whose row is layer "1-<port>". The wait keeps
    // the next Monitor()->Step from running before the device is configured.
    ASSERT_EQ(bus_->Plug({1, {port}}, testing::LoaderDevice("KV")), platform::UsbStatus::kOk);
    ASSERT_TRUE(bus_->WaitConfigured({1, {port}}, testing::kHangGuardMs));
  }
  // View() returns a snapshot, so the tests call it again after each change instead of keeping an
  // old view.
  ProductionModel& Model() { return core_->Production(); }

  testing::AppFolder folder_;
  fakes::FakeScanClock clock_;
  std::unique_ptr<emu::EmulatedBus> bus_;
  std::unique_ptr<AppCore> core_;
  FakeLauncher* launcher_ = nullptr;
};

// Start binds every queued device and returns how many it bound. While runs go on, choices are
// refused and a second press returns 0. Once the launcher has ended both runs, the caption is back
// to Run and choices are taken again.
TEST_F(ProductionModelTest, StartBindsTheQueuedDevicesAndLocksTheChoicesWhileTheyRun) {
  ProductionView v = Model().View();
  EXPECT_EQ(v.startCaption, "Run");
  EXPECT_TRUE(v.choicesEnabled);
  EXPECT_EQ(v.captions.deviceList, "Devices");
  EXPECT_EQ(v.captions.help, "line 1\nline 2");

  Plug(1);
  Plug(3);
  // The monitor must step after the plugs so both devices are queued. OnStart binds only queued
  // devices, which gives 2 here.
  core_->Monitor()->Step();
  EXPECT_EQ(Model().OnStart(), 2);
  v = Model().View();
  EXPECT_TRUE(v.running);
  EXPECT_EQ(v.startCaption, "Stop");
  EXPECT_FALSE(v.choicesEnabled);
  EXPECT_FALSE(Model().SetRestore(true));
  EXPECT_FALSE(Model().ChooseDemo(folder_.dir / "Language", true));
  EXPECT_EQ(Model().OnStart(), 0) << "a press while runs go on does nothing";

  // Runs 0 and 1 are the two launched by OnStart. The view is read only after both have ended.
  launcher_->Finish(0);
  launcher_->Finish(1);
  v = Model().View();
  EXPECT_EQ(v.startCaption, "Run");
  EXPECT_TRUE(Model().SetRestore(true));
  EXPECT_TRUE(core_->Choices().restore);
  EXPECT_TRUE(Model().ChooseDemo(folder_.dir / "Language", true));
  EXPECT_TRUE(Model().View().demoTicked);
  EXPECT_EQ(Model().View().demoPath, folder_.dir / "Language");
}

TEST_F(ProductionModelTest, RowsListsAndCounters) {
  Plug(2);
  core_->Monitor()->Step();
  core_->LayerRows().SetText("1-2", "Downloading 40%");
  core_->LayerRows().SetColour("1-2", 0xFF0000);
  // The successes and failures lists are separate from the counters, which move only through
  // CountSuccess and CountFailure.
  core_->Contexts().AddSuccess({"1-1", 1, 125});
  core_->Contexts().AddFailure({"1-2", 2, "IDS_TESTDEVICE_FAIL"});
  core_->Contexts().CountSuccess();
  core_->Contexts().CountFailure();
  const ProductionView v = Model().View();
  ASSERT_EQ(v.rows.size(), 5u);
  EXPECT_EQ(v.rows[0].caption, "RootHub20");
  EXPECT_EQ(v.rows[2].caption, "Port[2]");
  EXPECT_EQ(v.rows[2].typeText, "Loader");
  EXPECT_EQ(v.rows[2].text, "Downloading 40%");
  EXPECT_EQ(v.rows[2].colour, 0xFF0000u);
  ASSERT_EQ(v.successes.size(), 1u);
  // A duration of 125 gives "2:5": 2 whole minutes, then the remaining 5 seconds with no padding.
  EXPECT_EQ(v.successes[0].DurationText(), "2:5");
  ASSERT_EQ(v.failures.size(), 1u);
  EXPECT_EQ(v.failures[0].message, "IDS_TESTDEVICE_FAIL");
  // The counters are total, successes and failures, each padded to five digits: one success plus
  // one failure gives a total of 00002.
  EXPECT_EQ(v.counters, (RunCounters{"00002", "00001", "00001"}));
}

TEST_F(ProductionModelTest, PortRowsCarryTheLastPercentOfTheirRun) {
  Plug(2);
  core_->Monitor()->Step();
  // Returns -2 when no row has the layer. That keeps a missing row apart from -1, a row with no
  // run.
  auto percentOf = [this](const std::string& layer) {
    for (const ProductionRow& r : Model().View().rows)
      if (r.layer == layer) return r.percent;
    return -2;
  };
  EXPECT_EQ(percentOf("1-2"), -1);
  // The progress event carries the percent in its first number. A final event leaves it 0 and puts
  // the result in the second number: 100 for success, -1 for failure.
  core_->HandleEvent({AppEventKind::kUpgradeProgress, 40, 0, "1-2", {}});
  // Port 3 has no plugged device, yet its row still takes a percent.
  core_->HandleEvent({AppEventKind::kUpgradeProgress, 7, 0, "1-3", {}});
  EXPECT_EQ(percentOf("1-2"), 40);
  EXPECT_EQ(percentOf("1-3"), 7);
  EXPECT_EQ(percentOf("1"), -1) << "the root hub's row has no run";
  core_->HandleEvent({AppEventKind::kUpgradeProgress, 0, 100, "1-2", {}});
  core_->HandleEvent({AppEventKind::kUpgradeProgress, 0, -1, "1-3", {}});
  EXPECT_EQ(percentOf("1-2"), 100);
  EXPECT_EQ(percentOf("1-3"), 7) << "a failed run's bar stays where it stopped";

  // The device of a finished run leaves at its final reset: the bar stays
  // beside the row's colour. A device pulled without a result takes it along.
  core_->LayerRows().SetColour("1-2", 0x00FF00);
  // Removal keeps the percent of a row that was given a colour, and clears the uncoloured one back
  // to -1.
  core_->HandleEvent({AppEventKind::kDeviceRemoved, 2, 0, {}, "1-2"});
  core_->HandleEvent({AppEventKind::kDeviceRemoved, 2, 0, {}, "1-3"});
  EXPECT_EQ(percentOf("1-2"), 100);
  EXPECT_EQ(percentOf("1-3"), -1);
}

TEST_F(ProductionModelTest, APortRemembersHowItsLastRunEndedUntilTheNextRun) {
  Plug(2);
  core_->Monitor()->Step();
  auto rowOf = [this](const std::string& layer) {
    for (const ProductionRow& r : Model().View().rows)
      if (r.layer == layer) return r;
    // A layer with no row yields a default row.
    return ProductionRow{};
  };
  core_->HandleEvent({AppEventKind::kUpgradeProgress, 60, 0, "1-2", {}});
  EXPECT_EQ(rowOf("1-2").outcome, RunOutcome::kNone);
  core_->HandleEvent({AppEventKind::kUpgradeProgress, 0, 100, "1-2", {}});
  // After the final reset the run leaves the row without colour or text, and
  // its device away: the row still shows the success.
  core_->HandleEvent({AppEventKind::kDeviceRemoved, 2, 0, {}, "1-2"});
  // No colour was ever set here, yet the outcome below keeps the result after removal.
  EXPECT_FALSE(rowOf("1-2").colour);
  EXPECT_EQ(rowOf("1-2").outcome, RunOutcome::kSucceeded);
  EXPECT_EQ(rowOf("1-2").percent, 100);
  // The device back and upgraded again: a new run, no outcome yet.
  core_->HandleEvent({AppEventKind::kUpgradeProgress, 3, 0, "1-2", {}});
  EXPECT_EQ(rowOf("1-2").outcome, RunOutcome::kNone);
  EXPECT_EQ(rowOf("1-2").percent, 3);

  // A failure event is enough to set kFailed, even on a row that had no progress before it.
  core_->HandleEvent({AppEventKind::kUpgradeProgress, 0, -1, "1-3", {}});
  EXPECT_EQ(rowOf("1-3").outcome, RunOutcome::kFailed);
}

// Before any firmware is chosen, the info fields show only their bare labels. Choosing starts a
// background load that locks the choices. The view changes only once the loader's events are
// drained and handled. Dropping the firmware clears the path and strips the versions again.
TEST_F(ProductionModelTest, ChosenFirmwareLoadsWithItsInformation) {
  const testing::TestPackage pkg = testing::BuildTestPackage(folder_.dir.Path());
  ProductionView v = Model().View();
  EXPECT_EQ(v.firmwareInfo.chip, "Chip:");
  ASSERT_TRUE(Model().ChooseFirmware(pkg.path));
  v = Model().View();
  EXPECT_EQ(v.firmwareButton, "Loading...");
  EXPECT_FALSE(v.choicesEnabled);
  // Wait only ends the background load. The loaded firmware reaches the view through the events
  // passed to HandleEvent next.
  core_->Loading()->Wait();
  for (const AppEvent& e : core_->Events().Drain()) core_->HandleEvent(e);
  v = Model().View();
  EXPECT_EQ(v.firmwareButton, "");
  EXPECT_EQ(v.firmwarePath, pkg.path);
  EXPECT_EQ(v.firmwareInfo.firmware, "Firmware:1.2.03");
  EXPECT_EQ(v.firmwareInfo.loader, "Loader:2.45");
  EXPECT_TRUE(v.choicesEnabled);
  // A failed run drops the firmware: the screen shows none.
  core_->Loading()->Drop();
  EXPECT_EQ(Model().View().firmwarePath, "");
  // "Firmware:" alone: the label with no version after the drop.
  EXPECT_EQ(Model().View().firmwareInfo.firmware, "Firmware:");
}

}  // namespace
}  // namespace tessel
