// korvant config ...: read and change the settings of a data folder without the window, row
// by row of the settings table (store/settings_table.h), which says how each value is checked.
//
// Conventions of the tools:
// - A VALUE (or an account PASSWORD) of "-" is read from standard input, so secrets need not
//   appear in the process list or the shell history. List settings take all lines of
//   standard input, other settings its first line.
// - List settings (InternalWhitelist, InternalBlacklist) hold one entry per line: the VALUE's
//   line breaks separate the entries (entries are patterns and may contain commas). `config
//   list` shows only their line count; `config get` prints them one per line.
// - Passwords are shown masked; `config get NAME --reveal` prints one in clear.
#include <iostream>
#include <memory>
#include <string>

#include "app/commands.h"
#include "app/settings_request.h"
#include "base/platform.h"
#include "base/text.h"
#include "store/settings.h"
#include "store/settings_table.h"

namespace korvant {

namespace {

bool IsSecret(const SettingRow& row) { return row.type == SettingType::Secret; }
bool TakesLines(const SettingRow& row) { return row.type == SettingType::Lines; }

// The form `config list` shows: secrets masked, lists as a line count.
std::string ListedValue(const SettingRow& row, const Settings& s) {
  const std::string value = row.get(s);
  if (IsSecret(row)) return PasswordMask(value);
  if (TakesLines(row) && !value.empty()) {
    return "(" + std::to_string(SplitLines(value).size()) + " lines; see: korvant config get " + std::string(row.name) +
           ")";
  }
  return value;
}

// ---------------------------------------------------------------------------------------
// config

int ConfigList(CommandRun& run) {
  for (const SettingRow& row : SettingRows()) {
    if (row.access != ConfigAccess::Hidden) run.out << row.name << "=" << ListedValue(row, run.Values()) << "\n";
  }
  return run.ReadStatus();
}

int UnknownSetting(std::ostream& err, const char* command, const std::string& name) {
  err << "korvant " << command << ": unknown setting \"" << name << "\"; `korvant config list` shows every name\n";
  return 1;
}

int ConfigGet(CommandRun& run, const std::string& name, bool reveal) {
  const SettingRow* row = FindConfigSetting(name);
  if (row == nullptr) return UnknownSetting(run.err, "config get", name);
  const std::string value = row->get(run.Values());
  if (TakesLines(*row)) {
    for (const std::string& entry : SplitLines(value)) run.out << entry << "\n";
  } else {
    run.out << (IsSecret(*row) && !reveal ? PasswordMask(value) : value) << "\n";
  }
  return run.ReadStatus();
}

// Why a switch that was just ticked may still do nothing.
void NoteInactiveSwitch(std::ostream& out, const SettingRow& row, const Settings& s) {
  if (row.box == nullptr) return;
  const Switch& box = s.*row.box;
  if (box.checked && !box.enabled) out << "note: " << row.name << " is disabled by the settings it depends on and has no effect\n";
}

int ConfigSet(CommandRun& run, const std::string& name, const std::string& value) {
  if (CheckConfigSet(run.err, name) != 0) return 1;
  const SettingRow& row = *FindConfigSetting(name);
  if (ValueError error = SetSetting(row, run.Values(), value)) {
    run.Fail("invalid value for " + std::string(row.name) + ": " + *error);
    return 1;
  }
  if (!run.Save(InOptionsFile(row) ? Stored::OptionsFile : Stored::SettingsFile)) return 1;
  run.out << row.name << " set to " << ListedValue(row, run.Values()) << " (" << run.session.SavedTo() << ")\n";
  NoteInactiveSwitch(run.out, row, run.Values());
  return 0;
}

}  // namespace

// Checks that need no data folder, so a mistake is reported before anything is opened or sent.
int CheckConfigSet(std::ostream& err, const std::string& name) {
  const SettingRow* row = FindConfigSetting(name);
  if (row == nullptr) return UnknownSetting(err, "config set", name);
  if (row->access != ConfigAccess::Settable) {
    err << "korvant config set: " << row->name << " is read-only\n";
    return 1;
  }
  return 0;
}

bool ConfigValueTakesLines(const std::string& name) {
  const SettingRow* row = FindConfigSetting(name);
  return row != nullptr && TakesLines(*row);
}

int ExecuteConfigRequest(CommandRun& run, const SettingsRequest& request) {
  const std::string& verb = run.command;
  if (verb == "config list") return ConfigList(run);
  if (verb == "config get") return ConfigGet(run, Field(request, "name"), Field(request, "reveal") == "1");
  if (verb == "config set") return ConfigSet(run, Field(request, "name"), Field(request, "value"));
  run.err << "korvant: unknown request \"" << verb << "\"\n";
  return 2;
}

void RegisterConfig(CLI::App& app, CommandContext& ctx) {
  CLI::App* config = AddGroup(app, ctx, "config",
                              "Show or change the settings of a data folder (a korvant running there makes the change)");
  AddLeaf(*config, ctx, "list", "Print every setting as NAME=VALUE (passwords masked)",
          [] { return RunRequest({{kVerb, "config list"}}); });
  AddLeaf(*config, ctx, "path", "Print the data folder these commands and korvant itself use", [] {
    std::cout << ProgramFolder::Get() << "\n";
    return 0;
  });

  auto get = std::make_shared<std::pair<std::string, bool>>();
  CLI::App* getCommand = AddLeaf(*config, ctx, "get", "Print one setting (list settings one entry per line)",
                                 [get] {
                                   return RunRequest({{kVerb, "config get"}, {"name", get->first},
                                                      {"reveal", FlagText(get->second)}});
                                 });
  getCommand->add_option("NAME", get->first, "Setting name, as `config list` shows it")->required();
  getCommand->add_flag("--reveal", get->second, "Print a password in clear");

  auto set = std::make_shared<std::pair<std::string, std::string>>();
  CLI::App* setCommand = AddLeaf(*config, ctx, "set", "Change one setting and save it",
                                 [set] {
                                   return RunRequest({{kVerb, "config set"}, {"name", set->first}, {"value", set->second}});
                                 });
  setCommand->add_option("NAME", set->first, "Setting name")->required();
  setCommand->add_option("VALUE", set->second,
                         "New value; flags 0/1, actions 0-2, ports " + std::to_string(kMinPort) + "-" +
                             std::to_string(kMaxPort) +
                             "; line breaks separate list entries; \"-\" reads it from standard input")
      ->required();
}

}  // namespace korvant
