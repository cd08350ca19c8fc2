#include "app/run_support.h"

#include <QSocketNotifier>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <sys/socket.h>
#include <unistd.h>

#include "app/core.h"

namespace korvant {

namespace {
int signalPipe[2] = {-1, -1};

void OnSignal(int) {
  const char byte = 1;
  [[maybe_unused]] auto n = ::write(signalPipe[1], &byte, 1);  // only async-signal-safe work here
}
}  // namespace

bool PrepareProgramFolder(const std::string& folder, DataFolderLock& lock) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec || !std::filesystem::is_directory(folder)) {
    std::cerr << "korvant: cannot create the data folder " << folder << ": " << ec.message() << "\n";
    return false;
  }
  if (!lock.TryAcquire(folder)) {
    std::cerr << "korvant: another korvant is running on " << folder << "\n";
    return false;
  }
  return true;
}

bool InstallExitSignals() {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) {
    std::cerr << "korvant: cannot install signal handlers\n";
    return false;
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}

void WatchExitSignals(KorvantCore& core) {
  auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &core);
  QObject::connect(notifier, &QSocketNotifier::activated, &core, [&core] {
    char byte;
    [[maybe_unused]] auto n = ::read(signalPipe[0], &byte, 1);
    core.RequestExit();
  });
}

}  // namespace korvant
