/*
 * Wraps the Linux facilities the engine needs: a monotonic millisecond clock, thread ids, malloc
 * tuning, nice values, a port permission check read from /proc, and the program folder. The folder
 * is settled in two steps: ProcessFolderInputs gathers the environment, /proc/self/exe and write
 * access into a FolderInputs, then ChooseProgramFolder applies the rule to those values alone, so
 * the rule can be tested without a real process. ProgramFolder keeps the result in file-level
 * state behind one mutex, and Get falls back to the current directory when neither Set nor Resolve
 * ran first.
 */
#include "base/platform.h"

#include <malloc.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>

namespace korvant {

uint32_t TickCount() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The count wraps to 0 after 2^32 ms, about 49.7 days; for example, 5 s and 250,000,000 ns give
  // 5250.
  const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

namespace {
// The effective capabilities of this process, as /proc shows them.
uint64_t EffectiveCapabilities() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The mask after the seven-character label is hexadecimal, and strtoull skips the whitespace
    // before its digits. A missing file or line reads as no capabilities.
    if (line.rfind("CapEff:", 0) == 0) return std::strtoull(line.c_str() + 7, nullptr, 16);
  }
  return 0;
}

int FirstUnprivilegedPort() {
  std::ifstream file("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  int port = 1024;
  // A failed read can still overwrite port, so the stream state decides whether the default 1024
  // stands.
  file >> port;
  return file ? port : 1024;
}
}  // namespace

bool MayListenOn(int port) {
  constexpr int kNetBindService = 10;  // CAP_NET_BIND_SERVICE in linux/capability.h
  // Bit 10 of the mask: a mask of 0x400 allows port 80 even when unprivileged ports start at 1024.
  return port >= FirstUnprivilegedPort() || (EffectiveCapabilities() >> kNetBindService & 1) != 0;
}

std::string ThreadIdHex() {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(syscall(SYS_gettid)));
  return buf;
}

void ReturnLargeBlocksToTheSystem() {
  constexpr int kLargeBlockBytes = 1 << 20;
  ::mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes);  // a set threshold stays where it is put
}

void LowerProcessPriority() { setpriority(PRIO_PROCESS, 0, 19); }

// On Linux a thread's nice value is per thread (the tid is a process id for setpriority).
void LowerThreadPriority() { setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19); }

namespace {
std::mutex folderMutex;
std::string folder;
FolderSource folderSource = FolderSource::Executable;

std::string WithSeparator(std::filesystem::path p) {
  std::string s = p.lexically_normal().string();
  if (s.empty() || s.back() != '/') s += '/';
  return s;
}
}  // namespace

bool IsSystemPrefix(const std::filesystem::path& dir) {
  const std::filesystem::path normal = dir.lexically_normal();
  for (const char* prefix : {"/usr", "/bin", "/sbin", "/opt", "/snap"}) {
    const std::filesystem::path relative = normal.lexically_relative(prefix);
    // lexically_relative gives "." for the prefix itself and a path starting with ".." outside it.
    // For example, /usr/local gives "local", which is true, while /usrlocal gives "../usrlocal",
    // which is false.
    if (!relative.empty() && *relative.begin() != "..") return true;
  }
  return false;
}

FolderChoice ChooseProgramFolder(const FolderInputs& in) {
  if (!in.dataDirOption.empty()) return {in.dataDirOption, FolderSource::Option};
  if (!in.korvantHome.empty()) return {in.korvantHome, FolderSource::Environment};
  // Either sign counts as installed, so a read-only build folder outside the system prefixes also
  // moves to user data.
  const bool installed = !in.executableFolderWritable || IsSystemPrefix(in.executableFolder);
  if (!installed) return {in.executableFolder, FolderSource::Executable};
  // A relative XDG_DATA_HOME is ignored, as the XDG base directory rules say.
  const std::filesystem::path dataHome = std::filesystem::path(in.xdgDataHome).is_absolute()
                                             ? std::filesystem::path(in.xdgDataHome)
                                             : std::filesystem::path(in.home) / ".local" / "share";
  return {dataHome / "korvant", FolderSource::UserData};
}

namespace {
std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string HomeFolder() {
  std::string home = Environment("HOME");
  if (home.empty()) {
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) home = entry->pw_dir;
  }
  return home;
}
}  // namespace

FolderInputs ProcessFolderInputs(const std::string& dataDirOption, const char* argv0) {
  FolderInputs in;
  in.dataDirOption = dataDirOption;
  in.korvantHome = Environment("KORVANT_HOME");
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // The fallback resolves argv0 against the current directory and is used only when the /proc link
  // cannot be read.
  if (ec && argv0) exe = std::filesystem::absolute(argv0);
  in.executableFolder = exe.parent_path().string();
  in.executableFolderWritable = ::access(in.executableFolder.c_str(), W_OK) == 0;
  in.xdgDataHome = Environment("XDG_DATA_HOME");
  in.home = HomeFolder();
  return in;
}

void ProgramFolder::Set(const std::filesystem::path& dir, FolderSource source) {
  std::lock_guard lock(folderMutex);
  // Made absolute now, against the current directory at this call, and ended with '/' so that Path
  // can append a bare name.
  folder = WithSeparator(std::filesystem::absolute(dir));
  folderSource = source;
}

void ProgramFolder::Resolve(const std::string& dataDirOption, const char* argv0) {
  const FolderChoice choice = ChooseProgramFolder(ProcessFolderInputs(dataDirOption, argv0));
  Set(choice.folder, choice.source);
}

const std::string& ProgramFolder::Get() {
  std::lock_guard lock(folderMutex);
  // When nothing was set, the folder is fixed at the current directory of the first call.
  if (folder.empty()) folder = WithSeparator(std::filesystem::current_path());
  return folder;
}

FolderSource ProgramFolder::Source() {
  std::lock_guard lock(folderMutex);
  return folderSource;
}

}  // namespace korvant
