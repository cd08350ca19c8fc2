/*
 * Prepares the data folder and turns process signals into calls on the core. PrepareProgramFolder
 * creates the folder readable by its owner only, takes its lock and refuses to go on when a data
 * subfolder is a symbolic link. InstallSignalHandlers opens a socket pair, and its handler writes
 * one byte per signal. WatchSignals, which relies on that pair being open, reads those bytes on
 * the main thread and calls ReloadSettings for SIGHUP and RequestExit for the others.
 */
#include "app/run_support.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/admin_socket.h"
#include "app/core.h"
#include "store/outbox.h"

namespace korvant {

namespace {
// Shared by the handler, which writes to [1], and WatchSignals, which reads from [0]; both stay -1
// until InstallSignalHandlers succeeds.
int signalPipe[2] = {-1, -1};

void OnSignal(int signal) {
  // The signal number fits in one byte, so the reader can tell SIGHUP from the others.
  const char byte = static_cast<char>(signal);
  [[maybe_unused]] auto n = ::write(signalPipe[1], &byte, 1);  // only async-signal-safe work here
}
}  // namespace

bool CreateProgramFolder(const std::string& folder, std::error_code& error) {
  namespace fs = std::filesystem;
  if (fs::is_directory(folder, error)) return true;
  // A trailing slash leaves an empty filename, so for "/a/b/" the folder created is "/a/b".
  const fs::path path = fs::path(folder).lexically_normal();
  const fs::path leaf = path.has_filename() ? path : path.parent_path();
  // Parents get the usual rights from create_directories; only the leaf is made by mkdir with mode
  // 0700, which the umask can narrow further.
  fs::create_directories(leaf.parent_path(), error);
  if (error) return false;
  // EEXIST covers a folder created between the first check and here; the final is_directory check
  // still rejects a plain file of that name.
  if (::mkdir(leaf.c_str(), 0700) != 0 && errno != EEXIST) {
    error.assign(errno, std::generic_category());
    return false;
  }
  return fs::is_directory(leaf, error);
}

namespace {
// Every folder korvant writes mail, journals or safety copies into, or reads and deletes from.
constexpr const char* kDataSubfolders[] = {"SPAM", "MAIL", "LANG", "TEMP", "JOURNAL", kOutboxFolderName, "DEBUG"};

// A link there would have mail written (or, for the drop folder, read and deleted) wherever it
// points; korvant refuses to run rather than follow it.
bool SubfoldersAreRealFolders(const std::string& folder) {
  bool real = true;
  for (const char* name : kDataSubfolders) {
    const std::string path = (std::filesystem::path(folder) / name).string();
    struct stat info {};
    // lstat does not follow links, so a missing or real subfolder passes. Every link is reported
    // before false is returned.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) continue;
    std::cerr << "korvant: " << path
              << " is a symbolic link, which KORVANT does not follow inside its data folder; replace it with a real "
                 "folder (move what it points to into one) and start again\n";
    real = false;
  }
  return real;
}
}  // namespace

bool PrepareProgramFolder(const std::string& folder, DataFolderLock& lock) {
  std::error_code ec;
  if (!CreateProgramFolder(folder, ec)) {
    std::cerr << "korvant: cannot create the data folder " << folder << ": " << ec.message() << "\n";
    return false;
  }
  // The lock is taken before the link check, so the check runs on a folder no other running
  // instance holds.
  if (!lock.TryAcquire(folder)) {
    std::cerr << "korvant: another korvant is running on " << folder << "\n";
    return false;
  }
  return SubfoldersAreRealFolders(folder);
}

bool IsSetUp(const std::string& folder) {
  std::error_code ec;
  return std::filesystem::is_regular_file(std::filesystem::path(folder) / "KORVANT.CFG", ec);
}

void StartAdministration(KorvantCore& core) { (new AdminServer(core, &core))->Listen(); }

bool InstallSignalHandlers() {
  // SOCK_CLOEXEC keeps both descriptors out of child processes.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) {
    std::cerr << "korvant: cannot install signal handlers\n";
    return false;
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART lets system calls interrupted by these signals resume instead of failing with
  // EINTR.
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &sa, nullptr);
  // Writing to a closed peer then fails with EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}

void WatchSignals(KorvantCore& core) {
  // The notifier is parented to core, so it lives exactly as long as core.
  auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &core);
  QObject::connect(notifier, &QSocketNotifier::activated, &core, [&core] {
    char byte = 0;
    // Each activation reads one byte; if more signals are pending, the notifier fires again.
    if (::read(signalPipe[0], &byte, 1) != 1) return;
    if (byte == SIGHUP) core.ReloadSettings();
    else core.RequestExit();
  });
}

}  // namespace korvant
