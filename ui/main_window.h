#pragma once
// TesselUpgrade's one window: frameless, of fixed size, centred, with its own
// top band. It shows the wizard (or, for a production line, the production
// screen), drains the core's events on its own thread whenever the core wakes
// it, hands them to the core and draws the core's view models. Closing asks
// the core, which refuses while a device is upgraded; Escape and Enter never
// close it; a press anywhere else drags it.
#include <QWidget>
#include <memory>
#include <mutex>

#include "app/app_core.h"

class QMenu;
class QMessageBox;
class QStackedLayout;
class QTimer;

namespace tessel::ui {

class ProductionPage;
class WizardPage;
class QtLanguageMenu;

struct MainWindowOptions {
  bool production = false;  // the production screen instead of the wizard
};

// The production screen's size; the wizard's is the view model's.
inline constexpr int kProductionWidth = 1100;
inline constexpr int kProductionHeight = 720;

class MainWindow : public QWidget {
  Q_OBJECT
 public:
  // The core must be started; it outlives the window.
  MainWindow(AppCore& core, MainWindowOptions options, QWidget* parent = nullptr);
  ~MainWindow() override;

  WizardPage* Wizard() const { return wizard_; }
  ProductionPage* Production() const { return production_; }
  QMenu* LanguageMenu() const { return languageMenu_; }
  bool ShowsProduction() const { return options_.production; }
  // The message boxes the core asked for and that are still open.
  QList<QMessageBox*> MessageBoxes() const;

  // Hands every queued event to the core and draws the result (what the
  // core's wake-up schedules on this thread).
  void DrainEvents();
  // Draws the view models now.
  void RenderNow();
  // The language menu's command (5000 + index).
  void OnLanguageCommand(int command);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  void OnWizardClick(int id);
  void ShowErrorBox(const AppEvent& event);
  void UpdateTitle(const QString& languageTitle);
  void ScheduleProductionRender();
  void ChooseFirmware();
  void ChooseDemo();

  AppCore& core_;
  MainWindowOptions options_;
  WizardPage* wizard_ = nullptr;
  ProductionPage* production_ = nullptr;
  QStackedLayout* pages_ = nullptr;
  QMenu* languageMenu_ = nullptr;
  std::unique_ptr<QtLanguageMenu> menuAdapter_;
  QTimer* productionTimer_ = nullptr;

  // The core's threads wake the window through this; the window clears it
  // before it goes, under the lock, so that no wake-up reaches a dead window.
  struct Waker {
    std::mutex lock;
    MainWindow* window = nullptr;
  };
  std::shared_ptr<Waker> waker_;
};

}  // namespace tessel::ui
