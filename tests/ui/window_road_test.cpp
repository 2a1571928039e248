// The whole road in the window, offscreen: an emulated Loader device whose
// serial number the firmware service (tessel-fwservice on the loopback) knows
// is shown with its version, downloaded, upgraded with a rising percentage and
// ends in the success picture; a fault in the writes ends in the failure
// picture and "back" returns to the start. A second TesselUpgrade meanwhile
// ends at once.
#include <gtest/gtest.h>

#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>

#include "ui/image_button.h"
#include "ui/main_window.h"
#include "ui/wizard_page.h"
#include "window_rig.h"

namespace tessel::testing {
namespace {

constexpr char kSerial[] = "TSL2026000101";

class WindowRoad : public ServicedWindow<::testing::Test> {
 protected:
  void SetUp() override { StartWindow("en", {}, true); }

  // The application's and the device's logs, to tell why a step did not come.
  std::string Logs() const {
    std::string out;
    for (const char* prefix : {"AppLog", "Log"})
      for (const std::string& line : folder_.Log(prefix)) out += std::string(prefix) + ": " + line + "\n";
    return out;
  }
  // The boxes the core asked for, to tell why a step did not come.
  std::string Boxes() const {
    std::string out;
    for (QMessageBox* box : window_->MessageBoxes()) out += "box: " + box->text().toStdString() + "\n";
    return out;
  }
  QString Text(int id) { return Page().Label(id)->text(); }
  bool Shown(int id) { return Page().Control(id)->isVisible(); }

  // From a plugged device to the end of its upgrade: the version, the
  // download, the upgrade. The percentages shown on the way.
  std::vector<int> DownloadAndUpgrade() {
    // Every value the bar is drawn with while the device is written.
    std::vector<int> percents;
    QObject::connect(Page().ProgressBar(), &QProgressBar::valueChanged, [&](int value) {
      if (State() == 6) {
        percents.push_back(value);
        EXPECT_EQ(Text(kCtlPercentNumber), QString::number(value));
        EXPECT_EQ(Text(kCtlPercentSign), "%");
      }
    });
    EXPECT_TRUE(RunUntil([&] { return State() == 2 && Text(kCtlVersionText) == "1.2.3"; }))
        << "state " << State() << ", version \"" << Text(kCtlVersionText).toStdString() << "\"\n" << Logs();
    EXPECT_TRUE(Shown(kCtlDownload));
    EXPECT_TRUE(Page().Button(kCtlDownload)->isEnabled());
    EXPECT_FALSE(Page().Button(kCtlUpgrade)->isEnabled());

    Page().Button(kCtlDownload)->click();
    EXPECT_TRUE(RunUntil([&] { return State() == 4; })) << "state " << State() << "\n" << Logs() << Boxes();
    EXPECT_TRUE(Shown(kCtlDownloadDone));
    EXPECT_FALSE(Shown(kCtlDownload));
    EXPECT_TRUE(Page().Button(kCtlUpgrade)->isEnabled());

    Page().Button(kCtlUpgrade)->click();
    EXPECT_EQ(State(), 6);
    EXPECT_FALSE(Shown(kCtlClose)) << "no way out while the device is written";
    EXPECT_TRUE(RunUntil([&] { return State() == 7 || State() == 8; })) << "state " << State();
    QObject::disconnect(Page().ProgressBar(), &QProgressBar::valueChanged, nullptr, nullptr);
    return percents;
  }
};

TEST_F(WindowRoad, ADeviceOfTheCatalogueGoesFromItsVersionToTheSuccessPicture) {
  EXPECT_EQ(State(), 0);
  EXPECT_TRUE(Shown(kCtlPicture));
  Plug(LoaderDevice(kSerial));
  ASSERT_TRUE(RunUntil([&] { return State() == 2; }));

  // A second copy started meanwhile shows nothing and ends at once. (The
  // core holds the program's own instance lock for the rest of the process, in
  // this test's runtime folder: CTest gives each test a process of its own.)
  const ProgramRun second =
      RunProgram({"timeout", "30", BuildDir() + "/bin/TesselUpgrade", "--lang", "en"}, {{"QT_QPA_PLATFORM", "offscreen"}});
  EXPECT_EQ(second.exitCode, 0) << second.err;

  const std::vector<int> percents = DownloadAndUpgrade();
  ASSERT_EQ(State(), 7);
  // Each long step (writing, reading back) counts from 0 to 100 on its own:
  // the number rises within a step and starts again with the next.
  ASSERT_GE(percents.size(), 2u) << "the percentage changes while the device is written";
  EXPECT_NE(std::adjacent_find(percents.begin(), percents.end(), std::less<int>()), percents.end())
      << "it rises: " << ::testing::PrintToString(percents);
  for (int p : percents) EXPECT_TRUE(p >= 0 && p <= 100) << p;
  EXPECT_TRUE(std::filesystem::is_regular_file(folder_.Paths().downloadFolder + "1.2.3.img"))
      << "the package in the application's own download folder";
  EXPECT_TRUE(Shown(kCtlFinish));
  EXPECT_FALSE(Shown(kCtlBack));
  EXPECT_FALSE(Shown(kCtlProgressBar));
  EXPECT_EQ(window_->findChild<ui::PictureWidget*>("control1061")->Picture(), 245) << "the English success picture";
  ASSERT_EQ(core_->Contexts().Successes().size(), 1u);
  EXPECT_EQ(core_->Contexts().Successes()[0].layer, "1-1");

  // Finish ends the program once the run is over.
  ASSERT_TRUE(RunUntil([&] { return !core_->Contexts().AnyRunning(); }));
  Page().Button(kCtlFinish)->click();
  EXPECT_TRUE(core_->Closed());
  EXPECT_FALSE(window_->isVisible());
}

TEST_F(WindowRoad, AFaultInTheWritesEndsInTheFailurePictureAndBackReturnsToTheStart) {
  auto device = LoaderDevice(kSerial);
  emu::FaultRule refuse;
  refuse.kind = emu::FaultKind::kStatus;
  refuse.opcode = 0x15;  // every write
  refuse.count = 0;
  device->Faults().Add(refuse);
  Plug(device);
  DownloadAndUpgrade();
  ASSERT_EQ(State(), 8);
  EXPECT_TRUE(Shown(kCtlBack));
  EXPECT_FALSE(Shown(kCtlFinish));
  EXPECT_EQ(window_->findChild<ui::PictureWidget*>("control1061")->Picture(), 243) << "the English failure picture";
  ASSERT_EQ(core_->Contexts().Failures().size(), 1u);

  Page().Button(kCtlBack)->click();
  EXPECT_EQ(State(), 1);
  EXPECT_TRUE(Shown(kCtlPicture));
  EXPECT_EQ(window_->findChild<ui::PictureWidget*>("control1061")->Picture(), 211) << "the no-device picture";
  EXPECT_FALSE(Shown(kCtlBack));
}

}  // namespace
}  // namespace tessel::testing
