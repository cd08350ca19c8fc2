#include "base/platform.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace korvant {

uint32_t TickCount() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

std::string ThreadIdHex() {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(syscall(SYS_gettid)));
  return buf;
}

void LowerProcessPriority() { setpriority(PRIO_PROCESS, 0, 19); }

// On Linux a thread's nice value is per thread (the tid is a process id for setpriority).
void LowerThreadPriority() { setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19); }

namespace {
std::mutex folderMutex;
std::string folder;

std::string WithSeparator(std::filesystem::path p) {
  std::string s = p.lexically_normal().string();
  if (s.empty() || s.back() != '/') s += '/';
  return s;
}
}  // namespace

void ProgramFolder::Set(const std::filesystem::path& dir) {
  std::lock_guard lock(folderMutex);
  folder = WithSeparator(std::filesystem::absolute(dir));
}

void ProgramFolder::Resolve(const std::string& dataDirOption, const char* argv0) {
  if (!dataDirOption.empty()) return Set(dataDirOption);
  if (const char* home = std::getenv("KORVANT_HOME"); home && *home) return Set(home);
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec && argv0) exe = std::filesystem::absolute(argv0);
  Set(exe.parent_path());
}

const std::string& ProgramFolder::Get() {
  std::lock_guard lock(folderMutex);
  if (folder.empty()) folder = WithSeparator(std::filesystem::current_path());
  return folder;
}

}  // namespace korvant
