// The production screen in the window, offscreen, with sixteen emulated
// devices behind two hubs: the rows fill with the devices, one press starts
// them all, the counters count them and a device that fails stays red with
// its message in the failure list.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>

#include "emulator/scene.h"
#include "ui/main_window.h"
#include "ui/production_page.h"
#include "window_rig.h"

namespace tessel::testing {
namespace {

class ProductionWindow : public ::testing::Test {
 protected:
  void Start(const std::string& faults) {
    const TestPackage pkg = BuildTestPackage(folder_.dir.Path());
    WriteShippedConfig(folder_, "DEFAULT_FIRMWARE=" + pkg.path + "\nPRODUCTION_VIEW=TRUE\n");
    std::string error;
    bus_ = emu::LoadSceneText(LineScene({0.01, 0, "1-2-8", faults}), error);
    ASSERT_TRUE(bus_) << error;
    ASSERT_TRUE(bus_->WaitQuiet(5000));
    core_ = std::make_unique<AppCore>(WindowCoreOptions(folder_, bus_.get(), "en"));
    ASSERT_EQ(core_->Start(), AppCore::StartResult::kStarted);
    window_ = std::make_unique<ui::MainWindow>(*core_, ui::MainWindowOptions{core_->Settings().productionView});
    window_->show();
  }
  void TearDown() override {
    window_.reset();
    core_.reset();
  }

  ui::ProductionPage& Page() { return *window_->Production(); }
  QString Counter(int id) { return Page().Counter(id)->text(); }
  // The tree's port items with a device on them.
  std::vector<QTreeWidgetItem*> DeviceItems() {
    std::vector<QTreeWidgetItem*> out;
    for (QTreeWidgetItemIterator it(Page().Tree()); *it; ++it)
      if (!(*it)->text(ui::kColType).isEmpty()) out.push_back(*it);
    return out;
  }
  QTreeWidgetItem* Item(const QString& layer) {
    // Port rows name their port; the layer is the path of ports from the root hub.
    for (QTreeWidgetItemIterator it(Page().Tree()); *it; ++it) {
      QString path;
      for (QTreeWidgetItem* i = *it; i && i->parent() && i->parent()->parent(); i = i->parent()) {
        const QString caption = i->text(ui::kColDevice);
        path = caption.mid(5, caption.size() - 6) + (path.isEmpty() ? "" : "-") + path;
      }
      if ("1-" + path == layer) return *it;
    }
    return nullptr;
  }
  // Starts the line once the firmware is loaded and all sixteen are listed,
  // and waits for the last result.
  void RunTheLine() {
    ASSERT_TRUE(RunUntil([&] {
      window_->RenderNow();
      return core_->Firmware() != nullptr && DeviceItems().size() == 16;
    })) << DeviceItems().size() << " devices listed";
    EXPECT_EQ(Counter(ui::kPrdTotal), "00000");
    qobject_cast<QPushButton*>(Page().Control(ui::kPrdStart))->click();
    window_->RenderNow();
    EXPECT_EQ(qobject_cast<QPushButton*>(Page().Control(ui::kPrdStart))->text(), "Stop");
    EXPECT_FALSE(Page().Control(ui::kPrdFirmware)->isEnabled()) << "no other firmware while the line runs";
    ASSERT_TRUE(RunUntil([&] { return Counter(ui::kPrdTotal) == "00016"; }, 240000)) << Counter(ui::kPrdTotal).toStdString();
    ASSERT_TRUE(RunUntil([&] {
      window_->RenderNow();
      return !core_->Contexts().AnyRunning();
    }));
    // A device's last result may still wait in the queue when its context ends.
    window_->DrainEvents();
    window_->RenderNow();
  }

  AppFolder folder_;
  std::unique_ptr<emu::EmulatedBus> bus_;
  std::unique_ptr<AppCore> core_;
  std::unique_ptr<ui::MainWindow> window_;
};

TEST_F(ProductionWindow, ListsAndCountersCarryTheLanguagesCaptions) {
  Start("");
  window_->RenderNow();
  const auto headers = [](QTreeWidget* list) {
    QStringList texts;
    for (int i = 0; i < list->columnCount(); ++i) texts << list->headerItem()->text(i);
    return texts;
  };
  EXPECT_EQ(headers(Page().SuccessList()), (QStringList{"Device", "ID", "Time"}));
  EXPECT_EQ(headers(Page().FailureList()), (QStringList{"Device", "ID", "Result"}));
  EXPECT_EQ(qobject_cast<QLabel*>(Page().Control(ui::kPrdTotalCaption))->text(), "Total");
  EXPECT_EQ(qobject_cast<QLabel*>(Page().Control(ui::kPrdSuccessCaption))->text(), "Succeeded");
}

TEST_F(ProductionWindow, SixteenDevicesFillTheRowsAndEndCounted) {
  Start("");
  EXPECT_TRUE(window_->ShowsProduction());
  EXPECT_EQ(window_->size(), QSize(ui::kProductionWidth, ui::kProductionHeight));
  RunTheLine();
  EXPECT_EQ(Counter(ui::kPrdTotal), "00016");
  EXPECT_EQ(Counter(ui::kPrdFailure), "00000");
  EXPECT_EQ(Counter(ui::kPrdSuccess), "00016");
  EXPECT_EQ(Page().SuccessList()->topLevelItemCount(), 16);
  EXPECT_EQ(Page().FailureList()->topLevelItemCount(), 0);
  QTreeWidgetItem* row = Item("1-1-3");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->background(ui::kColPrompt).color().rgb() & 0xFFFFFF, 0x00FF00u) << "green";
  EXPECT_EQ(row->data(ui::kColProgress, ui::kPercentRole).toInt(), 100);
  EXPECT_EQ(row->text(ui::kColPrompt), "Succeeded") << "also after the device's final reset";
}

TEST_F(ProductionWindow, ADeviceThatFailsStaysRedWithItsMessageInTheFailureList) {
  Start(R"({"kind": "status", "opcode": "0x15", "count": 0})");
  RunTheLine();
  EXPECT_EQ(Counter(ui::kPrdTotal), "00016");
  EXPECT_EQ(Counter(ui::kPrdSuccess), "00015");
  EXPECT_EQ(Counter(ui::kPrdFailure), "00001");
  ASSERT_EQ(Page().FailureList()->topLevelItemCount(), 1);
  QTreeWidgetItem* failure = Page().FailureList()->topLevelItem(0);
  EXPECT_EQ(failure->text(0), "1-2-8");
  EXPECT_FALSE(failure->text(2).isEmpty());
  QTreeWidgetItem* row = Item("1-2-8");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->background(ui::kColPrompt).color().rgb() & 0xFFFFFF, 0xFF0000u) << "red";
  EXPECT_EQ(row->text(ui::kColPrompt), failure->text(2)) << "the row says why, as the list does";
  EXPECT_EQ(Item("1-2-7")->background(ui::kColPrompt).color().rgb() & 0xFFFFFF, 0x00FF00u);
}

}  // namespace
}  // namespace tessel::testing
