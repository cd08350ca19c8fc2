// The daemon face: the core without any window. The end of the session arrives
// as a signal and takes the same exit path as "Exit" in the tray; SIGHUP reloads.
#include "app/headless.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app/core.h"
#include "app/run_support.h"
#include "base/platform.h"

namespace korvant {

namespace {

// systemd gives its services JOURNAL_STREAM when stderr goes to the journal, and every unit
// an INVOCATION_ID.
bool UnderSystemd() { return std::getenv("JOURNAL_STREAM") != nullptr || std::getenv("INVOCATION_ID") != nullptr; }

}  // namespace

int RunHeadless(bool logToStderr) {
  // First of all: a stop asked for during the start-up is then taken once the start is done.
  if (!InstallSignalHandlers()) return 1;
  const std::string folder = ProgramFolder::Get();
  DataFolderLock lock;
  if (!PrepareProgramFolder(folder, lock)) return 1;
  int argc = 1;
  char name[] = "korvant";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName("KORVANT");

  KorvantCore core(folder);
  core.SetLogEcho(logToStderr || UnderSystemd() ? LogEcho::All : LogEcho::Problems);
  WatchSignals(core);
  QObject::connect(&core, &KorvantCore::Exited, &app, &QCoreApplication::quit, Qt::QueuedConnection);
  core.Start();
  if (!core.ServerListening() && core.ServerProblemIsLasting()) {
    // Every account delivers through the local server: without it no mail reaches the user,
    // and a daemon that stayed would look healthy to systemd. The reason and the remedy
    // have been said on stderr. A port in use is retried instead: its holder (often the
    // daemon's own previous run, still ending) may give it up any moment.
    std::cerr << "korvant: ending, since no mail can reach a mail program without the local server\n";
    core.RequestExit();
    return kExitNoLocalServer;
  }
  StartAdministration(core);
  std::cout << "KORVANT running on " << folder << std::endl;
  const int status = app.exec();
  // A thread that did not end in time must not run on into the teardown of what it uses.
  // Everything was saved, and its message's safety copy is filtered again at the next start.
  if (core.ThreadsStillRunning()) {
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

}  // namespace korvant
