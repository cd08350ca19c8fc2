// The few operating-system facilities the engine needs, in one place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace korvant {

// Milliseconds of a monotonic clock, truncated to 32 bits like the classic tick count.
uint32_t TickCount();

// The calling thread's id as 8 upper-case hexadecimal digits.
std::string ThreadIdHex();

// Whole process to the idle class (nice 19); a worker thread to the lowest priority.
void LowerProcessPriority();
void LowerThreadPriority();

// The program folder: --data-dir, else $KORVANT_HOME, else the executable's folder.
// Always ends with a path separator.
class ProgramFolder {
 public:
  static void Set(const std::filesystem::path& folder);
  static void Resolve(const std::string& dataDirOption, const char* argv0);
  static const std::string& Get();
  static std::string Path(const std::string& name) { return Get() + name; }
};

}  // namespace korvant
