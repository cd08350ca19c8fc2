// korvant-desktop: the window and the tray icon over the same core as the daemon.
#include <CLI/CLI.hpp>

#include <clocale>

#include "app/commands.h"
#include "base/product.h"
#include "ui/desktop.h"

int main(int argc, char** argv) {
  // Case tables of the pattern engine are built under the C locale; keep it for ctype.
  std::setlocale(LC_CTYPE, "C");

  korvant::CommandContext ctx;
  ctx.argv0 = argv[0];
  CLI::App app{"KORVANT - the window and the tray icon of the personal spam filter"};
  app.set_version_flag("--version", std::string(korvant::kVersionBanner));
  app.footer("Data folder: " + korvant::DefaultDataFolderText(ctx) +
             "\nThe daemon and the commands are korvant's; man korvant-desktop has the rest.");
  korvant::AddDataDirOption(app, ctx);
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
