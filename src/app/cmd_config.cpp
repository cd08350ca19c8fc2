// korvant config ...: read and change the settings of a data folder
// without the window. Every setting is one row of a table {name, getter, setter}; the
// setter validates the text it is given and answers with an error text or nothing.
//
// Conventions of the tools:
// - A VALUE (or an account PASSWORD) of "-" is read from standard input, so secrets need not
//   appear in the process list or the shell history. List settings take all lines of
//   standard input, other settings its first line.
// - List settings (InternalWhitelist, InternalBlacklist) hold one entry per line: the VALUE's
//   line breaks separate the entries (entries are patterns and may contain commas). `config
//   list` shows only their line count; `config get` prints them one per line.
// - Passwords are shown masked; `config get NAME --reveal` prints one in clear.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/settings_request.h"
#include "base/platform.h"
#include "base/text.h"
#include "store/options_file.h"
#include "store/settings.h"

namespace korvant {

namespace {

using Error = std::optional<std::string>;  // nothing: accepted

// ---------------------------------------------------------------------------------------
// Value parsers

std::optional<bool> ParseFlag(std::string_view value) {
  const std::string lower = LowerCase(value);
  if (lower == "1" || lower == "true" || lower == "yes" || lower == "on") return true;
  if (lower == "0" || lower == "false" || lower == "no" || lower == "off") return false;
  return std::nullopt;
}

// A position 0..2 in a drop-down list, given by number or by the item's name.
std::optional<int> ParseChoice(std::string_view value, const std::array<const char*, 3>& names) {
  const std::string lower = LowerCase(value);
  for (int i = 0; i < 3; ++i) {
    if (lower == std::to_string(i) || lower == names[static_cast<size_t>(i)]) return i;
  }
  return std::nullopt;
}

constexpr std::array<const char*, 3> kActionNames{"deliver", "store", "delete"};
constexpr std::array<const char*, 3> kIntervalBoxNames{"day", "week", "month"};

std::string ChoiceHelp(const std::array<const char*, 3>& names) {
  return std::string("0 (") + names[0] + "), 1 (" + names[1] + ") or 2 (" + names[2] + ")";
}

Error CheckSingleLine(std::string_view value) {
  if (value.find_first_of("\r\n") != std::string_view::npos) return "must be a single line";
  return std::nullopt;
}


bool IsIpAddress(const std::string& text) {
  unsigned char address[16];
  return inet_pton(AF_INET, text.c_str(), address) == 1 || inet_pton(AF_INET6, text.c_str(), address) == 1;
}

// Whole seconds for all DNS look-ups of one message.
Error CheckDnsBudget(std::string_view value) {
  constexpr int32_t kLongest = 24 * 60 * 60;
  const std::optional<int32_t> seconds = AllDigits(value) ? ParseInt32(value) : std::nullopt;
  if (!seconds || *seconds < 1 || *seconds > kLongest) return "a number of seconds from 1 to 86400";
  return std::nullopt;
}

// "ip[:port]" items separated by commas; an IPv6 address with a port is written "[ip]:port".
Error CheckDnsServers(std::string_view value) {
  if (value.empty()) return std::nullopt;
  std::stringstream items{std::string(value)};
  for (std::string item; std::getline(items, item, ',');) {
    std::string host = item;
    std::string port;
    if (!item.empty() && item[0] == '[') {
      const size_t close = item.find(']');
      if (close == std::string::npos) return "\"" + item + "\" lacks its \"]\"";
      host = item.substr(1, close - 1);
      if (close + 1 < item.size()) {
        if (item[close + 1] != ':') return "\"" + item + "\" is not ip[:port]";
        port = item.substr(close + 2);
      }
    } else if (std::count(item.begin(), item.end(), ':') == 1) {
      host = item.substr(0, item.find(':'));
      port = item.substr(item.find(':') + 1);
    }
    if (!IsIpAddress(host)) return "\"" + host + "\" is not an IP address";
    const std::optional<int32_t> number = AllDigits(port) ? ParseInt32(port) : std::nullopt;
    if (!port.empty() || item.back() == ':') {
      if (!number || *number < 1 || *number > 65535) return "\"" + port + "\" is not a port 1..65535";
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// The settings table

using Getter = std::function<std::string(const Settings&)>;
using Setter = std::function<Error(Settings&, const std::string&)>;

struct SettingField {
  std::string name;
  Getter get;
  Setter set;  // empty: read-only
  Stored where = Stored::SettingsFile;
  bool secret = false;
  bool lines = false;
};


Setter FlagSetter(std::function<bool&(Settings&)> target) {
  return [target](Settings& s, const std::string& value) -> Error {
    const std::optional<bool> flag = ParseFlag(value);
    if (!flag) return "expects 0 or 1 (true/false, yes/no, on/off are accepted too)";
    target(s) = *flag;
    return std::nullopt;
  };
}

SettingField Flag(std::string name, bool Settings::*member) {
  return {std::move(name), [member](const Settings& s) { return FlagText(s.*member); },
          FlagSetter([member](Settings& s) -> bool& { return s.*member; })};
}

SettingField ReadOnlyFlag(std::string name, bool Settings::*member) {
  return {std::move(name), [member](const Settings& s) { return FlagText(s.*member); }, nullptr};
}

// The check of a box whose enabled state the window's rules decide.
SettingField SwitchCheck(std::string name, Switch Settings::*member) {
  return {std::move(name), [member](const Settings& s) { return FlagText((s.*member).checked); },
          FlagSetter([member](Settings& s) -> bool& { return (s.*member).checked; })};
}

SettingField Text(std::string name, std::string Settings::*member,
                  std::function<Error(std::string_view)> check = CheckSingleLine) {
  return {std::move(name), [member](const Settings& s) { return s.*member; },
          [member, check](Settings& s, const std::string& value) -> Error {
            if (Error error = check(value)) return error;
            s.*member = value;
            return std::nullopt;
          }};
}

SettingField Secret(std::string name, std::string Settings::*member) {
  SettingField field = Text(std::move(name), member);
  field.secret = true;
  return field;
}

SettingField ReadOnlyText(std::string name, std::string Settings::*member) {
  return {std::move(name), [member](const Settings& s) { return s.*member; }, nullptr};
}

SettingField ReadOnlyNumber(std::string name, std::function<int32_t(const Settings&)> value) {
  return {std::move(name), [value](const Settings& s) { return std::to_string(value(s)); }, nullptr};
}

SettingField Port() {
  return Text("PortEdit", &Settings::PortEdit, CheckPort);
}

SettingField List(std::string name, StringList Settings::*member) {
  SettingField field{std::move(name), [member](const Settings& s) { return JoinLines(s.*member); },
                     [member](Settings& s, const std::string& value) -> Error {
                       s.*member = SplitLines(value);
                       return std::nullopt;
                     }};
  field.lines = true;
  return field;
}

SettingField Choice(std::string name, int Settings::*member, const std::array<const char*, 3>& names) {
  return {std::move(name), [member](const Settings& s) { return std::to_string(s.*member); },
          [member, names](Settings& s, const std::string& value) -> Error {
            const std::optional<int> choice = ParseChoice(value, names);
            if (!choice) return "expects " + ChoiceHelp(names);
            s.*member = *choice;
            return std::nullopt;
          }};
}

SettingField Action(size_t level) {
  return {"ActionBox" + std::to_string(level + 1),
          [level](const Settings& s) { return std::to_string(static_cast<int>(s.Levels[level].action)); },
          [level](Settings& s, const std::string& value) -> Error {
            const std::optional<int> choice = ParseChoice(value, kActionNames);
            if (!choice) return "expects " + ChoiceHelp(kActionNames);
            s.Levels[level].action = static_cast<FilterAction>(*choice);
            return std::nullopt;
          }};
}

SettingField SubjectAlter(size_t level) {
  return {"SubjectAlter" + std::to_string(level + 1),
          [level](const Settings& s) { return FlagText(s.Levels[level].alterSubject); },
          FlagSetter([level](Settings& s) -> bool& { return s.Levels[level].alterSubject; })};
}

SettingField AlterSubject(size_t level) {
  return {"AlterSubject" + std::to_string(level + 1),
          [level](const Settings& s) { return s.Levels[level].subjectTemplate; },
          [level](Settings& s, const std::string& value) -> Error {
            if (Error error = CheckSingleLine(value)) return error;
            s.Levels[level].subjectTemplate = value;
            return std::nullopt;
          }};
}

Error CheckZeroOrOne(std::string_view value) {
  if (value == "0" || value == "1") return std::nullopt;
  return std::string("expects 0 or 1");
}

// The options of KORVANT.INI are addresses and host names, with these exceptions.
struct OptionRule {
  std::string_view name;
  Error (*check)(std::string_view);
  bool secret;
};
constexpr OptionRule kOptionRules[] = {
    {"DnsServers", CheckDnsServers, false},
    {"DnsBudgetSeconds", CheckDnsBudget, false},
    {"QuarantinePassword", CheckSingleLine, true},
    {"ExtraCaFiles", CheckSingleLine, false},  // file paths may hold blanks
    {"AutoLearn", CheckZeroOrOne, false},
};

std::vector<SettingField> OptionRows() {
  std::vector<SettingField> rows;
  for (const OptionField& option : OptionFields()) {
    OptionRule rule{option.name, CheckNoBlanks, false};
    for (const OptionRule& special : kOptionRules) {
      if (special.name == option.name) rule = special;
    }
    SettingField field = Text(std::string(option.name), option.member, rule.check);
    field.secret = rule.secret;
    field.where = Stored::OptionsFile;
    rows.push_back(std::move(field));
  }
  return rows;
}

const std::vector<SettingField>& SettingFields() {
  static const std::vector<SettingField> fields = [] {
    std::vector<SettingField> rows = {
        Flag("ShowHelp", &Settings::ShowHelp),
        ReadOnlyFlag("WelcomeSent", &Settings::WelcomeSent),
        ReadOnlyText("ChosenLanguage", &Settings::ChosenLanguage),
        ReadOnlyFlag("Type2", &Settings::Type2),
        Port(),
        Flag("AllowExternalConnection", &Settings::AllowExternalConnection),
        Flag("RequireTlsFromNetwork", &Settings::RequireTlsFromNetwork),
        Text("UsernameEdit", &Settings::UsernameEdit),
        Secret("PasswordEdit", &Settings::PasswordEdit),
        Flag("EnableFiltering", &Settings::EnableFiltering),
        SwitchCheck("EnableExternalBlacklist", &Settings::EnableExternalBlacklist),
        SwitchCheck("EnableExternalGoogle", &Settings::EnableExternalGoogle),
        SwitchCheck("EnableBayesianFilter", &Settings::EnableBayesianFilter),
        SwitchCheck("EnableVirusDetection", &Settings::EnableVirusDetection),
        SwitchCheck("EnableVirusCompression", &Settings::EnableVirusCompression),
        ReadOnlyFlag("EncryptSettings", &Settings::EncryptSettings),
        Flag("EncryptMessages", &Settings::EncryptMessages),
        Flag("EncryptStoredSpam", &Settings::EncryptStoredSpam),
        Flag("DoVersionCheck", &Settings::DoVersionCheck),
        ReadOnlyNumber("LatestMajor", [](const Settings& s) { return s.LatestMajor; }),
        ReadOnlyNumber("LatestMinor", [](const Settings& s) { return s.LatestMinor; }),
        Flag("EnableInternalWhitelist", &Settings::EnableInternalWhitelist),
        List("InternalWhitelist", &Settings::InternalWhitelist),
        Flag("EnableInternalBlacklist", &Settings::EnableInternalBlacklist),
        List("InternalBlacklist", &Settings::InternalBlacklist),
    };
    for (size_t level = 0; level < kLevelCount; ++level) rows.push_back(Action(level));
    for (size_t level = 0; level < kLevelCount; ++level) rows.push_back(SubjectAlter(level));
    for (size_t level = 0; level < kLevelCount; ++level) rows.push_back(AlterSubject(level));
    rows.push_back(Flag("DeliverStatistics", &Settings::DeliverStatistics));
    rows.push_back(Choice("IntervalBox", &Settings::IntervalBox, kIntervalBoxNames));
    rows.push_back(ReadOnlyText("LastStatsDate", &Settings::LastStatsDate));
    for (size_t level = 0; level < kLevelCount; ++level) {
      rows.push_back(ReadOnlyNumber("LevelCount" + std::to_string(level + 1),
                                    [level](const Settings& s) { return s.LevelCount[level]; }));
    }
    rows.push_back(ReadOnlyNumber("FetchedCount", [](const Settings& s) { return s.FetchedCount; }));
    rows.push_back(ReadOnlyText("StatsSince", &Settings::StatsSince));
    for (SettingField& option : OptionRows()) rows.push_back(std::move(option));
    return rows;
  }();
  return fields;
}

const SettingField* FindSetting(std::string_view name) {
  for (const SettingField& field : SettingFields()) {
    if (EqualsCaseless(field.name, name)) return &field;
  }
  return nullptr;
}

// The form `config list` shows: secrets masked, lists as a line count.
std::string ListedValue(const SettingField& field, const Settings& s) {
  const std::string value = field.get(s);
  if (field.secret) return PasswordMask(value);
  if (field.lines && !value.empty()) {
    return "(" + std::to_string(SplitLines(value).size()) + " lines; see: korvant config get " +
           field.name + ")";
  }
  return value;
}

// ---------------------------------------------------------------------------------------

// ---------------------------------------------------------------------------------------
// config

int ConfigList(CommandRun& run) {
  for (const SettingField& field : SettingFields()) {
    run.out << field.name << "=" << ListedValue(field, run.Values()) << "\n";
  }
  return run.ReadStatus();
}

int UnknownSetting(std::ostream& err, const char* command, const std::string& name) {
  err << "korvant " << command << ": unknown setting \"" << name << "\"; `korvant config list` shows every name\n";
  return 1;
}

int ConfigGet(CommandRun& run, const std::string& name, bool reveal) {
  const SettingField* field = FindSetting(name);
  if (field == nullptr) return UnknownSetting(run.err, "config get", name);
  const std::string value = field->get(run.Values());
  if (field->lines) {
    for (const std::string& entry : SplitLines(value)) run.out << entry << "\n";
  } else {
    run.out << (field->secret && !reveal ? PasswordMask(value) : value) << "\n";
  }
  return run.ReadStatus();
}

// Why a switch that was just ticked may still do nothing.
void NoteInactiveSwitch(std::ostream& out, const std::string& name, const Settings& s) {
  const std::pair<const char*, const Switch*> switches[] = {
      {"EnableExternalBlacklist", &s.EnableExternalBlacklist},
      {"EnableExternalGoogle", &s.EnableExternalGoogle},
      {"EnableVirusDetection", &s.EnableVirusDetection},
      {"EnableVirusCompression", &s.EnableVirusCompression},
  };
  for (const auto& [switchName, box] : switches) {
    if (name == switchName && box->checked && !box->enabled) {
      out << "note: " << name << " is disabled by the settings it depends on and has no effect\n";
    }
  }
}

// Checks that need no data folder, so a mistake is reported before anything is opened or sent.
int CheckConfigSet(std::ostream& err, const std::string& name) {
  const SettingField* field = FindSetting(name);
  if (field == nullptr) return UnknownSetting(err, "config set", name);
  if (!field->set) {
    err << "korvant config set: " << field->name << " is read-only\n";
    return 1;
  }
  return 0;
}

int ConfigSet(CommandRun& run, const std::string& name, const std::string& value) {
  if (CheckConfigSet(run.err, name) != 0) return 1;
  const SettingField* field = FindSetting(name);
  if (Error error = field->set(run.Values(), value)) {
    run.Fail("invalid value for " + field->name + ": " + *error);
    return 1;
  }
  if (!run.Save(field->where)) return 1;
  run.out << field->name << " set to " << ListedValue(*field, run.Values()) << " (" << run.session.SavedTo() << ")\n";
  NoteInactiveSwitch(run.out, field->name, run.Values());
  return 0;
}

// ---------------------------------------------------------------------------------------
}  // namespace

int CheckConfigSet(std::ostream& err, const std::string& name) {
  const SettingField* field = FindSetting(name);
  if (field == nullptr) return UnknownSetting(err, "config set", name);
  if (!field->set) {
    err << "korvant config set: " << field->name << " is read-only\n";
    return 1;
  }
  return 0;
}

bool ConfigValueTakesLines(const std::string& name) {
  const SettingField* field = FindSetting(name);
  return field != nullptr && field->lines;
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
                         "New value; flags 0/1, actions 0-2, ports 1-4096; line breaks separate list "
                         "entries; \"-\" reads it from standard input")
      ->required();
}

}  // namespace korvant
