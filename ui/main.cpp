// TesselUpgrade: the window over the application core.
#include <QApplication>
#include <QMessageBox>
#include <cstdio>

#include "app/app_core.h"
#include "app/app_paths.h"
#include "ui/fonts.h"
#include "ui/main_window.h"
#include "ui/start_options.h"
#include "ui/usb_host_choice.h"

int main(int argc, char** argv) {
  using namespace tessel;
  // Our options first: a wrong one is told without a display.
  ui::StartOptions options;
  std::string error;
  // Qt's own options are removed before parsing. On failure, the error and the help text go to
  // stderr and the exit code is 2.
  if (!ui::ParseStartOptions(ui::WithoutQtOptions(argc, argv), options, error)) {
    std::fprintf(stderr, "TesselUpgrade: %s\n%s", error.c_str(), ui::kStartOptionsHelp);
    return 2;
  }
  if (options.help) {
    std::fputs(ui::kStartOptionsHelp, stdout);
    return 0;
  }
  QApplication app(argc, argv);

  AppCoreOptions coreOptions;
  coreOptions.paths = ResolveAppPaths();
  ui::UsbHostChoice usb = ui::OpenUsbHostChoice(options.scenePath, coreOptions.paths.programFolder);
  // A scene path that cannot be opened is fatal. Without a scene path, a missing USB host is only
  // reported below.
  if (!options.scenePath.empty() && !usb.host) {
    std::fprintf(stderr, "TesselUpgrade: %s\n", usb.error.c_str());
    return 2;
  }
  // Without USB the window still starts, without device monitoring.
  if (!usb.host) std::fprintf(stderr, "TesselUpgrade: USB is not available here (%s)\n", usb.error.c_str());
  // The core gets a raw pointer while usb keeps ownership. usb is declared before core, so it is
  // destroyed after it.
  coreOptions.host = usb.host.get();
  coreOptions.backends = std::move(usb.backends);
  coreOptions.engineSleep = usb.engineSleep;
  coreOptions.uiLanguage = options.language;
  coreOptions.serviceUrl = options.serviceUrl;
  coreOptions.serviceCaInfo = options.caInfo;
  AppCore core(std::move(coreOptions));
  switch (core.Start()) {
    case AppCore::StartResult::kStarted:
      break;
    case AppCore::StartResult::kSecondInstance:
      return 0;  // another copy runs: show nothing
    case AppCore::StartResult::kLockFailed:
      QMessageBox::critical(nullptr, QStringLiteral("ERROR"), QString::fromStdString(core.StartError()));
      return 1;
  }
  // Set after Start so the application font follows the language the core settled on.
  QApplication::setFont(ui::ArtworkFont(core.Wizard().Language(), 13, QFont::Normal));
  // The production layout is used when either the command line or the stored settings ask for it.
  ui::MainWindow window(core, {options.production || core.Settings().productionView});
  window.show();
  return app.exec();
}
