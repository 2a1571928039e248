// The device monitor inside a started core: devices and hubs plugged into an
// emulated bus, one monitor pass at a time, a fake launcher and a fake clock.
#include "app/device_monitor.h"

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "testing/hang_guard.h"

namespace tessel {
namespace {

using testing::AppFolder;
using testing::FakeLauncher;
using testing::LoaderDevice;

// Fixture owning an emulated bus, an app folder, a fake clock and a started AppCore; monitor_ and
// launcher_ point into core_ and are valid only after Start.
class DeviceMonitorTest : public ::testing::Test {
 protected:
  // Each test calls Start first: it writes the config, starts the core on a one-controller bus
  // with the given port count and runs the first pass the layer table asks for; draining events
  // then leaves each test only its own.
  void Start(const std::string& system = "", uint8_t ports = 4) {
    bus_ = testing::OneControllerBus(ports);
    folder_.WriteConfig(system);
    core_ = std::make_unique<AppCore>(testing::TestCoreOptions(folder_, bus_.get(), &clock_));
    launcher_ = testing::UseFakeLauncher(*core_);
    ASSERT_EQ(core_->Start(), AppCore::StartResult::kStarted);
    ASSERT_NE(core_->Monitor(), nullptr);
    monitor_ = core_->Monitor();
    EXPECT_TRUE(monitor_->Step()) << "the layer table asks for a first scan";
    core_->Events().Drain();
  }
  // Plugs a Loader on controller 1 at the given port, so its layer reads 1-<port>, and waits until
  // the bus has configured it so the next Step sees it.
  void Plug(uint8_t port, const std::string& serial = "KV-0001") {
    ASSERT_EQ(bus_->Plug({1, {port}}, LoaderDevice(serial)), platform::UsbStatus::kOk);
    ASSERT_TRUE(bus_->WaitConfigured({1, {port}}, testing::kHangGuardMs));
  }
  // Waits for the worker, then takes what was posted.
  std::vector<AppEvent> Events() {
    // Events are posted from the worker thread, so draining before it is idle could miss the
    // serial-read event.
    core_->Worker().WaitIdle();
    return core_->Events().Drain();
  }
  std::vector<std::string> PendingLayers() const {
    std::vector<std::string> out;
    for (const auto& d : monitor_->Pending()) out.push_back(d.layer);
    return out;
  }

  AppFolder folder_;
  fakes::FakeScanClock clock_;
  std::unique_ptr<emu::EmulatedBus> bus_;
  // Declared after the folder, clock and bus, so it is destroyed before the objects it was given
  // pointers to.
  std::unique_ptr<AppCore> core_;
  DeviceMonitor* monitor_ = nullptr;
  FakeLauncher* launcher_ = nullptr;
};

// Step returns whether it scanned: a plug leads to one scan, the pass after it finds nothing, and
// NotifyChange forces a scan with no bus change.
TEST_F(DeviceMonitorTest, ScansOnlyAfterANotification) {
  Start();
  EXPECT_FALSE(monitor_->Step());
  Plug(2);
  EXPECT_TRUE(monitor_->Step());
  EXPECT_FALSE(monitor_->Step());
  monitor_->NotifyChange();
  EXPECT_TRUE(monitor_->Step());
}

// With no run active a new Loader is queued and its serial read on the worker, reported as
// kSerialRead with wParam 0 and the layer; unplugging empties the queue, blanks the row type and
// posts one kDeviceRemoved.
TEST_F(DeviceMonitorTest, LoaderWhileNothingRunsIsQueuedAndItsSerialReadOnTheWorker) {
  Start();
  Plug(2, "KV-0042");
  ASSERT_TRUE(monitor_->Step());
  EXPECT_EQ(PendingLayers(), std::vector<std::string>{"1-2"});
  EXPECT_TRUE(monitor_->LoaderPresent());
  const auto row = core_->LayerRows().Row("1-2");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->typeText, "Loader");
  const auto events = Events();
  const auto read = std::find_if(events.begin(), events.end(),
                                 [](const AppEvent& e) { return e.kind == AppEventKind::kSerialRead; });
  ASSERT_NE(read, events.end());
  EXPECT_EQ(read->wParam, 0);
  EXPECT_EQ(read->text, "KV-0042");
  EXPECT_EQ(read->layer, "1-2");

  bus_->Unplug({1, {2}});
  ASSERT_TRUE(monitor_->Step());
  EXPECT_TRUE(PendingLayers().empty());
  EXPECT_FALSE(monitor_->LoaderPresent());
  EXPECT_EQ(core_->LayerRows().Row("1-2")->typeText, "");
  const auto gone = Events();
  ASSERT_EQ(std::count_if(gone.begin(), gone.end(), [](const AppEvent& e) { return e.kind == AppEventKind::kDeviceRemoved; }), 1);
}

TEST_F(DeviceMonitorTest, AFailedSerialReadShowsItsBoxAndLine) {
  Start();
  auto device = LoaderDevice("KV-1");
  // The fault makes the device answer the readiness test with a bad status, so the serial read on
  // the worker fails.
  emu::FaultRule notReady;
  notReady.kind = emu::FaultKind::kStatus;
  notReady.opcode = 0x00;  // the readiness test
  notReady.count = 0;
  device->Faults().Add(notReady);
  // Plugged by hand rather than through Plug so the fault is attached before the bus sees the
  // device.
  ASSERT_EQ(bus_->Plug({1, {1}}, device), platform::UsbStatus::kOk);
  ASSERT_TRUE(bus_->WaitConfigured({1, {1}}, testing::kHangGuardMs));
  ASSERT_TRUE(monitor_->Step());
  const auto events = Events();
  std::vector<std::string> boxes;
  for (const AppEvent& e : events) {
    if (e.kind == AppEventKind::kErrorBox) boxes.push_back(e.text);
  }
  EXPECT_EQ(boxes, std::vector<std::string>{"Read SN From Device Failed,Please Check The Usb Connection!"});
  const auto log = folder_.Log("Log");
  // The failure also lands in the Log file together with its return code.
  EXPECT_NE(std::find(log.begin(), log.end(), "ERROR:GetCurrentDeviceSN failed,ret=1"), log.end());
}

TEST_F(DeviceMonitorTest, SixteenBusyContextsQueueTheSeventeenthAndBindItLater) {
  // Seventeen ports: sixteen devices fill every context and the seventeenth has to wait in the
  // queue.
  Start("", 17);
  for (uint8_t port = 1; port <= 16; ++port) Plug(port);
  ASSERT_TRUE(monitor_->Step());
  EXPECT_EQ(PendingLayers().size(), 16u);
  // StartPendingDevices returns how many devices it launched, one per free context.
  EXPECT_EQ(monitor_->StartPendingDevices(), 16);
  EXPECT_EQ(launcher_->Started().size(), 16u);
  EXPECT_TRUE(core_->Contexts().AnyRunning());

  Plug(17);
  ASSERT_TRUE(monitor_->Step());
  EXPECT_EQ(PendingLayers(), std::vector<std::string>{"1-17"});
  const auto log = folder_.Log("Log");
  // With no context free the device stays pending and the log names its layer.
  EXPECT_NE(std::find(log.begin(), log.end(), "<Layer:1-17>Error:HandleNewDevice no available context"), log.end());

  // A device of a running context leaves: its thread follows it, the context stays.
  const int onPort3 = core_->Contexts().FindByLayer("1-3");
  bus_->Unplug({1, {3}});
  ASSERT_TRUE(monitor_->Step());
  // That run is still going, so the context keeps the layer of the departed device and no slot
  // opens.
  EXPECT_EQ(core_->Contexts().FindByLayer("1-3"), onPort3);
  EXPECT_EQ(monitor_->StartPendingDevices(), 0) << "all 16 still taken";
  // Another run ends and its device leaves afterwards: that context is freed.
  const int onPort5 = core_->Contexts().FindByLayer("1-5");
  launcher_->Finish(onPort5);
  bus_->Unplug({1, {5}});
  ASSERT_TRUE(monitor_->Step());
  EXPECT_EQ(core_->Contexts().FindByLayer("1-5"), -1);

  // The context freed by 1-5 is the one the queued 1-17 takes, which empties the queue.
  EXPECT_EQ(monitor_->StartPendingDevices(), 1);
  EXPECT_EQ(core_->Contexts().FindByLayer("1-17"), onPort5);
  EXPECT_TRUE(PendingLayers().empty());
}

// Once a run is active, a new Loader is neither queued nor bound by the monitor and nothing more
// is logged.
TEST_F(DeviceMonitorTest, WhileRunningANewLayerWithAFreeContextIsLeftToItsThread) {
  Start();
  Plug(1);
  ASSERT_TRUE(monitor_->Step());
  ASSERT_EQ(monitor_->StartPendingDevices(), 1);
  Plug(2);
  ASSERT_TRUE(monitor_->Step());
  EXPECT_TRUE(PendingLayers().empty());
  EXPECT_EQ(core_->Contexts().FindByLayer("1-2"), -1);
  EXPECT_TRUE(folder_.Log("Log").size() == 1) << "only the start line";
}

// A refused launch counts as zero and must not leave the context marked running.
TEST_F(DeviceMonitorTest, AStartThatFailsLeavesTheContextIdle) {
  Start();
  launcher_->refuse = true;
  Plug(1);
  ASSERT_TRUE(monitor_->Step());
  EXPECT_EQ(monitor_->StartPendingDevices(), 0);
  EXPECT_FALSE(core_->Contexts().AnyRunning()) << "the close is not blocked by a run that never began";
}

// StartPendingDevice binds one queued layer only when its type matches, returning the context
// index or -1; the other queued layer stays pending.
TEST_F(DeviceMonitorTest, OnlyServedTypesAreBoundAndTheWizardBindsItsOwnDevice) {
  Start();
  Plug(1);
  Plug(2);
  ASSERT_TRUE(monitor_->Step());
  EXPECT_EQ(monitor_->StartPendingDevice("1-2", Msc), -1) << "wrong type";
  EXPECT_EQ(monitor_->StartPendingDevice("1-3", Loader), -1) << "not queued";
  const int index = monitor_->StartPendingDevice("1-2", Loader);
  ASSERT_GE(index, 0);
  EXPECT_EQ(core_->Contexts().Get(index).device.layer, "1-2");
  EXPECT_EQ(PendingLayers(), std::vector<std::string>{"1-1"});
}

TEST_F(DeviceMonitorTest, HubsBringAndTakeTheirPortRows) {
  Start();
  ASSERT_TRUE(bus_->AddHub({1, {2}}, 3));
  // WaitQuiet lets the hub finish appearing before NotifyChange forces the scan that adds its port
  // rows such as 1-2-3.
  ASSERT_TRUE(bus_->WaitQuiet(testing::kHangGuardMs));
  monitor_->NotifyChange();
  ASSERT_TRUE(monitor_->Step());
  EXPECT_TRUE(core_->LayerRows().Row("1-2-3"));
  ASSERT_EQ(bus_->Plug({1, {2, 3}}, LoaderDevice("KV-9")), platform::UsbStatus::kOk);
  ASSERT_TRUE(bus_->WaitConfigured({1, {2, 3}}, testing::kHangGuardMs));
  ASSERT_TRUE(monitor_->Step());
  EXPECT_EQ(core_->LayerRows().Row("1-2-3")->typeText, "Loader");
  // Unplugging the hub takes its port rows and anything queued beneath it.
  bus_->Unplug({1, {2}});
  ASSERT_TRUE(monitor_->Step());
  EXPECT_FALSE(core_->LayerRows().Row("1-2-3"));
  EXPECT_TRUE(PendingLayers().empty());
}

TEST_F(DeviceMonitorTest, LoopTestRestartsAFinishedContextAfterTheTimeout) {
  // RESTART_TIMEOUT=5 against a clock stepped in milliseconds: finished at 100000, no restart at
  // 104999, a restart at 105000.
  Start("LOOP_TEST=TRUE\nRESTART_TIMEOUT=5\n");
  Plug(1);
  ASSERT_TRUE(monitor_->Step());
  ASSERT_EQ(monitor_->StartPendingDevices(), 1);
  clock_.now = 100'000;
  // The finish time is taken in seconds from the core's clock.
  launcher_->Finish(0, core_->NowSeconds());
  clock_.now += 4'999;
  monitor_->Step();
  EXPECT_EQ(launcher_->Started().size(), 1u);
  EXPECT_FALSE(core_->Contexts().Get(0).running);
  clock_.now += 1;
  // The restart happens in this pass even though nothing was scanned, which is why Step returns
  // false.
  EXPECT_FALSE(monitor_->Step()) << "restarts need no scan";
  EXPECT_EQ(launcher_->Started(), (std::vector<int>{0, 0}));
  EXPECT_TRUE(core_->Contexts().Get(0).running);
  // A restart clears the stored finish time to 0.
  EXPECT_EQ(core_->Contexts().Get(0).finishTime, 0);
}

// IsDeviceAlive queries the bus directly without a Step; its return says the query worked, while
// present says whether the layer holds a device, as the true return for empty 1-2 shows.
TEST_F(DeviceMonitorTest, IsDeviceAliveLooksAtTheBusNow) {
  Start();
  Plug(3);
  bool present = false;
  EXPECT_TRUE(monitor_->IsDeviceAlive("1-3", present));
  EXPECT_TRUE(present);
  EXPECT_TRUE(monitor_->IsDeviceAlive("1-2", present));
  EXPECT_FALSE(present);
}

}  // namespace
}  // namespace tessel
