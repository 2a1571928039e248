// Screenshots of the window: one PNG per wizard state and language, and the
// production screen with sixteen emulated devices mid-upgrade, written into
// $TESSEL_SCREENSHOT_DIR (default build/screenshots). The device pixel ratio
// is the one Qt runs at (QT_SCALE_FACTOR); scripts/screenshots.sh makes both.
// The states come from the real road: the firmware service on the loopback,
// emulated devices, the core's threads.
#include <gtest/gtest.h>

#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTreeWidget>

#include "app/device_monitor.h"
#include "emulator/scene.h"
#include "ui/image_button.h"
#include "ui/main_window.h"
#include "ui/production_page.h"
#include "ui/wizard_page.h"
#include "window_rig.h"

namespace tessel::testing {
namespace {

constexpr char kSerial[] = "TSL2026000101";

QString OutputFolder() {
  const char* dir = std::getenv("TESSEL_SCREENSHOT_DIR");
  const QString folder = dir && *dir ? QString::fromUtf8(dir) : QString::fromStdString(BuildDir() + "/screenshots");
  QDir().mkpath(folder);
  return folder;
}

void Save(QWidget& window, const QString& name) {
  window.repaint();
  const QPixmap shot = window.grab();
  const QString path = OutputFolder() + "/" + name + ".png";
  EXPECT_TRUE(shot.save(path)) << path.toStdString();
  EXPECT_EQ(shot.size(), window.size() * window.devicePixelRatioF());
}

class WizardShots : public ServicedWindow<::testing::TestWithParam<const char*>> {
 protected:
  // A slow line, so that the download shows its progress.
  void SetUp() override { StartWindow(GetParam(), {"--rate", "400000"}, false); }
  void Shot(const std::string& state) { Save(*window_, QString::fromStdString("state" + state + "-" + GetParam())); }
  void CloseBoxes() {
    for (QMessageBox* box : window_->MessageBoxes()) box->accept();
  }
};

TEST_P(WizardShots, EveryState) {
  Shot("0");
  // A serial number the service does not know: the refresh button.
  Plug(LoaderDevice("XYZ0001"));
  ASSERT_TRUE(RunUntil([&] { return State() == 2 && !window_->MessageBoxes().isEmpty(); }));
  CloseBoxes();
  Shot("2-refresh");
  ASSERT_NE(bus_->Unplug({1, {1}}), nullptr);
  ASSERT_TRUE(RunUntil([&] { return State() == 1; }));
  Shot("1");

  // The device of the catalogue, to success.
  auto device = LoaderDevice(kSerial);
  Plug(device);
  ASSERT_TRUE(RunUntil([&] { return State() == 2 && !Page().Label(kCtlVersionText)->text().isEmpty(); }));
  Shot("2");
  Page().Button(kCtlDownload)->click();
  ASSERT_TRUE(RunUntil([&] { return State() != 3 || Page().Label(kCtlDownloadProgress)->text().toInt() >= 20; }));
  if (State() == 3) Shot("3");
  ASSERT_TRUE(RunUntil([&] { return State() == 4; }));
  Shot("4");
  // The writes slowed down, so that the upgrade is caught on its way.
  emu::FaultRule slow;
  slow.kind = emu::FaultKind::kSlowResponse;
  slow.opcode = 0x15;
  slow.count = 0;
  slow.value = 3000;
  device->Faults().Add(slow);
  Page().Button(kCtlUpgrade)->click();
  ASSERT_TRUE(RunUntil([&] { return State() != 6 || Page().Label(kCtlPercentNumber)->text().toInt() >= 30; }));
  if (State() == 6) Shot("6");
  device->Faults().Clear();
  ASSERT_TRUE(RunUntil([&] { return State() == 7 && !core_->Contexts().AnyRunning(); }));
  Shot("7");
}

TEST_P(WizardShots, FailureAndRetry) {
  auto device = LoaderDevice(kSerial);
  emu::FaultRule refuse;
  refuse.kind = emu::FaultKind::kStatus;
  refuse.opcode = 0x15;
  refuse.count = 0;
  device->Faults().Add(refuse);
  Plug(device);
  ASSERT_TRUE(RunUntil([&] { return State() == 2 && !Page().Label(kCtlVersionText)->text().isEmpty(); }));
  Page().Button(kCtlDownload)->click();
  ASSERT_TRUE(RunUntil([&] { return State() == 4; }));
  Page().Button(kCtlUpgrade)->click();
  ASSERT_TRUE(RunUntil([&] { return State() == 8 && !core_->Contexts().AnyRunning(); }));
  CloseBoxes();
  Shot("8");
  Page().Button(kCtlBack)->click();
  // The same device back: the package on disk is offered again.
  ASSERT_NE(bus_->Unplug({1, {1}}), nullptr);
  RunUntil([&] { return !core_->Monitor()->LoaderPresent(); }, 10000);
  Plug(LoaderDevice(kSerial));
  ASSERT_TRUE(RunUntil([&] { return State() == 9; })) << "state " << State();
  CloseBoxes();
  Shot("9");
}

INSTANTIATE_TEST_SUITE_P(Languages, WizardShots, ::testing::Values("zh-CN", "zh-TW", "en"), [](const auto& info) {
  std::string name = info.param;
  name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
  return name;
});

class ProductionShot : public ::testing::TestWithParam<int> {};

// config.ini's language number (Selected=) and the file name it selects.
const char* ShotLanguage(int selected) { return selected == 3 ? "zh-TW" : selected == 2 ? "zh-CN" : "en"; }

TEST_P(ProductionShot, SixteenDevicesMidUpgrade) {
  AppFolder folder;
  const TestPackage pkg = BuildTestPackage(folder.dir.Path());
  WriteShippedConfig(folder, "DEFAULT_FIRMWARE=" + pkg.path + "\n");
  // The language of the production screen is config.ini's.
  const std::string selected = "Selected=" + std::to_string(GetParam());
  std::string config = ReadUtf16File(folder.dir / "config.ini");
  config.replace(config.find("Selected=1"), 10, selected);
  WriteUtf16File(folder.dir / "config.ini", config);
  std::string error;
  // Real time with a link of its own: the devices are caught half-way; the
  // device on 1-1-6 fails after its first writes.
  auto bus = emu::LoadSceneText(
      LineScene({0.02, 8, "1-1-6", R"({"kind": "status", "opcode": "0x15", "skip": 40, "count": 0})"}), error);
  ASSERT_TRUE(bus) << error;
  ASSERT_TRUE(bus->WaitQuiet(5000));
  AppCore core(WindowCoreOptions(folder, bus.get(), "en"));
  ASSERT_EQ(core.Start(), AppCore::StartResult::kStarted);
  ui::MainWindow window(core, ui::MainWindowOptions{true});
  window.show();
  ui::ProductionPage& page = *window.Production();
  auto devicesWith = [&](const std::function<bool(QTreeWidgetItem*)>& what) {
    int n = 0;
    for (QTreeWidgetItemIterator it(page.Tree()); *it; ++it)
      if (!(*it)->text(ui::kColType).isEmpty() && what(*it)) ++n;
    return n;
  };
  ASSERT_TRUE(RunUntil([&] {
    window.RenderNow();
    return core.Firmware() != nullptr && devicesWith([](QTreeWidgetItem*) { return true; }) == 16;
  }));
  qobject_cast<QPushButton*>(page.Control(ui::kPrdStart))->click();
  ASSERT_TRUE(RunUntil([&] {
    window.RenderNow();
    return devicesWith([](QTreeWidgetItem* item) {
             const int p = item->data(ui::kColProgress, ui::kPercentRole).toInt();
             return p >= 20 && p < 100;
           }) >= 10 &&
           core.Contexts().Counters().failure != "00000";
  }, 240000));
  Save(window, QString("production-%1").arg(ShotLanguage(GetParam())));
  ASSERT_TRUE(RunUntil([&] { return !core.Contexts().AnyRunning(); }, 240000));
}

INSTANTIATE_TEST_SUITE_P(Languages, ProductionShot, ::testing::Values(1, 2, 3), [](const auto& info) {
  std::string name = ShotLanguage(info.param);
  std::erase(name, '-');
  return name;
});

}  // namespace
}  // namespace tessel::testing
