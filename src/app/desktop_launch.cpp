/*
 * Starts the window face by replacing this process with korvant-desktop from beside the running
 * executable, passing on the data folder option; if it is absent or execv fails, stderr says why
 * and the status is 1.
 */
#include "app/desktop_launch.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace korvant {

std::filesystem::path DesktopExecutable() {
  std::error_code ec;
  // On Linux /proc/self/exe resolves to this executable's path; if that fails, no desktop is
  // reported.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  // Only the one beside this executable: another in $PATH may be of another version.
  std::filesystem::path desktop = self.parent_path() / kDesktopExecutable;
  return ::access(desktop.c_str(), X_OK) == 0 ? desktop : std::filesystem::path();
}

int StartDesktopFace(const CommandContext& ctx) {
  const std::filesystem::path desktop = DesktopExecutable();
  if (!desktop.empty()) {
    std::vector<std::string> args{desktop.string()};
    if (!ctx.dataDir.empty()) args.insert(args.end(), {"--data-dir", ctx.dataDir});
    std::vector<char*> argv;
    // execv wants mutable char pointers into args, which must stay alive through the call; the
    // array ends with nullptr.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    // Reached only when execv failed; errno says why.
    std::cerr << "korvant: cannot start " << desktop.string() << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  std::cerr << "korvant: the window is not installed (it is in the package korvant-desktop).\n"
               "  Install it:            sudo apt install korvant-desktop\n"
               "  Run without a window:  korvant --headless\n"
               "  or at every log-in:    systemctl --user enable --now korvant\n"
               "  Commands:              korvant --help, man korvant\n";
  return 1;
}

}  // namespace korvant
