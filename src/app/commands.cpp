/*
 * Shared command-line plumbing for both executables. It reads a data folder's settings without
 * writing them, resolves the data folder, and adds --version, --data-dir and the footer that names
 * the data folder. PrepareCommandLine sets ctx.argv0, which DefaultDataFolderText reads, so it
 * must run before AddDataDirOption is called for the sub-commands.
 */
#include "app/commands.h"

#include <clocale>
#include <cstdlib>

#include "base/platform.h"
#include "base/product.h"
#include "store/options_file.h"
#include "store/settings_file.h"

namespace korvant {

Settings FolderSettingsOf(const std::string& programFolder) {
  SettingsModel model;
  // KORVANT.CFG is read first, then KORVANT.INI, both into the same model; the problems reported
  // to the callbacks are dropped.
  LoadSettings(programFolder + "KORVANT.CFG", model, [](const std::string&) {});
  LoadOptions(programFolder + "KORVANT.INI", model, [](const std::string&) {});
  return model.Snapshot();
}

void ResolveDataDir(const CommandContext& ctx) { ProgramFolder::Resolve(ctx.dataDir, ctx.argv0); }

std::string DefaultDataFolderText(const CommandContext& ctx) {
  // An empty option leaves --data-dir out of the choice, so the text shows the default.
  const FolderChoice choice = ChooseProgramFolder(ProcessFolderInputs("", ctx.argv0));
  std::string why;
  switch (choice.source) {
    case FolderSource::Environment: why = "from $KORVANT_HOME"; break;
    case FolderSource::Executable: why = "the executable's folder: a build that is not installed"; break;
    case FolderSource::UserData: why = "$XDG_DATA_HOME/korvant: korvant is installed"; break;
    case FolderSource::Option: break;
  }
  std::string text = choice.folder.string();
  // A trailing slash is added so the text reads as a folder.
  if (!text.empty() && text.back() != '/') text += '/';
  return text + " (" + why + ")";
}

void PrepareCommandLine(CLI::App& app, CommandContext& ctx, const char* argv0, const std::string& footer) {
  // Case tables of the pattern engine are built under the C locale; keep it for ctype.
  std::setlocale(LC_CTYPE, "C");
  // Set before DefaultDataFolderText reads it for the footer two lines below.
  ctx.argv0 = argv0;
  app.set_version_flag("--version", std::string(kVersionBanner));
  app.footer("Data folder: " + DefaultDataFolderText(ctx) + "\n" + footer);
  AddDataDirOption(app, ctx);
}

void AddDataDirOption(CLI::App& command, CommandContext& ctx) {
  command.add_option("--data-dir", ctx.dataDir,
                     "Data folder. Default: $KORVANT_HOME, else the executable's folder for a build that is not "
                     "installed, else $XDG_DATA_HOME/korvant (~/.local/share/korvant). Here: " +
                         DefaultDataFolderText(ctx));
}

}  // namespace korvant
