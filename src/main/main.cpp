// korvant: the daemon (--headless) and the tools; without a command, the window of
// korvant-desktop when that is installed beside it.
#include <CLI/CLI.hpp>

#include "app/commands.h"
#include "app/desktop_launch.h"
#include "app/headless.h"
#include "base/platform.h"

// Parses the command line and runs at most one command, since require_subcommand(0, 1) allows none
// or one. fallthrough lets the top-level flags also be given after a subcommand's name. A
// registered command that ran sets ctx.action, whose return is the exit code. Otherwise --headless
// runs the daemon with its stderr choice, and with neither the desktop face is started.
// ReturnLargeBlocksToTheSystem comes before everything else, and the data folder is resolved
// before any of the three paths.
int main(int argc, char** argv) {
  korvant::ReturnLargeBlocksToTheSystem();
  korvant::CommandContext ctx;
  CLI::App app{"KORVANT - a personal spam filter between your mail client and your POP3 mailboxes"};
  korvant::PrepareCommandLine(app, ctx, argv[0],
                              "`korvant config path` prints it; --data-dir or $KORVANT_HOME choose another.\n"
                              "Without a command korvant opens its window (package korvant-desktop); man korvant "
                              "has the rest.");
  app.require_subcommand(0, 1);
  app.fallthrough();
  bool headless = false;
  app.add_flag("--headless", headless, "Run without any window (daemon)");
  bool logStderr = false;
  app.add_flag("--log-stderr", logStderr, "With --headless: every log line also on stderr (automatic under systemd)");

  korvant::RegisterDecodeCommand(app, ctx);
  korvant::RegisterConfigCommands(app, ctx);
  korvant::RegisterFilterCommand(app, ctx);
  korvant::RegisterLearnCommand(app, ctx);
  korvant::RegisterSpamCommand(app, ctx);

  CLI11_PARSE(app, argc, argv);
  korvant::ResolveDataDir(ctx);
  if (ctx.action) return ctx.action();
  if (headless) return korvant::RunHeadless(logStderr);
  return korvant::StartDesktopFace(ctx);
}
