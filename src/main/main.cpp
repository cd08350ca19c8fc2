// korvant: the desktop application, the daemon (--headless) and the tools.
#include <CLI/CLI.hpp>

#include <clocale>
#include <iostream>

#include "app/commands.h"
#include "app/headless.h"
#include "base/product.h"
#ifdef KORVANT_HAS_DESKTOP
#include "ui/desktop.h"
#endif

int main(int argc, char** argv) {
  // Case tables of the pattern engine are built under the C locale; keep it for ctype.
  std::setlocale(LC_CTYPE, "C");

  korvant::CommandContext ctx;
  ctx.argv0 = argv[0];
  CLI::App app{"KORVANT - a personal spam filter between your mail client and your POP3 mailboxes"};
  app.set_version_flag("--version", std::string(korvant::kVersionBanner));
  app.footer("Data folder: " + korvant::DefaultDataFolderText(ctx) +
             "\n`korvant config path` prints it; --data-dir or $KORVANT_HOME choose another.");
  app.require_subcommand(0, 1);
  app.fallthrough();
  bool headless = false;
  app.add_flag("--headless", headless, "Run without any window (daemon)");
  korvant::AddDataDirOption(app, ctx);
#ifdef KORVANT_HAS_DESKTOP
  korvant::ui::DesktopOptions desktop;
  app.add_option("--screenshots", desktop.screenshotDir,
                 "Write a picture of every page and of the account editor into DIR, then end");
#endif

  korvant::RegisterDecodeCommand(app, ctx);
  korvant::RegisterConfigCommands(app, ctx);
  korvant::RegisterFilterCommand(app, ctx);
  korvant::RegisterLearnCommand(app, ctx);
  korvant::RegisterSpamCommand(app, ctx);

  CLI11_PARSE(app, argc, argv);
  korvant::ResolveDataDir(ctx);
  if (ctx.action) return ctx.action();
#ifdef KORVANT_HAS_DESKTOP
  if (!headless) return korvant::ui::RunDesktop(desktop);
#else
  if (!headless) std::cerr << "korvant: the desktop window is not available in this build; running headless\n";
#endif
  return korvant::RunHeadless();
}
