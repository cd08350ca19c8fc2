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
#include <cstdlib>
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

#include "app/cmd_account_deliver.h"
#include "app/cmd_account_check.h"
#include "app/cmd_account_imap.h"
#include "app/cmd_oauth.h"
#include "fetch/mail_connection.h"
#include "app/commands.h"
#include "app/data_lock.h"
#include "app/run_support.h"
#include "app/settings_commands.h"
#include "app/admin_socket.h"
#include "base/platform.h"
#include "base/text.h"
#include "store/authserv_sightings.h"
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
// The data folder session: lock, load, change, save.

class FileSession : public SettingsSession {
 public:
  enum class Opened { Yes, InUse, Failed };

  // Locks and loads the folder; says why on `err` when that fails. InUse: a running korvant owns it.
  Opened Open(const std::string& command, std::ostream& err) {
    const std::string& folder = ProgramFolder::Get();
    std::error_code error;
    // An installed program's folder is made on first use, by whichever command comes first.
    if (ProgramFolder::Source() == FolderSource::UserData && !CreateProgramFolder(folder, error)) {
      err << "korvant " << command << ": cannot create the data folder " << folder << ": " << error.message() << "\n";
      return Opened::Failed;
    }
    if (!std::filesystem::is_directory(folder, error)) {
      err << "korvant " << command << ": the data folder " << folder << " does not exist\n";
      return Opened::Failed;
    }
    if (!lock_.TryAcquire(folder)) return Opened::InUse;
    SettingsModel model;
    const LogFn log = [&](const std::string& line) { err << "korvant " << command << ": " << line << "\n"; };
    loadResult_ = LoadSettings(File(Stored::SettingsFile), model, log);
    if (loadResult_ == LoadResult::Failed || loadResult_ == LoadResult::FromLastGood)
      log(KeepDamagedSettings(File(Stored::SettingsFile), loadResult_, log));
    LoadOptions(File(Stored::OptionsFile), model, log);
    settings_ = model.Snapshot();
    return Opened::Yes;
  }

  Settings& Values() override { return settings_; }
  bool LoadedCompletely() const override { return loadResult_ != LoadResult::Failed; }

  // Refuses to write over a file that was read only in part: the rest would be lost.
  bool Save(Stored where, std::ostream& err, const std::string& command) override {
    const auto fail = [&](const std::string& line) { err << "korvant " << command << ": " << line << "\n"; };
    if (where == Stored::SettingsFile && !LoadedCompletely()) {
      fail(std::string(kSettingsFileName) + " could not be read completely (damaged, or written "
           "with another KORVANT_KEY); it is left unchanged");
      return false;
    }
    EnableFilteringClick(settings_);
    const std::string path = File(where);
    const bool saved = where == Stored::SettingsFile ? SaveSettings(path, settings_, fail) : SaveOptions(path, settings_);
    if (!saved) fail("cannot write " + path);
    else savedTo_ = path;
    return saved;
  }

  std::string SavedTo() const override { return "saved " + savedTo_; }

 private:
  std::string File(Stored where) const {
    return ProgramFolder::Path(where == Stored::SettingsFile ? kSettingsFileName : kOptionsFileName);
  }


  DataFolderLock lock_;
  LoadResult loadResult_ = LoadResult::NotFound;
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

std::string ReadStandardInput(bool allLines) {
  if (allLines) return std::string(std::istreambuf_iterator<char>(std::cin), {});
  std::string line;
  std::getline(std::cin, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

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
  std::optional<std::string> trustAuthserv{};    // nothing: not given
  OAuthArguments oauth{};
  ImapAccountArguments imap{};
  DeliverArguments deliver{};
  bool noCheck = false;  // save without trying the log-in first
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
  const AccountSecurity byPort =
      account.kind == AccountKind::Imap ? DefaultImapSecurity(port) : DefaultAccountSecurity(port);
  account.security = before ? before->security : byPort;
  // A token never travels in the clear, so a new OAuth account off the pop3s port uses STLS.
  if (!before && account.auth == AccountAuth::OAuth2 && account.security == AccountSecurity::Plain)
    account.security = AccountSecurity::StartTls;
  if (!args.security.empty()) account.security = *ParseAccountSecurity(args.security);
  account.allowInvalidCertificate =
      args.allowInvalidCertificate.value_or(before ? before->allowInvalidCertificate : false);
}

// --trust-authserv replaces the list; without it an edited account keeps its own.
std::optional<std::string> ApplyTrustOption(const AccountArguments& args, const Account* before, Account& account) {
  account.trustedAuthserv = before ? before->trustedAuthserv : AuthservTrust{};
  if (!args.trustAuthserv) return std::nullopt;
  std::string error;
  const std::optional<AuthservTrust> trust = ParseAuthservTrust(*args.trustAuthserv, &error);
  if (!trust) return "--trust-authserv: " + error;
  account.trustedAuthserv = *trust;
  return std::nullopt;
}

// `account edit ID` with options and no HOST: the account as it is, changed by the options only.
bool ChangesOptionsOnly(const AccountArguments& args) {
  return args.host.empty() && args.port.empty() && args.user.empty() && args.password.empty() && args.interval.empty();
}

// An OAuth account has no password: the positional after USER is its INTERVAL.
std::optional<std::string> TakeOAuthPositionals(AccountArguments& args) {
  if (!args.interval.empty()) return "an OAuth account has no password: give HOST PORT USER [INTERVAL]";
  args.interval = args.password.empty() ? "60" : args.password;
  args.password.clear();
  return std::nullopt;
}

// The editor's rules: host, user name and password filled in, port 1..4096, interval a choice.
// Control characters cannot be stored in the settings document, so they are refused here.
std::variant<Account, std::string> AccountOf(AccountArguments& args, AccountAuth auth) {
  if (auth == AccountAuth::OAuth2) {
    if (auto error = TakeOAuthPositionals(args)) return *error;
  } else if (args.password.empty() || args.interval.empty()) {
    return std::string("PASSWORD and INTERVAL are needed (or --oauth PROVIDER to log in with OAuth)");
  }
  if (args.host.empty() || args.user.empty() || (args.password.empty() && auth == AccountAuth::Password)) {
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
  Account account{args.host, args.port, args.user, args.password, *interval};
  account.auth = auth;
  return account;
}

std::variant<Account, std::string> EditedInPlace(const AccountArguments& args, const Account& before) {
  if (!args.oauth.provider.empty())
    return std::string("--oauth needs HOST PORT USER; to sign the account in again: korvant account sign-in ID");
  if (!args.security.empty() && !ParseAccountSecurity(args.security))
    return "--security must be one of " + SecurityChoicesHelp();
  return before;
}

// Adding takes the method from --oauth; editing keeps the account's unless --oauth is given.
AccountAuth AuthOf(const AccountArguments& args, const Account* before) {
  if (!args.oauth.provider.empty()) return AccountAuth::OAuth2;
  return before ? before->auth : AccountAuth::Password;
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

// An OAuth account has no password; its column tells whether it is signed in (never a token).
std::string ListedPassword(const Account& account) {
  if (account.auth == AccountAuth::Password) return PasswordMask(account.password);
  return std::string(AccountAuthText(account.auth)) + ", " + SignInState(account);
}

std::string Describe(const Account& account) {
  const std::string oauth = account.auth == AccountAuth::Password ? "" : ", log-in " + ListedPassword(account);
  const std::string trust = account.trustedAuthserv.Empty()
                                ? ""
                                : ", authentication results of " + AuthservTrustText(account.trustedAuthserv);
  const std::string imap = ImapDescription(account);
  return account.user + "@" + account.host + ":" + account.port + " over " + SecurityText(account) + ", every " +
         IntervalText(account.interval) + oauth + trust + (imap.empty() ? "" : "; " + imap);
}

int AccountList(CommandRun& run) {
  const std::vector<Account>& accounts = run.Values().Accounts;
  if (accounts.empty()) {
    run.out << "No accounts.\n";
    return run.ReadStatus();
  }
  // The kind column comes only with IMAP accounts, so a list of POP3 accounts reads as it always did.
  const bool kinds = std::any_of(accounts.begin(), accounts.end(), [](const Account& a) { return a.kind != AccountKind::Pop3; });
  run.out << "ID\tHost / IP\tPort\tUsername\tPassword\tInterval\tSecurity" << (kinds ? "\tKind" : "") << "\n";
  for (size_t row = 0; row < accounts.size(); ++row) {
    const Account& a = accounts[row];
    run.out << row + 1 << "\t" << a.host << "\t" << a.port << "\t" << a.user << "\t" << ListedPassword(a)
            << "\t" << IntervalText(a.interval) << "\t" << SecurityText(a);
    if (kinds) {
      const std::string deliver = DeliverDescription(a, accounts);
      run.out << "\t" << (a.kind == AccountKind::Pop3 ? std::string("POP3") : ImapDescription(a))
              << (deliver.empty() ? "" : ", " + deliver);
    }
    run.out << "\n";
  }
  return run.ReadStatus();
}

std::string SightingText(const AuthservSightings::Count& count) {
  switch (count.kind) {
    case AuthservSightings::Count::Kind::Id: return count.id;
    case AuthservSightings::Count::Kind::WithoutId: return "(written without id: " + std::string(kWithoutAuthservId) + ")";
    case AuthservSightings::Count::Kind::NoHeader: return "(no result header)";
  }
  return {};
}

// What the account's provider writes, what the account trusts now, and the known id of its
// provider, so the user can choose.
int AccountAuthIds(CommandRun& run, const std::string& id) {
  const std::vector<Account>& accounts = run.Values().Accounts;
  const std::optional<int> row = AccountId(id, accounts.size());
  if (!row) {
    run.Fail("no account with ID " + id + " (IDs are 1 to " + std::to_string(accounts.size()) + ")");
    return 1;
  }
  const Account& account = accounts[static_cast<size_t>(*row - 1)];
  const AuthservSightings record(ProgramFolder::Path(std::string(kAuthservSightingsName)));
  const size_t messages = record.MessagesFor(account.host);
  run.out << "Account #" << *row << " (" << account.user << " at " << account.host << "): ";
  if (messages == 0) {
    run.out << "no message of " << account.host << " has been filtered here since KORVANT began to note them.\n";
  } else {
    run.out << "the topmost Authentication-Results of its last " << messages << " message(s) came from\n";
    for (const AuthservSightings::Count& count : record.CountsFor(account.host))
      run.out << "  " << count.messages << "\t" << SightingText(count) << "\n";
  }
  if (account.trustedAuthserv.Empty())
    run.out << "Trusted now: none (the whitelist counts every sender header).\n";
  else
    run.out << "Trusted now: " << AuthservTrustText(account.trustedAuthserv) << "\n";
  if (const AuthservPreset* preset = AuthservPresetForHost(account.host))
    run.out << "Known id of " << preset->caption << ": korvant account edit " << *row << " --trust-authserv "
            << preset->trust << "\n";
  return run.ReadStatus();
}

// --oauth signs in before anything is saved, so a failed sign-in leaves the list as it was.
std::optional<std::string> SignInIfAsked(const AccountArguments& args, const Account& account, const Settings& s) {
  if (account.auth != AccountAuth::OAuth2) return std::nullopt;
  if (account.security == AccountSecurity::Plain)
    return std::string("an OAuth account needs --security tls or starttls: tokens never travel in the clear");
  if (account.allowInvalidCertificate)
    return std::string(kOAuthNeedsVerifiedCertificateText) + "; drop --allow-invalid-certificate (or give --verify-certificate)";
  if (args.oauth.provider.empty()) return std::nullopt;
  if (auto error = SignInAccount(account, args.oauth, s.ExtraCaFiles)) return "sign-in failed: " + *error;
  return std::nullopt;
}

// sign-in: new tokens for an existing account (after the provider revoked the old ones), or
// a password account turned into an OAuth one.
std::string SignInNeedsTheFolderText() {
  return "a sign-in needs the data folder " + ProgramFolder::Get() +
         ", which a running korvant owns: stop it first (systemctl --user stop korvant), sign in, start it again";
}

int AccountSignIn(const AccountArguments& args) {
  const std::string command = "account sign-in";
  FileSession folder;
  switch (folder.Open(command, std::cerr)) {
    case FileSession::Opened::Failed: return 1;
    case FileSession::Opened::InUse:
      std::cerr << "korvant " << command << ": " << SignInNeedsTheFolderText() << "\n";
      return 1;
    case FileSession::Opened::Yes: break;
  }
  CommandRun run{folder, std::cout, std::cerr, command};
  std::vector<Account>& accounts = run.Values().Accounts;
  const std::optional<int> row = AccountId(args.id, accounts.size());
  if (!row) {
    run.Fail("no account with ID " + args.id + " (IDs are 1 to " + std::to_string(accounts.size()) + ")");
    return 1;
  }
  Account account = accounts[static_cast<size_t>(*row - 1)];
  if (account.auth == AccountAuth::Password && args.oauth.provider.empty()) {
    run.Fail("account #" + args.id + " logs in with a password; name a provider with --oauth to change that");
    return 1;
  }
  account.auth = AccountAuth::OAuth2;
  account.password.clear();
  if (account.security == AccountSecurity::Plain) {
    run.Fail("an OAuth account needs TLS: first korvant account edit " + args.id + " ... --security tls or starttls");
    return 1;
  }
  if (account.allowInvalidCertificate) {
    run.Fail(std::string(kOAuthNeedsVerifiedCertificateText) + ": first korvant account edit " + args.id +
             " ... --verify-certificate");
    return 1;
  }
  if (auto error = SignInAccount(account, args.oauth, run.Values().ExtraCaFiles)) {
    run.Fail("sign-in failed: " + *error);
    return 1;
  }
  accounts[static_cast<size_t>(*row - 1)] = account;
  if (!run.Save(Stored::SettingsFile)) return 1;
  run.out << "Account #" << *row << ": " << Describe(account) << "\n";
  return 0;
}

// The row an add (0), edit (> 0) or remove (< 0) names, or why there is none.
std::variant<int, std::string> ChangedRow(const AccountArguments& args, const std::vector<Account>& accounts, int sign) {
  if (sign == 0) return 0;
  const std::optional<int> row = AccountId(args.id, accounts.size());
  if (!row) return "no account with ID " + args.id + " (IDs are 1 to " + std::to_string(accounts.size()) + ")";
  return sign * *row;
}

// The account an add (id 0) or edit (id > 0) makes of the arguments, or why they cannot.
std::variant<Account, std::string> ComposedAccount(AccountArguments args, const std::vector<Account>& accounts, int id) {
  const Account* before = id > 0 ? &accounts[static_cast<size_t>(id - 1)] : nullptr;
  // An IMAP account filtered in place is watched all the time; its interval may be left out.
  const bool imap = args.imap.kind.value_or(before ? before->kind : AccountKind::Pop3) == AccountKind::Imap;
  const bool optionsOnly = before && ChangesOptionsOnly(args);
  if (imap && !optionsOnly && args.interval.empty() && args.oauth.provider.empty()) args.interval = "60";
  auto parsed = optionsOnly ? EditedInPlace(args, *before) : AccountOf(args, AuthOf(args, before));
  if (std::holds_alternative<std::string>(parsed)) return parsed;
  Account account = std::get<Account>(parsed);
  if (auto error = ApplyImapOptions(args.imap, before, account)) return *error;
  if (auto error = ApplyDeliverOption(args.deliver, accounts, before, account)) return *error;
  ApplyConnectionOptions(args, before, account);
  if (auto error = ApplyTrustOption(args, before, account)) return *error;
  return account;
}

// id 0 adds, id > 0 replaces, id < 0 removes: the list's one change operation.
int AccountChange(CommandRun& run, AccountArguments args, int sign) {
  std::vector<Account>& accounts = run.Values().Accounts;
  const auto changed = ChangedRow(args, accounts, sign);
  if (auto* error = std::get_if<std::string>(&changed)) {
    run.Fail(*error);
    return 1;
  }
  const int id = std::get<int>(changed);
  Account account;
  if (sign >= 0) {
    auto composed = ComposedAccount(args, accounts, id);
    if (auto* error = std::get_if<std::string>(&composed)) {
      run.Fail(*error);
      return 1;
    }
    account = std::get<Account>(composed);
    if (auto error = SignInIfAsked(args, account, run.Values())) {
      run.Fail(*error);
      return 1;
    }
  }
  const Account previous = id != 0 ? accounts[static_cast<size_t>(std::abs(id) - 1)] : Account{};
  const Account& removed = previous;
  const size_t sources = id != 0 ? SourcesOf(accounts, previous) : 0;
  const int row = ChangeAccount(accounts, id, account);
  const std::string followed = FollowedNote(sources, previous, id > 0 ? &account : nullptr);
  if (!run.Save(Stored::SettingsFile)) return 1;
  if (id == 0) run.out << "Added account #" << row << ": " << Describe(account);
  if (id > 0) run.out << "Changed account #" << row << ": " << Describe(account);
  if (id < 0) {
    run.out << "Removed account #" << row << ": " << Describe(removed);
    if (static_cast<size_t>(row) <= accounts.size()) run.out << "; the accounts below it moved up one ID";
  }
  if (const std::string deliver = DeliverDescription(account, accounts); id >= 0 && !deliver.empty())
    run.out << "; " << deliver;
  run.out << " (" << run.session.SavedTo() << ")\n";
  if (!followed.empty()) run.out << "note: " << followed << "\n";
  if (id >= 0 && account.allowInvalidCertificate && account.security == AccountSecurity::Plain)
    run.out << "note: a plain account has no certificate; --allow-invalid-certificate has no effect\n";
  KeepSignInInStep(id, previous, account);
  return 0;
}

// ---------------------------------------------------------------------------------------
// Requests: built by the command line, run here or by the korvant that owns the folder.

constexpr const char* kVerb = "verb";

SettingsRequest RequestOf(const AccountArguments& args, const std::string& verb) {
  SettingsRequest request{{kVerb, verb},        {"id", args.id},     {"host", args.host},
                          {"port", args.port},  {"user", args.user}, {"password", args.password},
                          {"interval", args.interval}, {"security", args.security}};
  if (args.allowInvalidCertificate) request["allowInvalidCertificate"] = FlagText(*args.allowInvalidCertificate);
  if (args.trustAuthserv) request["trustAuthserv"] = *args.trustAuthserv;
  if (args.noCheck) request["noCheck"] = "1";
  PutImapArguments(args.imap, request);
  PutDeliverArguments(args.deliver, request);
  return request;
}

std::string Field(const SettingsRequest& request, const std::string& name) {
  const auto found = request.find(name);
  return found == request.end() ? std::string() : found->second;
}

AccountArguments AccountArgumentsOf(const SettingsRequest& request) {
  AccountArguments args{Field(request, "id"),       Field(request, "host"),     Field(request, "port"),
                        Field(request, "user"),     Field(request, "password"), Field(request, "interval"),
                        Field(request, "security"), std::nullopt};
  if (request.count("allowInvalidCertificate")) args.allowInvalidCertificate = Field(request, "allowInvalidCertificate") == "1";
  if (request.count("trustAuthserv")) args.trustAuthserv = Field(request, "trustAuthserv");
  args.noCheck = Field(request, "noCheck") == "1";
  args.imap = ImapArgumentsOf(request);
  args.deliver = DeliverArgumentsOf(request);
  return args;
}

// Fills in what "-" asked to read from standard input, before the request goes anywhere.
void ReadRequestInput(SettingsRequest& request) {
  if (Field(request, kVerb) == "config set" && Field(request, "value") == kFromStdin) {
    const SettingField* field = FindSetting(Field(request, "name"));
    request["value"] = ReadStandardInput(field != nullptr && field->lines);
  }
  if (Field(request, "password") == kFromStdin) request["password"] = ReadStandardInput(false);
}

std::string OwnerSilentText(const std::string& folder, const std::string& why) {
  return "the data folder " + folder + " is in use by a running korvant that does not answer (" + why +
         "); stop it first";
}

// `oauth` comes only from this process's command line: a sign-in talks to the user here and
// is never asked of the korvant that owns the folder.
int ExecuteRequest(const SettingsRequest& request, SettingsSession& session, std::ostream& out, std::ostream& err,
                   const OAuthArguments& oauth) {
  const std::string verb = Field(request, kVerb);
  CommandRun run{session, out, err, verb};
  const auto accountArguments = [&] {
    AccountArguments args = AccountArgumentsOf(request);
    args.oauth = oauth;
    return args;
  };
  if (verb == "config list") return ConfigList(run);
  if (verb == "config get") return ConfigGet(run, Field(request, "name"), Field(request, "reveal") == "1");
  if (verb == "config set") return ConfigSet(run, Field(request, "name"), Field(request, "value"));
  if (verb == "account list") return AccountList(run);
  if (verb == "account add") return AccountChange(run, accountArguments(), 0);
  if (verb == "account edit") return AccountChange(run, accountArguments(), 1);
  if (verb == "account remove") return AccountChange(run, accountArguments(), -1);
  if (verb == "account auth-ids") return AccountAuthIds(run, Field(request, "id"));
  err << "korvant: unknown request \"" << verb << "\"\n";
  return 2;
}

// Which changes are worth a log-in: a new account, or one whose server, user, password or
// connection changed; an OAuth account that is about to sign in has nothing to log in with yet.
bool WantsLogInCheck(const AccountArguments& args, const std::string& verb) {
  if (args.noCheck || !args.oauth.provider.empty()) return false;
  if (verb == "account add") return true;
  return verb == "account edit" && (!ChangesOptionsOnly(args) || !args.security.empty() ||
                                    args.allowInvalidCertificate || args.imap.kind);
}

// An add or edit tries the log-in before anything is saved, in this process (the korvant
// that owns the folder must not wait on a server): a refused log-in saves nothing, a server
// that cannot be reached (the laptop may be offline) only earns a warning.
bool LogInAccepted(const SettingsRequest& request, const OAuthArguments& oauth) {
  const std::string verb = Field(request, kVerb);
  AccountArguments args = AccountArgumentsOf(request);
  args.oauth = oauth;
  if (!WantsLogInCheck(args, verb)) return true;
  const std::string folder = ProgramFolder::Get();
  const Settings settings = FolderSettingsOf(folder);
  const auto changed = ChangedRow(args, settings.Accounts, verb == "account add" ? 0 : 1);
  if (!std::holds_alternative<int>(changed)) return true;  // the change itself says what is wrong
  const auto composed = ComposedAccount(args, settings.Accounts, std::get<int>(changed));
  if (!std::holds_alternative<Account>(composed)) return true;
  const Account& account = std::get<Account>(composed);
  // Its sign-in is what proves an OAuth account; a log-in here would refresh its tokens
  // behind the back of a korvant that may own them.
  if (account.auth == AccountAuth::OAuth2) return true;
  const AccountProbe probe = ProbeAccount(account, settings, folder);
  const std::string name = account.user + "@" + account.host + ":" + account.port;
  switch (probe.outcome) {
    case AccountProbe::Outcome::LoggedIn:
      std::cout << name << ": log-in accepted\n";
      for (const std::string& line : FolderChoiceLines(account, probe)) std::cout << line << "\n";
      return true;
    case AccountProbe::Outcome::Refused:
      std::cerr << "korvant " << verb << ": " << name << " refused the log-in: " << probe.detail
                << "\nNothing was saved; check the user name and password (--no-check saves the account anyway)\n";
      return false;
    case AccountProbe::Outcome::Unreachable:
      std::cerr << "korvant " << verb << ": warning: " << name << " could not be reached (" << probe.detail
                << "); the account is saved and tried at its interval (korvant account check ID tries it now)\n";
      return true;
  }
  return true;
}

// The command line's action: on the folder itself, or handed to the korvant that owns it.
int RunRequest(SettingsRequest request, const OAuthArguments& oauth = {}) {
  const std::string command = Field(request, kVerb);
  if (command == "config set" && CheckConfigSet(std::cerr, Field(request, "name")) != 0) return 1;
  ReadRequestInput(request);
  if (!LogInAccepted(request, oauth)) return 1;
  FileSession folder;
  switch (folder.Open(command, std::cerr)) {
    case FileSession::Opened::Failed: return 1;
    case FileSession::Opened::Yes: return ExecuteRequest(request, folder, std::cout, std::cerr, oauth);
    case FileSession::Opened::InUse: break;
  }
  if (!oauth.provider.empty()) {
    std::cerr << "korvant " << command << ": " << SignInNeedsTheFolderText() << "\n";
    return 1;
  }
  std::string whyNot;
  const std::optional<OwnerReply> reply = AskOwner(ProgramFolder::Get(), request, whyNot);
  if (!reply) {
    std::cerr << "korvant " << command << ": " << OwnerSilentText(ProgramFolder::Get(), whyNot) << "\n";
    return 1;
  }
  std::cout << reply->out << std::flush;
  std::cerr << reply->err;
  return reply->status;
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

// Editing may leave them all out to change only what the options say.
void AddAccountFields(CLI::App& command, AccountArguments& args, bool required = true) {
  command.add_option("HOST", args.host, "POP3 or IMAP server host name or address")->required(required);
  command.add_option("PORT", args.port, "Server port, 1-4096")->required(required);
  command.add_option("USER", args.user, "User name")->required(required);
  command.add_option("PASSWORD", args.password, "Password; \"-\" reads it from standard input (none with --oauth)");
  command.add_option("INTERVAL", args.interval,
                     "Check interval: 30s, 1min, 2min ... 45min, 60min, 3h, 6h, 12h, 24h, or its seconds");
}

void AddConnectionOptions(CLI::App& command, AccountArguments& args, const char* unchangedDefault) {
  command.add_option("--security", args.security,
                     std::string("Connection: plain, starttls (STLS after the greeting) or tls (TLS from the "
                                 "first byte); ") + unchangedDefault);
  CLI::Option* allow = command.add_flag_callback(
      "--allow-invalid-certificate", [&args] { args.allowInvalidCertificate = true; },
      "Log in even when the server's certificate fails verification (self-signed servers); the failure is "
      "still logged. Not for OAuth accounts: a token only goes to a verified server");
  CLI::Option* verify = command.add_flag_callback(
      "--verify-certificate", [&args] { args.allowInvalidCertificate = false; },
      "Log in only when the server's certificate verifies (the default)");
  allow->excludes(verify);
  command.add_option_function<std::string>(
      "--trust-authserv", [&args](const std::string& ids) { args.trustAuthserv = ids; },
      "Judge the From of this account's mail by the Authentication-Results these servers write (ids separated by "
      "commas, see `account auth-ids`; \"no-id\": the topmost result header written without id; \"\": none)");
}

void AddNoCheckOption(CLI::App& command, AccountArguments& args) {
  command.add_flag("--no-check", args.noCheck,
                   "Save without trying the log-in first (by default a log-in the server refuses saves nothing)");
}

void RegisterAccount(CLI::App& app, CommandContext& ctx) {
  CLI::App* account = AddGroup(app, ctx, "account",
                               "Show or change the remote POP3 and IMAP accounts (a korvant running there makes the change)");
  AddLeaf(*account, ctx, "list", "Print the accounts (passwords masked)",
          [] { return RunRequest({{kVerb, "account list"}}); });

  auto add = std::make_shared<AccountArguments>();
  CLI::App* addCommand = AddLeaf(*account, ctx, "add", "Add an account at the end of the list",
                                 [add] { return RunRequest(RequestOf(*add, "account add"), add->oauth); });
  AddAccountFields(*addCommand, *add);
  AddConnectionOptions(*addCommand, *add,
                       "default tls on ports 995 and 993, starttls on 143 with --imap, plain elsewhere (starttls "
                       "with --oauth)");
  AddOAuthOptions(*addCommand, add->oauth);
  AddImapOptions(*addCommand, add->imap, false);
  AddDeliverOption(*addCommand, add->deliver);
  AddNoCheckOption(*addCommand, *add);

  auto edit = std::make_shared<AccountArguments>();
  CLI::App* editCommand = AddLeaf(*account, ctx, "edit", "Replace the account with this ID",
                                  [edit] { return RunRequest(RequestOf(*edit, "account edit"), edit->oauth); });
  editCommand->add_option("ID", edit->id, "Account ID as `account list` shows it")->required();
  AddAccountFields(*editCommand, *edit, false);
  AddConnectionOptions(*editCommand, *edit, "default: unchanged");
  AddOAuthOptions(*editCommand, edit->oauth);
  AddImapOptions(*editCommand, edit->imap, true);
  AddDeliverOption(*editCommand, edit->deliver);
  AddNoCheckOption(*editCommand, *edit);

  auto check = std::make_shared<std::string>();
  AddLeaf(*account, ctx, "check", "Log in to the account's server now and show which of its folders KORVANT uses",
          [check] { return AccountCheck(*check); })
      ->add_option("ID", *check, "Account ID as `account list` shows it")
      ->required();
  auto folders = std::make_shared<std::string>();
  AddLeaf(*account, ctx, "folders", "List the folders of an IMAP account with their roles (to choose --junk-folder)",
          [folders] { return AccountFolders(*folders); })
      ->add_option("ID", *folders, "Account ID as `account list` shows it")
      ->required();

  auto authIds = std::make_shared<std::string>();
  AddLeaf(*account, ctx, "auth-ids",
          "Show which servers wrote the Authentication-Results at the top of the account's recent messages",
          [authIds] { return RunRequest({{kVerb, "account auth-ids"}, {"id", *authIds}}); })
      ->add_option("ID", *authIds, "Account ID as `account list` shows it")
      ->required();

  auto signIn = std::make_shared<AccountArguments>();
  CLI::App* signInCommand =
      AddLeaf(*account, ctx, "sign-in", "Sign an OAuth account in again (or turn a password account into one)",
              [signIn] { return AccountSignIn(*signIn); });
  signInCommand->add_option("ID", signIn->id, "Account ID as `account list` shows it")->required();
  AddOAuthOptions(*signInCommand, signIn->oauth);

  auto remove = std::make_shared<AccountArguments>();
  AddLeaf(*account, ctx, "remove", "Remove the account with this ID; the ones below it move up",
          [remove] { return RunRequest(RequestOf(*remove, "account remove")); })
      ->add_option("ID", remove->id, "Account ID")
      ->required();
}

}  // namespace

int ExecuteSettingsRequest(const SettingsRequest& request, SettingsSession& session, std::ostream& out,
                           std::ostream& err) {
  return ExecuteRequest(request, session, out, err, OAuthArguments{});
}

void RegisterConfigCommands(CLI::App& app, CommandContext& ctx) {
  RegisterConfig(app, ctx);
  RegisterAccount(app, ctx);
}

}  // namespace korvant
