// The daemon face: the core without any window. The end of the session arrives
// as a signal and takes the same exit path as "Exit" in the tray.
#include "app/headless.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <sys/socket.h>
#include <unistd.h>

#include "app/core.h"
#include "app/data_lock.h"
#include "base/platform.h"

namespace korvant {

namespace {
int signalPipe[2] = {-1, -1};

void OnSignal(int) {
  const char byte = 1;
  [[maybe_unused]] auto n = ::write(signalPipe[1], &byte, 1);  // only async-signal-safe work here
}

bool InstallSignalHandlers() {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}

bool PrepareProgramFolder(const std::string& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec || !std::filesystem::is_directory(folder)) {
    std::cerr << "korvant: cannot create the data folder " << folder << ": " << ec.message() << "\n";
    return false;
  }
  return true;
}
}  // namespace

int RunHeadless() {
  const std::string folder = ProgramFolder::Get();
  if (!PrepareProgramFolder(folder)) return 1;
  DataFolderLock lock;
  if (!lock.TryAcquire(folder)) {
    std::cerr << "korvant: another korvant is running on " << folder << "\n";
    return 1;
  }
  if (!InstallSignalHandlers()) {
    std::cerr << "korvant: cannot install signal handlers\n";
    return 1;
  }
  int argc = 1;
  char name[] = "korvant";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName("KORVANT");

  KorvantCore core(folder);
  QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
  QObject::connect(&notifier, &QSocketNotifier::activated, &core, [&core] {
    char byte;
    [[maybe_unused]] auto n = ::read(signalPipe[0], &byte, 1);
    core.RequestExit();
  });
  QObject::connect(&core, &KorvantCore::Exited, &app, &QCoreApplication::quit, Qt::QueuedConnection);
  core.Start();
  std::cout << "KORVANT running on " << folder << std::endl;
  return app.exec();
}

}  // namespace korvant
