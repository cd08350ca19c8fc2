// `korvant` without a command: the window lives in the separate executable
// korvant-desktop (its own package), so the daemon and the tools need no window system.
#pragma once

#include <filesystem>

#include "app/commands.h"

namespace korvant {

inline constexpr const char* kDesktopExecutable = "korvant-desktop";

// korvant-desktop beside this executable; empty when it is not there.
std::filesystem::path DesktopExecutable();

// Replaces this process with korvant-desktop (the data folder option passed on). Returns
// only when that cannot be done, after saying on stderr how to install the window or run
// without it: exit status 1.
int StartDesktopFace(const CommandContext& ctx);

}  // namespace korvant
