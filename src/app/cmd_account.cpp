// korvant account ...: the remote POP3 and IMAP accounts of a data folder, without the
// window. An account's PASSWORD of "-" is read from standard input; passwords are shown masked.
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/cmd_account_deliver.h"
#include "app/cmd_account_check.h"
#include "app/cmd_account_imap.h"
#include "app/cmd_oauth.h"
#include "app/commands.h"
#include "app/run_support.h"
#include "app/settings_request.h"
#include "base/platform.h"
#include "base/text.h"
#include "store/account_text.h"
#include "store/authserv_sightings.h"
#include "store/settings.h"

namespace korvant {

namespace {

using Error = std::optional<std::string>;  // nothing: accepted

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

// One account per mailbox: a second one of the same user, host and port would watch or fetch
// it twice (and judge again what the other appended), so the user is told what to do instead.
// An edit that keeps the mailbox is no new duplicate: an older data folder with two accounts of
// one mailbox can still change their passwords.
std::optional<std::string> RefuseSameMailbox(const std::vector<Account>& accounts, const Account& account, int id) {
  if (id > 0 && SameMailbox(accounts[static_cast<size_t>(id - 1)], account)) return std::nullopt;
  const std::optional<size_t> other = SameMailboxAccount(accounts, account, static_cast<size_t>(id));
  if (!other) return std::nullopt;
  const Account& existing = accounts[*other - 1];
  const std::string number = std::to_string(*other);
  std::string text = existing.Address() + " is already account #" + number + " (" + AccountKindText(existing) +
                     ", " + AccountModeText(existing) + "); ";
  if (existing.TakesDeliveries())
    return text + "to bring a POP3 account into it: korvant account add HOST PORT USER PASSWORD INTERVAL --deliver-to " +
           number;
  return text + "change that account instead: korvant account edit " + number + " ...";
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
  if (auto error = RefuseSameMailbox(accounts, account, id)) return *error;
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
  const bool stillTaken = std::any_of(accounts.begin(), accounts.end(), [&](const Account& a) {
    return a.TakesDeliveries() && EqualsCaseless(a.Address(), previous.Address());
  });
  const std::string followed = stillTaken ? std::string() : FollowedNote(sources, previous, id > 0 ? &account : nullptr);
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

// Which changes are worth a log-in: a new account, or one whose server, user, password or
// connection changed; an OAuth account that is about to sign in has nothing to log in with yet.
bool WantsLogInCheck(const AccountArguments& args, const std::string& verb) {
  if (args.noCheck || !args.oauth.provider.empty()) return false;
  if (verb == "account add") return true;
  return verb == "account edit" && (!ChangesOptionsOnly(args) || !args.security.empty() ||
                                    args.allowInvalidCertificate || args.imap.kind);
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

}  // namespace

int ExecuteAccountRequest(CommandRun& run, const SettingsRequest& request, const OAuthArguments& oauth) {
  const std::string& verb = run.command;
  const auto accountArguments = [&] {
    AccountArguments args = AccountArgumentsOf(request);
    args.oauth = oauth;
    return args;
  };
  if (verb == "account list") return AccountList(run);
  if (verb == "account add") return AccountChange(run, accountArguments(), 0);
  if (verb == "account edit") return AccountChange(run, accountArguments(), 1);
  if (verb == "account remove") return AccountChange(run, accountArguments(), -1);
  if (verb == "account auth-ids") return AccountAuthIds(run, Field(request, "id"));
  run.err << "korvant: unknown request \"" << verb << "\"\n";
  return 2;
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
    case AccountProbe::Outcome::Insecure:
      std::cerr << "korvant " << verb << ": warning: " << name << " could not be reached (" << probe.detail
                << "); the account is saved and tried at its interval (korvant account check ID tries it now)\n";
      return true;
  }
  return true;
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

}  // namespace korvant
