// korvant config ... / korvant account ...: read and change the settings of a data folder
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
#include <filesystem>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "app/commands.h"
#include "app/data_lock.h"
#include "base/platform.h"
#include "base/text.h"
#include "store/options_file.h"
#include "store/settings.h"
#include "store/settings_file.h"

namespace korvant {

namespace {

constexpr const char* kSettingsFileName = "KORVANT.CFG";
constexpr const char* kOptionsFileName = "KORVANT.INI";
constexpr const char* kFromStdin = "-";

using Error = std::optional<std::string>;  // nothing: accepted

// ---------------------------------------------------------------------------------------
// Value parsers

bool HasControlCharacter(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 32 || c == 127) return true;
  }
  return false;
}

std::optional<bool> ParseFlag(std::string_view value) {
  const std::string lower = LowerCase(value);
  if (lower == "1" || lower == "true" || lower == "yes" || lower == "on") return true;
  if (lower == "0" || lower == "false" || lower == "no" || lower == "off") return false;
  return std::nullopt;
}

bool AllDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

Error CheckPort(std::string_view value) {
  const std::optional<int32_t> port = AllDigits(value) ? ParseInt32(value) : std::nullopt;
  if (!port || *port < kMinPort || *port > kMaxPort) {
    return "a port is a number from " + std::to_string(kMinPort) + " to " + std::to_string(kMaxPort) +
           " (digits only)";
  }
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

Error CheckNoBlanks(std::string_view value) {
  for (char c : value) {
    if (static_cast<unsigned char>(c) <= 32 || c == 127) return "must not contain blanks or control characters";
  }
  return std::nullopt;
}

bool IsIpAddress(const std::string& text) {
  unsigned char address[16];
  return inet_pton(AF_INET, text.c_str(), address) == 1 || inet_pton(AF_INET6, text.c_str(), address) == 1;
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

enum class Stored { SettingsFile, OptionsFile };

struct SettingField {
  std::string name;
  Getter get;
  Setter set;  // empty: read-only
  Stored where = Stored::SettingsFile;
  bool secret = false;
  bool lines = false;
};

std::string FlagText(bool flag) { return flag ? "1" : "0"; }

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
// The data folder session: lock, load, change, save.

class DataFolder {
 public:
  // Locks and loads the folder; nothing (after telling why) when that fails.
  static std::unique_ptr<DataFolder> Open(const char* command) {
    auto folder = std::unique_ptr<DataFolder>(new DataFolder(command));
    return folder->OpenNow() ? std::move(folder) : nullptr;
  }

  Settings& Values() { return settings_; }
  bool LoadedCompletely() const { return loadResult_ != LoadResult::Failed; }

  // Refuses to write over a file that was read only in part: the rest would be lost.
  bool Save(Stored where) {
    if (where == Stored::SettingsFile && !LoadedCompletely()) {
      Fail(std::string(kSettingsFileName) + " could not be read completely (damaged, or written "
           "with another KORVANT_KEY); it is left unchanged");
      return false;
    }
    EnableFilteringClick(settings_);
    const std::string path = File(where);
    const bool saved =
        where == Stored::SettingsFile
            ? SaveSettings(path, settings_, [this](const std::string& line) { Fail(line); })
            : SaveOptions(path, settings_);
    if (!saved) Fail("cannot write " + path);
    else savedTo_ = path;
    return saved;
  }

  const std::string& SavedTo() const { return savedTo_; }

  void Fail(const std::string& text) const { std::cerr << "korvant " << command_ << ": " << text << "\n"; }

 private:
  explicit DataFolder(const char* command) : command_(command) {}

  std::string File(Stored where) const {
    return ProgramFolder::Path(where == Stored::SettingsFile ? kSettingsFileName : kOptionsFileName);
  }

  bool OpenNow() {
    const std::string& folder = ProgramFolder::Get();
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) {
      Fail("the data folder " + folder + " does not exist");
      return false;
    }
    if (!lock_.TryAcquire(folder)) {
      Fail("the data folder " + folder + " is in use by a running korvant; stop it first");
      return false;
    }
    SettingsModel model;
    const LogFn log = [this](const std::string& line) { Fail(line); };
    loadResult_ = LoadSettings(File(Stored::SettingsFile), model, log);
    LoadOptions(File(Stored::OptionsFile), model, log);
    settings_ = model.Snapshot();
    return true;
  }

  const char* command_;
  DataFolderLock lock_;
  LoadResult loadResult_ = LoadResult::NotFound;
  Settings settings_;
  std::string savedTo_;
};

// A damaged file still shows what could be read, but the status tells a script.
int ReadStatus(const DataFolder& folder) { return folder.LoadedCompletely() ? 0 : 1; }

std::string ReadStandardInput(bool allLines) {
  if (allLines) return std::string(std::istreambuf_iterator<char>(std::cin), {});
  std::string line;
  std::getline(std::cin, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// ---------------------------------------------------------------------------------------
// config

int ConfigList() {
  auto folder = DataFolder::Open("config list");
  if (!folder) return 1;
  for (const SettingField& field : SettingFields()) {
    std::cout << field.name << "=" << ListedValue(field, folder->Values()) << "\n";
  }
  return ReadStatus(*folder);
}

int UnknownSetting(const char* command, const std::string& name) {
  std::cerr << "korvant " << command << ": unknown setting \"" << name
            << "\"; `korvant config list` shows every name\n";
  return 1;
}

int ConfigGet(const std::string& name, bool reveal) {
  const SettingField* field = FindSetting(name);
  if (field == nullptr) return UnknownSetting("config get", name);
  auto folder = DataFolder::Open("config get");
  if (!folder) return 1;
  const std::string value = field->get(folder->Values());
  if (field->lines) {
    for (const std::string& entry : SplitLines(value)) std::cout << entry << "\n";
  } else {
    std::cout << (field->secret && !reveal ? PasswordMask(value) : value) << "\n";
  }
  return ReadStatus(*folder);
}

// Why a switch that was just ticked may still do nothing.
void NoteInactiveSwitch(const std::string& name, const Settings& s) {
  const std::pair<const char*, const Switch*> switches[] = {
      {"EnableExternalBlacklist", &s.EnableExternalBlacklist},
      {"EnableExternalGoogle", &s.EnableExternalGoogle},
      {"EnableVirusDetection", &s.EnableVirusDetection},
      {"EnableVirusCompression", &s.EnableVirusCompression},
  };
  for (const auto& [switchName, box] : switches) {
    if (name == switchName && box->checked && !box->enabled) {
      std::cout << "note: " << name << " is disabled by the settings it depends on and has no effect\n";
    }
  }
}

int ConfigSet(const std::string& name, std::string value) {
  const SettingField* field = FindSetting(name);
  if (field == nullptr) return UnknownSetting("config set", name);
  if (!field->set) {
    std::cerr << "korvant config set: " << field->name << " is read-only\n";
    return 1;
  }
  if (value == kFromStdin) value = ReadStandardInput(field->lines);
  auto folder = DataFolder::Open("config set");
  if (!folder) return 1;
  if (Error error = field->set(folder->Values(), value)) {
    folder->Fail("invalid value for " + field->name + ": " + *error);
    return 1;
  }
  if (!folder->Save(field->where)) return 1;
  std::cout << field->name << " set to " << ListedValue(*field, folder->Values()) << " (saved "
            << folder->SavedTo() << ")\n";
  NoteInactiveSwitch(field->name, folder->Values());
  return 0;
}

// ---------------------------------------------------------------------------------------
// account

std::string CompactCaption(std::string_view caption) {
  std::string compact;
  for (char c : LowerCase(caption)) {
    if (c != ' ' && c != '.') compact += c;
  }
  return compact;
}

// One of the editor's choices, by its seconds ("300") or its caption ("5 min", "5min").
std::optional<int> ParseInterval(std::string_view value) {
  const std::string wanted = CompactCaption(value);
  for (const IntervalChoice& choice : kIntervalChoices) {
    if (wanted == std::to_string(choice.seconds) || wanted == CompactCaption(choice.caption)) {
      return choice.seconds;
    }
  }
  return std::nullopt;
}

std::string IntervalChoicesHelp() {
  std::string help;
  for (const IntervalChoice& choice : kIntervalChoices) {
    help += (help.empty() ? "" : ", ") + std::to_string(choice.seconds) + " (" + choice.caption + ")";
  }
  return help;
}

std::string IntervalText(int seconds) {
  for (const IntervalChoice& choice : kIntervalChoices) {
    if (choice.seconds == seconds) return std::to_string(seconds) + " (" + choice.caption + ")";
  }
  return std::to_string(seconds);
}

struct AccountArguments {
  std::string id, host, port, user, password, interval;
  std::string security;                          // empty: not given
  std::optional<bool> allowInvalidCertificate;  // nothing: not given
};

std::string SecurityChoicesHelp() {
  std::string help;
  for (const AccountSecurityName& entry : kAccountSecurityNames) help += (help.empty() ? "" : ", ") + std::string(entry.name);
  return help;
}

// What the options left open: a new account gets the port's default mode and verified
// certificates; an edited one keeps what it had, so changing a password never lowers its protection.
void ApplyConnectionOptions(const AccountArguments& args, const Account* before, Account& account) {
  const int port = ParseInt32(account.port).value_or(0);
  account.security = before ? before->security : DefaultAccountSecurity(port);
  if (!args.security.empty()) account.security = *ParseAccountSecurity(args.security);
  account.allowInvalidCertificate =
      args.allowInvalidCertificate.value_or(before ? before->allowInvalidCertificate : false);
}

// The editor's rules: host, user name and password filled in, port 1..4096, interval a choice.
// Control characters cannot be stored in the settings document, so they are refused here.
std::variant<Account, std::string> AccountOf(AccountArguments& args) {
  if (args.password == kFromStdin) args.password = ReadStandardInput(false);
  if (args.host.empty() || args.user.empty() || args.password.empty()) {
    return std::string("host, user name and password must all be given");
  }
  if (Error error = CheckNoBlanks(args.host)) return "HOST " + *error;
  if (HasControlCharacter(args.user) || HasControlCharacter(args.password)) {
    return std::string("user name and password must not contain control characters");
  }
  if (Error error = CheckPort(args.port)) return "PORT: " + *error;
  const std::optional<int> interval = ParseInterval(args.interval);
  if (!interval) return "INTERVAL must be one of " + IntervalChoicesHelp();
  if (!args.security.empty() && !ParseAccountSecurity(args.security))
    return "--security must be one of " + SecurityChoicesHelp();
  return Account{args.host, args.port, args.user, args.password, *interval};
}

std::optional<int> AccountId(const std::string& text, size_t count) {
  const std::optional<int32_t> id = AllDigits(text) ? ParseInt32(text) : std::nullopt;
  if (!id || *id < 1 || static_cast<size_t>(*id) > count) return std::nullopt;
  return *id;
}

std::string SecurityText(const Account& account) {
  return std::string(AccountSecurityText(account.security)) +
         (account.allowInvalidCertificate ? " (invalid certificates allowed)" : "");
}

std::string Describe(const Account& account) {
  return account.user + "@" + account.host + ":" + account.port + " over " + SecurityText(account) + ", every " +
         IntervalText(account.interval);
}

int AccountList() {
  auto folder = DataFolder::Open("account list");
  if (!folder) return 1;
  const std::vector<Account>& accounts = folder->Values().Accounts;
  if (accounts.empty()) {
    std::cout << "No accounts.\n";
    return ReadStatus(*folder);
  }
  std::cout << "ID\tHost / IP\tPort\tUsername\tPassword\tInterval\tSecurity\n";
  for (size_t row = 0; row < accounts.size(); ++row) {
    const Account& a = accounts[row];
    std::cout << row + 1 << "\t" << a.host << "\t" << a.port << "\t" << a.user << "\t"
              << PasswordMask(a.password) << "\t" << IntervalText(a.interval) << "\t" << SecurityText(a) << "\n";
  }
  return ReadStatus(*folder);
}

// id 0 adds, id > 0 replaces, id < 0 removes: the list's one change operation.
int AccountChange(const char* command, AccountArguments args, int sign) {
  auto folder = DataFolder::Open(command);
  if (!folder) return 1;
  std::vector<Account>& accounts = folder->Values().Accounts;
  int id = 0;
  if (sign != 0) {
    const std::optional<int> row = AccountId(args.id, accounts.size());
    if (!row) {
      folder->Fail("no account with ID " + args.id + " (IDs are 1 to " + std::to_string(accounts.size()) + ")");
      return 1;
    }
    id = sign * *row;
  }
  Account account;
  if (sign >= 0) {
    auto parsed = AccountOf(args);
    if (auto* error = std::get_if<std::string>(&parsed)) {
      folder->Fail(*error);
      return 1;
    }
    account = std::get<Account>(parsed);
    ApplyConnectionOptions(args, id > 0 ? &accounts[static_cast<size_t>(id - 1)] : nullptr, account);
  }
  const Account removed = id < 0 ? accounts[static_cast<size_t>(-id - 1)] : Account{};
  const int row = ChangeAccount(accounts, id, account);
  if (!folder->Save(Stored::SettingsFile)) return 1;
  if (id == 0) std::cout << "Added account #" << row << ": " << Describe(account);
  if (id > 0) std::cout << "Changed account #" << row << ": " << Describe(account);
  if (id < 0) {
    std::cout << "Removed account #" << row << ": " << Describe(removed);
    if (static_cast<size_t>(row) <= accounts.size()) std::cout << "; the accounts below it moved up one ID";
  }
  std::cout << " (saved " << folder->SavedTo() << ")\n";
  if (id >= 0 && account.allowInvalidCertificate && account.security == AccountSecurity::Plain)
    std::cout << "note: a plain account has no certificate; --allow-invalid-certificate has no effect\n";
  return 0;
}

// ---------------------------------------------------------------------------------------
// Registration

template <typename Action>
CLI::App* AddLeaf(CLI::App& parent, CommandContext& ctx, const char* name, const char* help,
                  Action action) {
  CLI::App* command = parent.add_subcommand(name, help);
  AddDataDirOption(*command, ctx);
  command->callback([&ctx, action] { ctx.action = action; });
  return command;
}

CLI::App* AddGroup(CLI::App& app, CommandContext& ctx, const char* name, const char* help) {
  CLI::App* group = app.add_subcommand(name, help);
  group->require_subcommand(1);
  group->fallthrough();
  AddDataDirOption(*group, ctx);
  return group;
}

void RegisterConfig(CLI::App& app, CommandContext& ctx) {
  CLI::App* config = AddGroup(app, ctx, "config",
                              "Show or change the settings of a data folder (korvant must not be running there)");
  AddLeaf(*config, ctx, "list", "Print every setting as NAME=VALUE (passwords masked)", [] { return ConfigList(); });

  auto get = std::make_shared<std::pair<std::string, bool>>();
  CLI::App* getCommand = AddLeaf(*config, ctx, "get", "Print one setting (list settings one entry per line)",
                                 [get] { return ConfigGet(get->first, get->second); });
  getCommand->add_option("NAME", get->first, "Setting name, as `config list` shows it")->required();
  getCommand->add_flag("--reveal", get->second, "Print a password in clear");

  auto set = std::make_shared<std::pair<std::string, std::string>>();
  CLI::App* setCommand = AddLeaf(*config, ctx, "set", "Change one setting and save it",
                                 [set] { return ConfigSet(set->first, set->second); });
  setCommand->add_option("NAME", set->first, "Setting name")->required();
  setCommand->add_option("VALUE", set->second,
                         "New value; flags 0/1, actions 0-2, ports 1-4096; line breaks separate list "
                         "entries; \"-\" reads it from standard input")
      ->required();
}

void AddAccountFields(CLI::App& command, AccountArguments& args) {
  command.add_option("HOST", args.host, "POP3 server host name or address")->required();
  command.add_option("PORT", args.port, "POP3 server port, 1-4096")->required();
  command.add_option("USER", args.user, "User name")->required();
  command.add_option("PASSWORD", args.password, "Password; \"-\" reads it from standard input")->required();
  command.add_option("INTERVAL", args.interval,
                     "Check interval: 30s, 1min, 2min ... 45min, 60min, 3h, 6h, 12h, 24h, or its seconds")
      ->required();
}

void AddConnectionOptions(CLI::App& command, AccountArguments& args, const char* unchangedDefault) {
  command.add_option("--security", args.security,
                     std::string("Connection: plain, starttls (STLS after the greeting) or tls (TLS from the "
                                 "first byte); ") + unchangedDefault);
  CLI::Option* allow = command.add_flag_callback(
      "--allow-invalid-certificate", [&args] { args.allowInvalidCertificate = true; },
      "Log in even when the server's certificate fails verification (self-signed servers); the failure is "
      "still logged");
  CLI::Option* verify = command.add_flag_callback(
      "--verify-certificate", [&args] { args.allowInvalidCertificate = false; },
      "Log in only when the server's certificate verifies (the default)");
  allow->excludes(verify);
}

void RegisterAccount(CLI::App& app, CommandContext& ctx) {
  CLI::App* account = AddGroup(app, ctx, "account",
                               "Show or change the remote POP3 accounts (korvant must not be running there)");
  AddLeaf(*account, ctx, "list", "Print the accounts (passwords masked)", [] { return AccountList(); });

  auto add = std::make_shared<AccountArguments>();
  CLI::App* addCommand = AddLeaf(*account, ctx, "add", "Add an account at the end of the list",
                                 [add] { return AccountChange("account add", *add, 0); });
  AddAccountFields(*addCommand, *add);
  AddConnectionOptions(*addCommand, *add, "default tls on port 995, plain elsewhere");

  auto edit = std::make_shared<AccountArguments>();
  CLI::App* editCommand = AddLeaf(*account, ctx, "edit", "Replace the account with this ID",
                                  [edit] { return AccountChange("account edit", *edit, 1); });
  editCommand->add_option("ID", edit->id, "Account ID as `account list` shows it")->required();
  AddAccountFields(*editCommand, *edit);
  AddConnectionOptions(*editCommand, *edit, "default: unchanged");

  auto remove = std::make_shared<AccountArguments>();
  AddLeaf(*account, ctx, "remove", "Remove the account with this ID; the ones below it move up",
          [remove] { return AccountChange("account remove", *remove, -1); })
      ->add_option("ID", remove->id, "Account ID")
      ->required();
}

}  // namespace

void RegisterConfigCommands(CLI::App& app, CommandContext& ctx) {
  RegisterConfig(app, ctx);
  RegisterAccount(app, ctx);
}

}  // namespace korvant
