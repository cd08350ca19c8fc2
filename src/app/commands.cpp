#include "app/commands.h"

#include "base/platform.h"

namespace korvant {

void ResolveDataDir(const CommandContext& ctx) { ProgramFolder::Resolve(ctx.dataDir, ctx.argv0); }

void AddDataDirOption(CLI::App& command, CommandContext& ctx) {
  command.add_option("--data-dir", ctx.dataDir, "Program folder (default: $KORVANT_HOME, else the executable's folder)");
}

}  // namespace korvant
