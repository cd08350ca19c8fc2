// The daemon face: the core without any window. The end of the session arrives
// as a signal and takes the same exit path as "Exit" in the tray; SIGHUP reloads.
#include "app/headless.h"

#include <QCoreApplication>

#include <iostream>

#include "app/core.h"
#include "app/run_support.h"
#include "base/platform.h"

namespace korvant {

int RunHeadless() {
  const std::string folder = ProgramFolder::Get();
  DataFolderLock lock;
  if (!PrepareProgramFolder(folder, lock) || !InstallSignalHandlers()) return 1;
  int argc = 1;
  char name[] = "korvant";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName("KORVANT");

  KorvantCore core(folder);
  WatchSignals(core);
  QObject::connect(&core, &KorvantCore::Exited, &app, &QCoreApplication::quit, Qt::QueuedConnection);
  core.Start();
  StartAdministration(core);
  std::cout << "KORVANT running on " << folder << std::endl;
  return app.exec();
}

}  // namespace korvant
