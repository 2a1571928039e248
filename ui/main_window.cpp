/*
 * Hosts the wizard page and the production page in a frameless window, shows one of them, and
 * turns their signals and the language menu into calls on AppCore. Events posted to the core's
 * queue reach the window through a wakeup callback, which uses a queued invocation to run
 * DrainEvents on the window's thread. The callback holds a shared Waker whose window pointer the
 * destructor clears under a mutex. DrainEvents hands each event to the core, then redraws the
 * wizard at once or the production page through a single-shot timer; user actions call the core
 * and then RenderNow.
 */
#include "ui/main_window.h"

#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QScreen>
#include <QStackedLayout>
#include <QTimer>
#include <QWindow>

#include "tessel_version.h"
#include "ui/artwork.h"
#include "ui/image_button.h"
#include "ui/language_menu.h"
#include "ui/production_page.h"
#include "ui/wizard_page.h"

namespace tessel::ui {

namespace {

// Each language action carries kLanguageCommandBase plus its index as data, and OnLanguageCommand
// subtracts the base again; the third language is command 5002.
constexpr int kLanguageCommandBase = 5000;
constexpr int kLanguageMenuId = 500;
constexpr int kDialogId = 102;
// The production screen is redrawn at most this often; its rows change with
// every progress report of up to 16 devices.
constexpr int kProductionRenderMs = 100;
constexpr const char* kProgramName = "TesselUpgrade";

// Adds the icon at four sizes, each at ratio 1 and 2, eight pixmaps in all.
QIcon WindowIcon() {
  QIcon icon;
  for (int size : {16, 32, 64, 128}) {
    for (qreal ratio : {1.0, 2.0}) icon.addPixmap(ArtworkPixmap(kIconArtwork, QSize(size, size), ratio));
  }
  return icon;
}

// " V" + the program's version ("1.0.0.0"): what the window's title ends with.
QString VersionSuffix() { return QStringLiteral(" V" TESSEL_VERSION_TEXT); }

}  // namespace

MainWindow::MainWindow(AppCore& core, MainWindowOptions options, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint), core_(core), options_(options) {
  setObjectName(QStringLiteral("TesselUpgrade"));
  setWindowIcon(WindowIcon());
  setFocusPolicy(Qt::StrongFocus);
  const WizardView& view = core_.Wizard().View();
  // The window size is fixed: the production size, or the size the wizard's view model gives.
  setFixedSize(options_.production ? QSize(kProductionWidth, kProductionHeight) : QSize(view.width, view.height));

  wizard_ = new WizardPage(core_.Wizard().Language(), this);
  production_ = new ProductionPage(core_.Production(), this);
  pages_ = new QStackedLayout(this);
  pages_->setContentsMargins(0, 0, 0, 0);
  pages_->addWidget(wizard_);
  pages_->addWidget(production_);
  // Both pages are created and kept; the option only decides which one the stack shows.
  pages_->setCurrentWidget(options_.production ? static_cast<QWidget*>(production_) : wizard_);

  connect(wizard_, &WizardPage::Clicked, this, &MainWindow::OnWizardClick);
  connect(production_, &ProductionPage::CloseWanted, this, &QWidget::close);
  connect(production_, &ProductionPage::MinimiseWanted, this, &QWidget::showMinimized);
  connect(production_, &ProductionPage::TitleChanged, this, &MainWindow::UpdateTitle);
  connect(production_, &ProductionPage::FirmwareWanted, this, &MainWindow::ChooseFirmware);
  connect(production_, &ProductionPage::DemoWanted, this, &MainWindow::ChooseDemo);

  // The language menu: one item per language of config.ini, texts from the
  // language files.
  languageMenu_ = new QMenu(this);
  languageMenu_->setObjectName(QStringLiteral("languageMenu"));
  MultiLanguage* languages = core_.Languages();
  // One checkable action per language, created with empty text that the language files fill once
  // the menu is registered. With no language object the menu stays empty.
  for (size_t i = 0; languages && i < languages->Count(); ++i) {
    QAction* action = languageMenu_->addAction(QString());
    action->setCheckable(true);
    action->setData(kLanguageCommandBase + static_cast<int>(i));
    connect(action, &QAction::triggered, this,
            [this, i] { OnLanguageCommand(kLanguageCommandBase + static_cast<int>(i)); });
  }
  connect(production_, &ProductionPage::LanguageMenuWanted, this, [this](const QPoint& at) { languageMenu_->popup(at); });
  menuAdapter_ = std::make_unique<QtLanguageMenu>(languageMenu_);
  // An empty title means the wizard's own title for the current language.
  UpdateTitle({});
  if (languages) {
    // Registered only after the actions exist, since the adapter finds items by position in the
    // live menu.
    languages->RegisterMenu(menuAdapter_.get(), kLanguageMenuId);
    languages->RegisterWindow(production_, kDialogId);
    languages->SetLanguageString();
    const QList<QAction*> actions = languageMenu_->actions();
    // The current language's action is checked only if its index is in range; a negative Current()
    // leaves all actions unchecked.
    if (languages->Current() >= 0 && languages->Current() < actions.size()) actions[languages->Current()]->setChecked(true);
  }

  productionTimer_ = new QTimer(this);
  // Single-shot and started only when idle, so a burst of events within 100 ms leads to one
  // production render.
  productionTimer_->setSingleShot(true);
  productionTimer_->setInterval(kProductionRenderMs);
  connect(productionTimer_, &QTimer::timeout, this, [this] { production_->Render(core_.Production().View()); });

  // Centred on the screen it opens on.
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - QPoint(width() / 2, height() / 2));

  waker_ = std::make_shared<Waker>();
  waker_->window = this;
  // The lambda holds a copy of the shared Waker rather than the window itself, so it stays valid
  // after the window is gone. Its lock pairs with the one in the destructor.
  core_.Events().SetWakeup([waker = waker_] {
    std::lock_guard<std::mutex> lock(waker->lock);
    if (waker->window)
      QMetaObject::invokeMethod(waker->window, [window = waker->window] { window->DrainEvents(); }, Qt::QueuedConnection);
  });
  // What was posted before the window listened (start-up's boxes, the default firmware).
  DrainEvents();
  // Draws both pages once, whatever DrainEvents found.
  RenderNow();
}

MainWindow::~MainWindow() {
  {
    // The pointer is cleared under the lock before anything else, so a wakeup running at the same
    // time either finishes queuing first or sees null. The callback is then removed from the core.
    std::lock_guard<std::mutex> lock(waker_->lock);
    waker_->window = nullptr;
  }
  core_.Events().SetWakeup({});
  // The language object outlives the window: it must not keep the pages.
  if (MultiLanguage* languages = core_.Languages()) {
    languages->Unregister(production_);
    languages->Unregister(menuAdapter_.get());
  }
}

QList<QMessageBox*> MainWindow::MessageBoxes() const { return findChildren<QMessageBox*>(); }

void MainWindow::DrainEvents() {
  // Each event reaches the core before anything is drawn, so the views read the state it leaves
  // behind.
  for (const AppEvent& event : core_.Events().Drain()) {
    core_.HandleEvent(event);
    if (event.kind == AppEventKind::kErrorBox) ShowErrorBox(event);
    // Every step of the one device's percentage is drawn, also when a busy
    // moment let several pile up: the number and the bar count visibly.
    if (!options_.production) wizard_->Render(core_.Wizard().View());
  }
  // The production page is drawn at most once per timer interval, after the whole batch.
  if (options_.production) ScheduleProductionRender();
}

void MainWindow::RenderNow() {
  // Stopping the timer drops any pending production render, which the immediate render below makes
  // redundant.
  productionTimer_->stop();
  wizard_->Render(core_.Wizard().View());
  production_->Render(core_.Production().View());
}

void MainWindow::ScheduleProductionRender() {
  if (!productionTimer_->isActive()) productionTimer_->start();
}

void MainWindow::ShowErrorBox(const AppEvent& event) {
  // wParam 1 selects the program name as the caption; any other value gives ERROR.
  const QString caption = event.wParam == 1 ? QString::fromLatin1(kProgramName) : QStringLiteral("ERROR");
  auto* box = new QMessageBox(QMessageBox::Critical, caption, QString::fromStdString(event.text), QMessageBox::Ok, this);
  // The box deletes itself when closed. Because open() returns at once, several boxes can be up
  // together, and MessageBoxes() finds those still open.
  box->setAttribute(Qt::WA_DeleteOnClose);
  // Window-modal and without a loop of its own: the events keep coming.
  box->open();
}

void MainWindow::OnWizardClick(int id) {
  WizardController& wizard = core_.Wizard();
  // Close and Finish both close the window, which still goes through closeEvent and the core's
  // consent, and unknown ids are ignored. Only the four core commands are followed by a wizard
  // redraw.
  switch (id) {
    case kCtlDownload: wizard.OnDownload(); break;
    case kCtlUpgrade: wizard.OnUpgrade(); break;
    case kCtlRefresh: wizard.OnRefresh(); break;
    case kCtlBack: wizard.OnBack(); break;
    case kCtlClose:
    case kCtlFinish: close(); return;
    case kCtlMinimise: showMinimized(); return;
    default: return;
  }
  wizard_->Render(wizard.View());
}

void MainWindow::OnLanguageCommand(int command) {
  const int index = command - kLanguageCommandBase;
  // An index the core refuses leaves the checks and the display as they were.
  if (!core_.SelectLanguage(index)) return;
  const QList<QAction*> actions = languageMenu_->actions();
  for (int i = 0; i < actions.size(); ++i) actions[i]->setChecked(i == index);
  RenderNow();
}

void MainWindow::UpdateTitle(const QString& languageTitle) {
  const QString base = languageTitle.isEmpty()
                           ? QString::fromStdString(WizardTextsFor(core_.Wizard().Language()).title)
                           : languageTitle;
  // The version suffix ends every title, and the finished text is passed on to the production
  // page.
  setWindowTitle(base + VersionSuffix());
  production_->SetWindowTitleText(windowTitle());
}

void MainWindow::ChooseFirmware() {
  // The dialog opens in the folder of the previously chosen firmware.
  const QString start = QFileInfo(QString::fromStdString(core_.Settings().preFirmware)).absolutePath();
  const QString path = QFileDialog::getOpenFileName(
      this, QString(), start, QStringLiteral("Firmware(*.img)/Loader(*.bin) (*.img *.bin);;All File(*.*) (*)"));
  if (path.isEmpty()) return;
  core_.Production().ChooseFirmware(path.toStdString());
  RenderNow();
}

void MainWindow::ChooseDemo() {
  const QString path = QFileDialog::getOpenFileName(this, QString(), QString::fromStdString(core_.Choices().demoPath));
  if (path.isEmpty()) return;
  core_.Production().ChooseDemo(path.toStdString(), true);
  RenderNow();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // Refused while a device is upgraded: the core says so.
  if (!core_.Closed() && !core_.Close()) {
    event->ignore();
    return;
  }
  // What the close itself had to say (a package that could not be deleted).
  for (const AppEvent& e : core_.Events().Drain()) {
    if (e.kind == AppEventKind::kErrorBox)
      QMessageBox::critical(this, QStringLiteral("ERROR"), QString::fromStdString(e.text));
  }
  event->accept();
}

void MainWindow::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Escape:
    case Qt::Key_Return:
    case Qt::Key_Enter:
      event->accept();  // never the end of the window
      return;
    default:
      QWidget::keyPressEvent(event);
  }
}

void MainWindow::mousePressEvent(QMouseEvent* event) {
  // A left press anywhere on the window starts a system move, since the frameless window has no
  // title bar to drag.
  if (event->button() == Qt::LeftButton && windowHandle()) {
    windowHandle()->startSystemMove();
    event->accept();
    return;
  }
  QWidget::mousePressEvent(event);
}

void MainWindow::contextMenuEvent(QContextMenuEvent* event) {
  // With no languages the menu has no actions, and a right-click does nothing.
  if (!languageMenu_->actions().isEmpty()) languageMenu_->popup(event->globalPos());
}

}  // namespace tessel::ui
