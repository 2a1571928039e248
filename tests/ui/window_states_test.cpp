// The window offscreen over a core without devices: every display state in
// each language drawn as the view model says, the texts in their language and
// whole, the pictures sharp at 2x, the keys and the close that must not end
// it, the language menu and the message boxes.
#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QtMath>
#include <set>

#include "app/device_monitor.h"
#include "ui/artwork.h"
#include "ui/image_button.h"
#include "ui/main_window.h"
#include "ui/production_page.h"
#include "ui/start_options.h"
#include "ui/wizard_page.h"
#include "window_rig.h"

namespace tessel::testing {
namespace {

using ui::MainWindow;

// A window over a started core with the fake scan clock and a fake launcher, so a test can decide
// when a started upgrade finishes, as the close test does with Finish.
class WindowTest : public ::testing::Test {
 protected:
  // The config has no System lines, so there is no service address; with no bus the core has no
  // devices. The launcher is swapped after the core is built and before Start.
  void StartCore(const std::string& lang, emu::EmulatedBus* bus = nullptr) {
    WriteShippedConfig(folder_, "");
    AppCoreOptions options = TestCoreOptions(folder_, bus, &clock_);
    options.uiLanguage = lang;
    core_ = std::make_unique<AppCore>(options);
    launcher_ = UseFakeLauncher(*core_);
    ASSERT_EQ(core_->Start(), AppCore::StartResult::kStarted);
    window_ = std::make_unique<MainWindow>(*core_, ui::MainWindowOptions{});
    window_->show();
  }
  // The window is built over *core_, so it goes before the core.
  void TearDown() override {
    window_.reset();
    core_.reset();
  }

  AppFolder folder_;
  fakes::FakeScanClock clock_;
  std::unique_ptr<AppCore> core_;
  std::unique_ptr<MainWindow> window_;
  // Set by StartCore; null until then.
  FakeLauncher* launcher_ = nullptr;
};

// One language's case: code is passed as the core's uiLanguage and, without its hyphens, names the
// test.
struct LanguageCase {
  const char* code;
  // Texts of the string table, as the design gives them.
  const char* headline;
  const char* upgradingNotice;
};

class WizardStates : public WindowTest, public ::testing::WithParamInterface<LanguageCase> {};

TEST_P(WizardStates, EveryStateIsDrawnAsTheViewModelSays) {
  const LanguageCase& lang = GetParam();
  StartCore(lang.code);
  WizardController& wizard = core_->Wizard();
  ui::WizardPage* page = window_->Wizard();
  EXPECT_EQ(window_->size(), QSize(750, 560));
  // Each state is set and then rendered at once, so the page is compared with the view of that
  // same state.
  for (int state : {0, 1, 2, 3, 4, 6, 7, 8, 9}) {
    SCOPED_TRACE("state " + std::to_string(state));
    wizard.SetUiState(state);
    window_->RenderNow();
    const WizardView& view = wizard.View();
    // rgb() carries the alpha in its top byte; the mask keeps the 24-bit colour the view holds,
    // e.g. opaque 0xFF1E90FF becomes 0x1E90FF.
    EXPECT_EQ(page->Background().rgb() & 0xFFFFFF, view.background);
    EXPECT_EQ(page->Band().rgb() & 0xFFFFFF, view.band);
    for (const ControlView& c : view.controls) {
      SCOPED_TRACE("control " + std::to_string(c.id));
      QWidget* w = page->Control(c.id);
      ASSERT_NE(w, nullptr);
      EXPECT_EQ(w->isVisible(), c.visible);
      // A hidden control is checked only for being hidden; its state, place and text are not
      // compared.
      if (!c.visible) continue;
      EXPECT_EQ(w->isEnabled(), c.enabled);
      EXPECT_EQ(w->geometry(), QRect(c.rect.x, c.rect.y, c.rect.width, c.rect.height));
      if (auto* label = qobject_cast<QLabel*>(w)) {
        EXPECT_EQ(label->text().toStdString(), c.text);
        // Nothing is cut: the text fits its control in its font.
        EXPECT_LE(QFontMetrics(label->font()).horizontalAdvance(label->text()), w->width());
        // Every character must have a glyph in the label's own font; the failing code point is
        // printed.
        for (QChar ch : label->text()) EXPECT_TRUE(QFontMetrics(label->font()).inFont(ch)) << int(ch.unicode());
      }
      if (auto* button = qobject_cast<ui::ImageButton*>(w)) {
        EXPECT_EQ(button->Faces(), c.image);
        // The button shows face 0 when enabled and face 2 when disabled.
        EXPECT_EQ(button->CurrentFace(), c.enabled ? 0 : 2);
      }
      if (auto* picture = qobject_cast<ui::PictureWidget*>(w)) {
        // A picture control shows the first id of its image list.
        EXPECT_EQ(picture->Picture(), c.image[0]);
      }
    }
  }
  // The texts in the window's language.
  wizard.SetUiState(6);
  // After the loop, states 6 and 2 are set again to check two texts against the design's wording.
  window_->RenderNow();
  EXPECT_EQ(page->Label(kCtlUpgradingNotice)->text(), QString::fromUtf8(lang.upgradingNotice));
  wizard.SetUiState(2);
  window_->RenderNow();
  EXPECT_EQ(page->Label(kCtlHeadline)->text(), QString::fromUtf8(lang.headline));
}

INSTANTIATE_TEST_SUITE_P(Languages, WizardStates,
                         ::testing::Values(LanguageCase{"zh-CN", "固件升级", "正在更新设备固件，完成之前请勿进行任何操作！"},
                                           LanguageCase{"zh-TW", "固件升級", "正在更新設備固件，完成之前請勿進行任何操作！"},
                                           LanguageCase{"en", "Firmware upgrade",
                                                        "Do not take any action on device until firmware upgrading is "
                                                        "complete!"}),
                         [](const auto& info) {
                           std::string name = info.param.code;
                           name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                           return name;
                         });

TEST_F(WindowTest, EscapeAndEnterNeverCloseIt) {
  StartCore("en");
  for (int key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter}) {
    // Each key goes both to the window and to a label inside the wizard page.
    QTest::keyClick(window_.get(), static_cast<Qt::Key>(key));
    QTest::keyClick(window_->Wizard()->Control(kCtlVersionText), static_cast<Qt::Key>(key));
  }
  EXPECT_TRUE(window_->isVisible());
  EXPECT_FALSE(core_->Closed());
}

TEST_F(WindowTest, AClosedWhileADeviceUpgradesIsRefusedThenTheCloseButtonEndsIt) {
  auto bus = OneControllerBus(4);
  StartCore("en", bus.get());
  ASSERT_EQ(bus->Plug({1, {1}}, LoaderDevice("TSL1")), platform::UsbStatus::kOk);
  // The monitor's Step sees the configured device, and StartPendingDevices starts one run through
  // the fake launcher, which stays running until Finish.
  ASSERT_TRUE(bus->WaitConfigured({1, {1}}, 5000));
  core_->Monitor()->Step();
  ASSERT_EQ(core_->Monitor()->StartPendingDevices(), 1);

  // While that run is going, both close() and the close button are refused.
  EXPECT_FALSE(window_->close());
  window_->Wizard()->Button(kCtlClose)->click();
  EXPECT_TRUE(window_->isVisible());
  EXPECT_FALSE(core_->Closed());

  // Finishing the run with code 0 lets the same button end the program.
  launcher_->Finish(0);
  window_->Wizard()->Button(kCtlClose)->click();
  EXPECT_FALSE(window_->isVisible());
  EXPECT_TRUE(core_->Closed());
}

TEST_F(WindowTest, TheTitleCarriesTheVersionAndTheLanguageMenuRelabelsOnlyTheProductionScreen) {
  StartCore("en");
  EXPECT_EQ(window_->windowTitle(), "TesselUpgrade V1.0.0.0");
  QMenu* menu = window_->LanguageMenu();
  ASSERT_EQ(menu->actions().size(), 3);
  EXPECT_EQ(menu->actions()[0]->text(), "English");
  EXPECT_EQ(menu->actions()[1]->text(), QString::fromUtf8("简体中文"));
  EXPECT_TRUE(menu->actions()[0]->isChecked());
  auto* firmware = qobject_cast<QPushButton*>(window_->Production()->Control(ui::kPrdFirmware));
  EXPECT_EQ(firmware->text(), "Firmware");

  // Command 5001 picks the second menu entry, Simplified Chinese; only the production screen and
  // the menu's check marks change.
  window_->OnLanguageCommand(5001);
  EXPECT_EQ(firmware->text(), QString::fromUtf8("固件"));
  EXPECT_EQ(qobject_cast<QPushButton*>(window_->Production()->Control(ui::kPrdStart))->text(), QString::fromUtf8("运行"));
  EXPECT_TRUE(menu->actions()[1]->isChecked());
  EXPECT_FALSE(menu->actions()[0]->isChecked());
  EXPECT_TRUE(window_->windowTitle().endsWith(" V1.0.0.0")) << window_->windowTitle().toStdString();
  // The wizard's texts follow the string table of its own language.
  core_->Wizard().SetUiState(2);
  window_->RenderNow();
  // The wizard keeps the core's language, English here, whatever the menu says.
  EXPECT_EQ(window_->Wizard()->Label(kCtlHeadline)->text(), "Firmware upgrade");

  // The language already chosen: nothing happens.
  firmware->setText("kept");
  // Choosing the language already selected relabels nothing, so the hand-set text survives.
  window_->OnLanguageCommand(5001);
  EXPECT_EQ(firmware->text(), "kept");
}

TEST_F(WindowTest, TheCoresErrorsBecomeErrorBoxes) {
  StartCore("en");
  // The box comes through the event loop, hence the wait before it is looked at.
  core_->Events().Post(AppEventKind::kErrorBox, 0, 0, "Loading sn.dat failed!");
  ASSERT_TRUE(RunUntil([&] { return !window_->MessageBoxes().isEmpty(); }));
  QMessageBox* box = window_->MessageBoxes().front();
  EXPECT_EQ(box->windowTitle(), "ERROR");
  EXPECT_EQ(box->text(), "Loading sn.dat failed!");
  EXPECT_EQ(box->icon(), QMessageBox::Critical);
  box->accept();
}

TEST(Artwork, EveryPictureOfTheViewIsDrawnSharpAtEveryRatio) {
  std::set<int> ids;
  // Collects every non-zero image id that states 0, 2, 7 and 8 use in the three languages.
  for (UiLang lang : {UiLang::kZhCn, UiLang::kZhTw, UiLang::kEn}) {
    WizardView view = MakeWizardView();
    for (int state : {0, 2, 7, 8}) {
      ApplyWizardState(view, state, lang, {});
      for (const ControlView& c : view.controls)
        for (int id : c.image)
          if (id != 0) ids.insert(id);
    }
  }
  // The expected count is checked here, so that a picture dropped from or added to the views shows
  // up.
  EXPECT_EQ(ids.size(), 72u) << "pictures, faces and the band of the three languages";
  for (int id : ids) {
    const QSize size = ui::ArtworkSize(id);
    ASSERT_FALSE(size.isEmpty()) << id;
    const QImage one = ui::ArtworkPixmap(id, size, 1.0).toImage();
    const QImage two = ui::ArtworkPixmap(id, size, 2.0).toImage();
    // A ratio of 1.5 rounds up: a 75×31 picture gives qCeil(112.5)×qCeil(46.5) = 113×47.
    const QImage half = ui::ArtworkPixmap(id, size, 1.5).toImage();
    EXPECT_EQ(two.size(), size * 2) << id;
    EXPECT_EQ(half.size(), QSize(qCeil(size.width() * 1.5), qCeil(size.height() * 1.5))) << id;
    // Drawn at 2x, not blown up from 1x: the 2x picture has detail the 1x one lacks.
    const QImage blownUp = one.scaled(two.size(), Qt::IgnoreAspectRatio, Qt::FastTransformation);
    EXPECT_NE(blownUp.convertToFormat(QImage::Format_ARGB32), two.convertToFormat(QImage::Format_ARGB32)) << id;
    // Not blank: more than one colour.
    bool varied = false;
    for (int y = 0; y < one.height() && !varied; ++y)
      for (int x = 0; x < one.width() && !varied; ++x) varied = one.pixel(x, y) != one.pixel(0, 0);
    EXPECT_TRUE(varied) << id;
  }
  // An id with no artwork gives an empty size.
  EXPECT_TRUE(ui::ArtworkSize(9999).isEmpty());
}

TEST(StartOptions, WhatTheWindowTakes) {
  // One parse: the arguments, whether they are taken, the expected fields or the exact error, and
  // --version's flag, false unless given.
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string scene, service, lang, error;
    bool production;
    bool version = false;
  };
  const Case cases[] = {
      {{}, true, "", "", "", "", false},
      {{"--emulate", "a.json", "--production"}, true, "a.json", "", "", "", true},
      {{"--service=https://127.0.0.1:9/v", "--lang", "zh-TW"}, true, "", "https://127.0.0.1:9/v", "zh-TW", "", false},
      {{"--lang", "fr"}, false, "", "", "", "--lang takes zh-CN, zh-TW or en, not \"fr\"", false},
      {{"--service", "ftp://x"}, false, "", "", "", "--service takes the service's URL (https://...), not \"ftp://x\"", false},
      {{"--emulate"}, false, "", "", "", "--emulate needs a value", false},
      {{"--emulate", "--production"}, false, "", "", "", "--emulate needs a value", false},
      {{"--version"}, true, "", "", "", "", false, true},
      {{"--version=1"}, false, "", "", "", "unknown option \"--version=1\"", false},
      {{"--production=1"}, false, "", "", "", "unknown option \"--production=1\"", false},
      {{"scene.json"}, false, "", "", "", "unknown option \"scene.json\"", false},
  };
  // The error is compared in every case, so a successful parse must leave it empty; fields are
  // checked only when the parse succeeds.
  for (const Case& c : cases) {
    ui::StartOptions options;
    std::string error;
    EXPECT_EQ(ui::ParseStartOptions(c.args, options, error), c.ok) << error;
    EXPECT_EQ(error, c.error);
    if (!c.ok) continue;
    EXPECT_EQ(options.scenePath, c.scene);
    EXPECT_EQ(options.serviceUrl, c.service);
    EXPECT_EQ(options.language, c.lang);
    EXPECT_EQ(options.production, c.production);
    EXPECT_EQ(options.version, c.version);
  }
  const char* argv[] = {"TesselUpgrade", "-platform", "offscreen", "--production", "-reverse", "--lang", "en"};
  // The count 7 is argc; Qt's own options, "-platform" with its value and "-reverse", are dropped,
  // and the rest stay in order.
  EXPECT_EQ(ui::WithoutQtOptions(7, argv), (std::vector<std::string>{"--production", "--lang", "en"}));
}

}  // namespace
}  // namespace tessel::testing
