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

// Blocks of a megabyte and more come from the system and go back to it when freed. The C
// library otherwise raises that bound after each large block it frees (up to 32 MB), and
// then keeps message-sized blocks in each thread's heap: seven 50 MB messages left the
// daemon 200 MB larger than it needed to be. Call once, at the start of main.
void ReturnLargeBlocksToTheSystem();

// Whole process to the idle class (nice 19); a worker thread to the lowest priority.
void LowerProcessPriority();
void LowerThreadPriority();

// True when this process may listen on `port`: from the kernel's first unprivileged port
// on (1024 unless changed), or on any port with CAP_NET_BIND_SERVICE (root has it).
bool MayListenOn(int port);

// Where the program folder came from.
enum class FolderSource {
  Option,       // --data-dir
  Environment,  // $KORVANT_HOME
  Executable,   // the executable's folder: a build in a checkout or a private folder
  UserData,     // $XDG_DATA_HOME/korvant: an installed program
};

// What decides the program folder, gathered from the process so the rule itself is testable.
struct FolderInputs {
  std::string dataDirOption;
  std::string korvantHome;         // $KORVANT_HOME
  std::string executableFolder;
  bool executableFolderWritable = true;
  std::string xdgDataHome;         // $XDG_DATA_HOME
  std::string home;                // $HOME, else the user's home from the password database
};

struct FolderChoice {
  std::filesystem::path folder;
  FolderSource source;
};

// --data-dir, else $KORVANT_HOME, else the executable's folder unless korvant is installed
// (that folder is not writable or lies below a system prefix such as /usr or /opt): then
// $XDG_DATA_HOME/korvant, or ~/.local/share/korvant when XDG_DATA_HOME is unset or relative.
FolderChoice ChooseProgramFolder(const FolderInputs& inputs);

// /usr, /bin, /sbin, /opt and /snap and everything below them.
bool IsSystemPrefix(const std::filesystem::path& folder);

// The inputs of this process (environment, /proc/self/exe, falling back to argv0).
FolderInputs ProcessFolderInputs(const std::string& dataDirOption, const char* argv0);

// The program folder. Always ends with a path separator.
class ProgramFolder {
 public:
  static void Set(const std::filesystem::path& folder, FolderSource source = FolderSource::Option);
  static void Resolve(const std::string& dataDirOption, const char* argv0);
  static const std::string& Get();
  static FolderSource Source();
  static std::string Path(const std::string& name) { return Get() + name; }
};

}  // namespace korvant
