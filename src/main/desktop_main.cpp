// korvant-desktop: the window and the tray icon over the same core as the daemon.
#include <CLI/CLI.hpp>

#include "app/commands.h"
#include "ui/desktop.h"

// Builds the desktop command line: the shared options come from PrepareCommandLine, and
// --autostart and --screenshots are filled straight into the DesktopOptions. CLI11_PARSE returns
// early on a parse error or a help request, so the data folder is resolved only after a good
// parse, and RunDesktop's return becomes the exit code.
int main(int argc, char** argv) {
  korvant::CommandContext ctx;
  CLI::App app{"KORVANT - the window and the tray icon of the personal spam filter"};
  korvant::PrepareCommandLine(app, ctx, argv[0],
                              "The daemon and the commands are korvant's; man korvant-desktop has the rest.");
  korvant::ui::DesktopOptions desktop;
  app.add_flag("--autostart", desktop.autostart,
               "Started at log-in: end quietly unless this user has set KORVANT up (a settings file in the "
               "data folder) and no other korvant runs on it");
  app.add_option("--screenshots", desktop.screenshotDir,
                 "Write a picture of every page and of the account editor into DIR, then end");

  CLI11_PARSE(app, argc, argv);
  korvant::ResolveDataDir(ctx);
  return korvant::ui::RunDesktop(desktop);
}
