/*
 * Starts the desktop program: it checks for a display and the data-folder lock, creates the
 * QApplication, the core, the account editor and the main window, wires up the exit and
 * session-end signals and runs the event loop. The order is fixed: the lock is tried before
 * anything is built, the core starts before the form finishes creating, and the form is shown
 * last. A second start on a folder that another korvant holds gets an explanatory notice instead
 * of a window.
 */
#include "ui/desktop.h"

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QSessionManager>
#include <QTimer>

#include <filesystem>
#include <iostream>
#include <memory>

#include "app/core.h"
#include "app/run_support.h"
#include "base/platform.h"
#include "ui/account_editor.h"
#include "ui/design_font.h"
#include "ui/gui_form.h"
#include "ui/screenshots.h"

namespace korvant::ui {

namespace {
// Any one of the three environment variables being non-empty counts as a display.
bool DisplayAvailable() {
  return !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || !qEnvironmentVariableIsEmpty("DISPLAY") ||
         !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

// The one application object of the window; none is made where one exists already (the tests).
std::unique_ptr<QApplication> MakeApplication() {
  // Returns null where an application already exists, and RunDesktop then runs on that instance.
  if (QCoreApplication::instance() != nullptr) return nullptr;
  // Static because QApplication keeps using argc and argv for as long as it lives.
  static int argc = 1;
  static char name[] = "korvant";
  static char* argv[] = {name, nullptr};
  auto app = std::make_unique<QApplication>(argc, argv);
  // No display name: the window system would append it to every title ("Account Editor (NEW) - KORVANT").
  QApplication::setApplicationName("KORVANT");
  QApplication::setQuitOnLastWindowClosed(false);  // the program lives on in the tray
  UseDesignFont();
  return app;
}

// Started from a menu, nobody reads stderr: without a window the start looks like nothing at all.
int RefuseBesideOtherKorvant(const std::string& folder, const DesktopOptions& options) {
  std::cerr << "korvant: another korvant is running on " << folder << "\n";
  QMessageBox box(QMessageBox::Information, "KORVANT", OtherKorvantNotice(folder), QMessageBox::Ok);
  box.setTextInteractionFlags(Qt::TextSelectableByMouse);  // the commands can be copied
  // Three ways to show the notice: the caller's hook, a saved picture in screenshot mode, or a
  // modal box that waits for the user.
  if (options.showNotice) {
    options.showNotice(box);
  } else if (!options.screenshotDir.empty()) {
    box.show();
    SaveWindowPicture(box, QDir(QString::fromStdString(options.screenshotDir)).filePath("12-other-korvant.png"));
  } else {
    box.exec();
  }
  return 1;
}

}  // namespace

QString OtherKorvantNotice(const std::string& folder) {
  return QString("Another KORVANT is already running on the data folder %1 - most likely the background service "
                 "(korvant --headless). Only one KORVANT can use a data folder at a time.\n\n"
                 "To use this window instead, stop the service, then start KORVANT again:\n"
                 "    systemctl --user stop korvant\n"
                 "(and \"systemctl --user disable korvant\" so that it does not start at the next log-in; a "
                 "korvant started by hand ends with Ctrl+C or \"kill\").\n\n"
                 "Or leave the service running and use the command line, which works beside it: "
                 "\"korvant account list\", \"korvant account add ...\", \"korvant config set ...\", "
                 "\"korvant spam list\" (korvant --help, man korvant).")
      .arg(QString::fromStdString(folder));
}

int RunDesktop(const DesktopOptions& options) {
  const std::string folder = ProgramFolder::Get();
  DataFolderLock lock;
  // An autostart ends quietly with status 0 when the folder was never set up or is already locked,
  // without any notice.
  if (options.autostart && (!IsSetUp(folder) || !lock.TryAcquire(folder))) return 0;
  if (!DisplayAvailable()) {
    std::cerr << "korvant-desktop: no display (DISPLAY is not set); `korvant --headless` filters without a window\n";
    return 1;
  }
  const std::unique_ptr<QApplication> app = MakeApplication();
  std::error_code ec;
  // Only an existing folder is locked here; where it does not exist yet, PrepareProgramFolder gets
  // the lock still unheld.
  if (std::filesystem::is_directory(folder, ec) && !lock.TryAcquire(folder))
    return RefuseBesideOtherKorvant(folder, options);
  if (!PrepareProgramFolder(folder, lock) || !InstallSignalHandlers()) return 1;

  TAccountEditorForm editor;
  KorvantCore core(folder);
  TGUIForm form(core, editor);
  WatchSignals(core);
  // exit(), not quit(): quit() first asks the windows to close, and the main window only hides.
  QObject::connect(&core, &KorvantCore::Exited, qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
  QObject::connect(qApp, &QGuiApplication::commitDataRequest, &form,
                   [&form](QSessionManager&) { form.SessionEnding(); }, Qt::DirectConnection);
  core.Start();
  StartAdministration(core);
  form.FinishCreate();

  // Screenshot mode keeps the window up, waits 500 ms for it to lay out and paint, writes the
  // pictures and then ends through the same path as the Exit command.
  if (!options.screenshotDir.empty()) {
    form.StayShownAtStart();
    QTimer::singleShot(500, &form, [&] {
      const bool written = TakeScreenshots(form, editor, QString::fromStdString(options.screenshotDir));
      if (!written) std::cerr << "korvant: could not write the screenshots into " << options.screenshotDir << "\n";
      form.ExitKORVANTClick();
    });
  }
  form.show();
  // Returns the status given to QCoreApplication::exit.
  return QApplication::exec();
}

}  // namespace korvant::ui
