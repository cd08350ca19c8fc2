// Sub-commands of the korvant executable. Each module registers its CLI11
// sub-command(s); the chosen one's action returns the process exit status.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>

#include "store/settings.h"

namespace korvant {

struct CommandContext {
  std::string dataDir;         // --data-dir, accepted before or after the sub-command
  const char* argv0 = nullptr;
  std::function<int()> action;  // set by the sub-command that was chosen
};

// What both executables' command lines start with: the C locale for the pattern engine's
// case tables, --version, --data-dir, and a footer that names the data folder.
void PrepareCommandLine(CLI::App& app, CommandContext& ctx, const char* argv0, const std::string& footer);

// Resolves the program folder from --data-dir / KORVANT_HOME / the executable / XDG_DATA_HOME.
void ResolveDataDir(const CommandContext& ctx);

void AddDataDirOption(CLI::App& command, CommandContext& ctx);

// The settings of a data folder as its files hold them, read only (a running korvant may own
// the folder): KORVANT.CFG and KORVANT.INI.
Settings FolderSettingsOf(const std::string& programFolder);

// The folder used when neither --data-dir nor $KORVANT_HOME is given, and why.
std::string DefaultDataFolderText(const CommandContext& ctx);

void RegisterDecodeCommand(CLI::App& app, CommandContext& ctx);
void RegisterConfigCommands(CLI::App& app, CommandContext& ctx);   // config, account
void RegisterFilterCommand(CLI::App& app, CommandContext& ctx);
void RegisterLearnCommand(CLI::App& app, CommandContext& ctx);   // learn
void RegisterSpamCommand(CLI::App& app, CommandContext& ctx);    // spam list|release|delete

}  // namespace korvant
