#include "ui/desktop.h"

#include <QApplication>
#include <QSessionManager>
#include <QTimer>

#include <iostream>

#include "app/core.h"
#include "app/run_support.h"
#include "base/platform.h"
#include "ui/account_editor.h"
#include "ui/design_font.h"
#include "ui/gui_form.h"
#include "ui/screenshots.h"

namespace korvant::ui {

namespace {
bool DisplayAvailable() {
  return !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || !qEnvironmentVariableIsEmpty("DISPLAY") ||
         !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

}  // namespace

int RunDesktop(const DesktopOptions& options) {
  const std::string folder = ProgramFolder::Get();
  DataFolderLock lock;
  if (options.autostart && (!IsSetUp(folder) || !lock.TryAcquire(folder))) return 0;
  if (!DisplayAvailable()) {
    std::cerr << "korvant-desktop: no display (DISPLAY is not set); `korvant --headless` filters without a window\n";
    return 1;
  }
  if (!PrepareProgramFolder(folder, lock) || !InstallSignalHandlers()) return 1;

  static int argc = 1;
  static char name[] = "korvant";
  static char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  // No display name: the window system would append it to every title ("Account Editor (NEW) - KORVANT").
  QApplication::setApplicationName("KORVANT");
  QApplication::setQuitOnLastWindowClosed(false);  // the program lives on in the tray
  UseDesignFont();

  TAccountEditorForm editor;
  KorvantCore core(folder);
  TGUIForm form(core, editor);
  WatchSignals(core);
  // exit(), not quit(): quit() first asks the windows to close, and the main window only hides.
  QObject::connect(&core, &KorvantCore::Exited, &app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
  QObject::connect(&app, &QGuiApplication::commitDataRequest, &form,
                   [&form](QSessionManager&) { form.SessionEnding(); }, Qt::DirectConnection);
  core.Start();
  StartAdministration(core);
  form.FinishCreate();

  if (!options.screenshotDir.empty()) {
    form.StayShownAtStart();
    QTimer::singleShot(500, &form, [&] {
      const bool written = TakeScreenshots(form, editor, QString::fromStdString(options.screenshotDir));
      if (!written) std::cerr << "korvant: could not write the screenshots into " << options.screenshotDir << "\n";
      form.ExitKORVANTClick();
    });
  }
  form.show();
  return app.exec();
}

}  // namespace korvant::ui
