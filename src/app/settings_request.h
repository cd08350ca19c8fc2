// The requests of `korvant config` and `korvant account` from the command line: the data
// folder session that locks, loads and saves the settings, the request's plumbing, and the
// value checks both command groups share. A request runs here on a folder the tool has
// locked, or is handed to the korvant that owns the folder.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "app/cmd_oauth.h"
#include "app/commands.h"
#include "app/data_lock.h"
#include "app/settings_commands.h"
#include "store/settings.h"
#include "store/settings_file.h"
#include "store/settings_table.h"

namespace korvant {

inline constexpr const char* kFromStdin = "-";  // a VALUE or PASSWORD of "-" is read from standard input
inline constexpr const char* kVerb = "verb";

bool HasControlCharacter(std::string_view text);
std::string ReadStandardInput(bool allLines);
std::string Field(const SettingsRequest& request, const std::string& name);

// The data folder session: lock, load, change, save.
class FileSession : public SettingsSession {
 public:
  enum class Opened { Yes, InUse, Failed };

  // Locks and loads the folder; says why on `err` when that fails. InUse: a running korvant owns it.
  Opened Open(const std::string& command, std::ostream& err);
  Settings& Values() override { return settings_; }
  bool LoadedCompletely() const override { return loadResult_ != LoadResult::Failed; }
  // Refuses to write over a file that was read only in part: the rest would be lost.
  bool Save(Stored where, std::ostream& err, const std::string& command) override;
  std::string SavedTo() const override { return "saved " + savedTo_; }

 private:
  std::string File(Stored where) const;

  DataFolderLock lock_;
  LoadResult loadResult_ = LoadResult::NotFound;
  bool lastGoodMayShrink_ = true;
  Settings settings_;
  std::string savedTo_;
};

// One request at work: its session and where it reports.
struct CommandRun {
  SettingsSession& session;
  std::ostream& out;
  std::ostream& err;
  std::string command;

  Settings& Values() { return session.Values(); }
  void Fail(const std::string& text) const { err << "korvant " << command << ": " << text << "\n"; }
  bool Save(Stored where) { return session.Save(where, err, command); }
  // A damaged file still shows what could be read, but the status tells a script.
  int ReadStatus() const { return session.LoadedCompletely() ? 0 : 1; }
};

// The command line's action: on the folder itself, or handed to the korvant that owns it.
// `oauth` comes only from this process's command line: a sign-in talks to the user here and
// is never asked of the korvant that owns the folder.
int RunRequest(SettingsRequest request, const OAuthArguments& oauth = {});

// Each command group runs its own verbs (2 for one it does not know).
int ExecuteConfigRequest(CommandRun& run, const SettingsRequest& request);
int ExecuteAccountRequest(CommandRun& run, const SettingsRequest& request, const OAuthArguments& oauth);
// What the command line checks before anything is opened or sent.
int CheckConfigSet(std::ostream& err, const std::string& name);
bool ConfigValueTakesLines(const std::string& name);
std::string SignInNeedsTheFolderText();
bool LogInAccepted(const SettingsRequest& request, const OAuthArguments& oauth);

template <typename Action>
CLI::App* AddLeaf(CLI::App& parent, CommandContext& ctx, const char* name, const char* help, Action action) {
  CLI::App* command = parent.add_subcommand(name, help);
  AddDataDirOption(*command, ctx);
  command->callback([&ctx, action] { ctx.action = action; });
  return command;
}

CLI::App* AddGroup(CLI::App& app, CommandContext& ctx, const char* name, const char* help);

void RegisterConfig(CLI::App& app, CommandContext& ctx);
void RegisterAccount(CLI::App& app, CommandContext& ctx);

}  // namespace korvant
