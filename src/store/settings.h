// The settings model: every user setting with its default, owned by the core.
// Widgets and the command line are views of it; other threads read snapshots.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "store/authserv_trust.h"

namespace korvant {

enum class FilterAction : int { Deliver = 0, Store = 1, Delete = 2 };

enum class SpamLevel : uint8_t { Clean = 0, Possibly = 1, MostLikely = 2, Definitely = 3 };
inline constexpr int kLevelCount = 4;

// A check box whose enabled state is stored too.
struct Switch {
  bool checked = false;
  bool enabled = true;
  friend bool operator==(const Switch&, const Switch&) = default;
};

// How the connection to a remote account is protected.
enum class AccountSecurity : uint8_t {
  Plain,     // RFC 1939 as it stands: everything in the clear
  StartTls,  // STLS right after the greeting (RFC 2595); no log-in when the server refuses it
  Tls,       // TLS from the first byte (the pop3s port 995)
};

struct AccountSecurityName {
  AccountSecurity security;
  const char* name;
};
inline constexpr std::array<AccountSecurityName, 3> kAccountSecurityNames{{
    {AccountSecurity::Plain, "plain"},
    {AccountSecurity::StartTls, "starttls"},
    {AccountSecurity::Tls, "tls"},
}};
inline constexpr int kImplicitTlsPort = 995;

inline const char* AccountSecurityText(AccountSecurity security) {
  for (const AccountSecurityName& entry : kAccountSecurityNames) {
    if (entry.security == security) return entry.name;
  }
  return "plain";
}

// By name, in any letter case; nothing for a name that is no mode.
inline std::optional<AccountSecurity> ParseAccountSecurity(std::string_view text) {
  for (const AccountSecurityName& entry : kAccountSecurityNames) {
    if (EqualsCaseless(text, entry.name)) return entry.security;
  }
  return std::nullopt;
}

// A new account speaks TLS from the start on the pop3s port and the plain protocol elsewhere,
// so accounts made before the modes existed keep working as they did.
inline AccountSecurity DefaultAccountSecurity(int port) {
  return port == kImplicitTlsPort ? AccountSecurity::Tls : AccountSecurity::Plain;
}

// How the fetcher proves who it is to a remote account.
enum class AccountAuth : uint8_t {
  Password,  // APOP, else USER/PASS
  OAuth2,    // SASL XOAUTH2 or OAUTHBEARER with an access token, inside TLS only
};

struct AccountAuthName {
  AccountAuth auth;
  const char* name;
};
inline constexpr std::array<AccountAuthName, 2> kAccountAuthNames{{
    {AccountAuth::Password, "password"},
    {AccountAuth::OAuth2, "oauth2"},
}};

inline const char* AccountAuthText(AccountAuth auth) {
  for (const AccountAuthName& entry : kAccountAuthNames) {
    if (entry.auth == auth) return entry.name;
  }
  return "password";
}

inline std::optional<AccountAuth> ParseAccountAuth(std::string_view text) {
  for (const AccountAuthName& entry : kAccountAuthNames) {
    if (EqualsCaseless(text, entry.name)) return entry.auth;
  }
  return std::nullopt;
}

// What kind of remote mailbox an account is.
enum class AccountKind : uint8_t { Pop3, Imap };

// What KORVANT does with an IMAP account: filter its INBOX where it lies (moving spam to the
// Junk folder), fetch and store its mail like a POP3 account's, or only receive the mail other
// accounts fetched (a delivery target, never polled).
enum class ImapMode : uint8_t { Filter, Fetch, Deliver };

struct ImapModeName {
  ImapMode mode;
  const char* name;
};
inline constexpr std::array<ImapModeName, 3> kImapModeNames{{
    {ImapMode::Filter, "filter"},
    {ImapMode::Fetch, "fetch"},
    {ImapMode::Deliver, "deliver"},
}};

inline const char* ImapModeText(ImapMode mode) {
  for (const ImapModeName& entry : kImapModeNames) {
    if (entry.mode == mode) return entry.name;
  }
  return "filter";
}

inline std::optional<ImapMode> ParseImapMode(std::string_view text) {
  for (const ImapModeName& entry : kImapModeNames) {
    if (EqualsCaseless(text, entry.name)) return entry.mode;
  }
  return std::nullopt;
}

inline constexpr int kImapTlsPort = 993;
inline constexpr int kImapStartTlsPort = 143;

// An IMAP account on the imaps port speaks TLS from the start, on the imap port STARTTLS.
inline AccountSecurity DefaultImapSecurity(int port) {
  if (port == kImapTlsPort) return AccountSecurity::Tls;
  return port == kImapStartTlsPort ? AccountSecurity::StartTls : AccountSecurity::Plain;
}

// Days of existing INBOX mail an in-place account filters at its first start, at most.
inline constexpr int kMaxScanExistingDays = 3650;

struct Account {
  std::string host;
  std::string port;  // decimal text 1..4096
  std::string user;
  std::string password;
  int interval = 60;  // seconds between checks, at least 30
  AccountSecurity security = AccountSecurity::Plain;
  // Accept a certificate that fails verification (self-signed servers); the failure is still logged.
  bool allowInvalidCertificate = false;
  // OAuth accounts keep no password; their tokens live in the token file.
  AccountAuth auth = AccountAuth::Password;
  // Whose Authentication-Results this account's mail is judged by; empty: nobody's.
  AuthservTrust trustedAuthserv{};
  AccountKind kind = AccountKind::Pop3;
  // IMAP accounts only.
  ImapMode imapMode = ImapMode::Filter;
  std::string junkFolder{};  // as the user named it (UTF-8); empty: found on the server
  int scanExistingDays = 0;  // at the first start, filter the INBOX mail of these last days too
  bool dryRun = false;       // log what would be moved, move nothing
  // A fetching account: "user@host:port" of the IMAP delivery target its mail is appended to
  // instead of being stored in MAIL/ and SPAM/; empty: stored here.
  std::string deliverTo{};
  // Learn the mail the user already sorted (Junk as spam, INBOX and archives as ham): when the
  // user asked for it (seconds since 1970; 0: never). The IMAP ledger keeps which request was
  // carried out, so a request is done once and a new one only adds what is new.
  int64_t learnExistingAsked = 0;
  int learnExistingDays = 0;  // only mail of these last days; 0: any age
  bool FiltersInPlace() const { return kind == AccountKind::Imap && imapMode == ImapMode::Filter; }
  bool IsDeliveryTarget() const { return kind == AccountKind::Imap && imapMode == ImapMode::Deliver; }
  // Other accounts may deliver into it: a delivery target, or a mailbox filtered in place (one
  // account per mailbox; what the delivery appends is not judged again there).
  bool TakesDeliveries() const { return FiltersInPlace() || IsDeliveryTarget(); }
  // "user@host:port", how a source names its delivery target.
  std::string Address() const { return user + "@" + host + ":" + port; }
  friend bool operator==(const Account&, const Account&) = default;
};

struct LevelChoice {
  FilterAction action = FilterAction::Deliver;
  bool alterSubject = false;
  std::string subjectTemplate;
  friend bool operator==(const LevelChoice&, const LevelChoice&) = default;
};

struct Settings {
  bool ShowHelp = true;
  bool WelcomeSent = false;
  std::string ChosenLanguage = "English";
  bool Type2 = false;  // IMAP4 server type; disabled, never offered
  std::string PortEdit = "110";
  bool AllowExternalConnection = true;
  // USER/PASS from beyond this computer only inside TLS. On for a new data folder; a
  // settings file from before it existed reads as off, so LAN clients keep working.
  bool RequireTlsFromNetwork = true;
  std::string UsernameEdit = "username";
  std::string PasswordEdit = "vilkanes";
  bool EnableFiltering = true;
  Switch EnableExternalBlacklist{true, true};
  Switch EnableExternalGoogle{false, true};
  Switch EnableBayesianFilter{false, true};  // enabled follows "Enable filtering"
  Switch EnableVirusDetection{true, true};
  Switch EnableVirusCompression{true, true};
  bool EncryptSettings = true;
  bool EncryptMessages = false;
  bool EncryptStoredSpam = false;
  bool DoVersionCheck = true;
  int32_t LatestMajor = 0;
  int32_t LatestMinor = 0;
  std::vector<Account> Accounts;
  bool EnableInternalWhitelist = false;
  StringList InternalWhitelist;
  bool EnableInternalBlacklist = false;
  StringList InternalBlacklist;
  std::array<LevelChoice, kLevelCount> Levels{{
      {FilterAction::Deliver, false, "%s"},
      {FilterAction::Deliver, true, "[SPAM ???] \"%s\""},
      {FilterAction::Store, true, "[SPAM !?!] \"%s\""},
      {FilterAction::Store, true, "[SPAM !!!] \"%s\""},
  }};
  bool DeliverStatistics = true;
  int IntervalBox = 0;  // 0 day, 1 week, 2 month
  std::string LastStatsDate = "00000000";
  std::array<int32_t, kLevelCount> LevelCount{};
  int32_t FetchedCount = 0;
  std::string StatsSince;

  // Options beyond the settings document (kept in KORVANT.INI beside it): the
  // outside services and values a user may need to point elsewhere.
  std::string HomePage = "http://localhost/korvant/";
  std::string VersionUrl;      // empty: no version check
  std::string NewsSearchHost;  // empty: no newsgroup search
  std::string DnsServers;      // "ip[:port][,ip[:port]...]"; empty: /etc/resolv.conf
  std::string DnsBudgetSeconds = "20";  // all DNS waits of one message together, in whole seconds
  std::string BlacklistSpamCop = "bl.spamcop.net";
  std::string BlacklistSpamhaus = "zen.spamhaus.org";
  std::string BlacklistOrdb;      // lapsed lists: empty means not queried
  std::string BlacklistDnsrbl;
  std::string BlacklistHabeas;
  std::string QuarantinePassword = "TRIMDO7";
  // PEM files of certificate authorities trusted for remote accounts besides the system's
  // store, separated by ";" (a file may hold several certificates).
  std::string ExtraCaFiles;
  // "1": while bayesian filtering is on, confident rule verdicts are learned as spam or ham.
  std::string AutoLearn = "1";

  friend bool operator==(const Settings&, const Settings&) = default;
};

// --- Rules the main window's handlers apply to dependent controls -------------------

// "Enable internet blacklist" follows "Enable filtering", "Enable Google search" follows the
// blacklist box's enabled state, so does bayesian filtering, compression follows virus
// detection. The filter uses a switch only when it is both enabled and checked.
inline void EnableFilteringClick(Settings& s) {
  s.EnableExternalBlacklist.enabled = s.EnableFiltering;
  s.EnableExternalGoogle.enabled = s.EnableExternalBlacklist.enabled;
  s.EnableBayesianFilter.enabled = s.EnableFiltering;
  s.EnableVirusCompression.enabled = s.EnableVirusDetection.checked && s.EnableVirusDetection.enabled;
}

inline bool IsActive(const Switch& s) { return s.checked && s.enabled; }

// Statistics make sense only while some level stores its spam.
inline bool DeliverStatisticsEnabled(const Settings& s) {
  for (const LevelChoice& level : s.Levels) {
    if (level.action == FilterAction::Store) return true;
  }
  return false;
}
inline bool IntervalBoxEnabled(const Settings& s) {
  return DeliverStatisticsEnabled(s) && s.DeliverStatistics;
}

// A day at most keeps the milliseconds of the DNS budget within range.
inline constexpr int32_t kMinDnsBudgetSeconds = 1;
inline constexpr int32_t kMaxDnsBudgetSeconds = 24 * 60 * 60;

// The statistics interval's items, by position.
inline constexpr std::array<const char*, 3> kStatsIntervalNames{"day", "week", "month"};

// --- Local server port field ----------------------------------------------------------

inline constexpr int kMinPort = 1;
inline constexpr int kMaxPort = 4096;
// The default port 110 as a user without the right to listen below 1024 gets it on Linux.
inline constexpr int kUnprivilegedDefaultPort = 1110;

// A decimal integer with an optional sign that fits 32 bits; anything else is unreadable.
inline std::optional<int32_t> ParseInt32(std::string_view text) {
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 10) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

// The port field's change rule: an empty field becomes "1"; text that is not a number
// counts as -1; the value is clamped to 1..4096 and the text rewritten only when clamping
// changed it (so "0110" stays as typed).
inline std::string ClampPortText(std::string_view text) {
  if (text.empty()) return "1";
  const int32_t value = ParseInt32(text).value_or(-1);
  const int32_t clamped = value < kMinPort ? kMinPort : (value > kMaxPort ? kMaxPort : value);
  return clamped == value ? std::string(text) : std::to_string(clamped);
}

// --- Account list: rows 1..n without gaps ---------------------------------------------

struct IntervalChoice {
  const char* caption;
  int seconds;
};
inline constexpr std::array<IntervalChoice, 17> kIntervalChoices{{
    {"30s.", 30},    {"1 min", 60},    {"2 min", 120},   {"3 min", 180},   {"4 min", 240},
    {"5 min", 300},  {"10 min", 600},  {"15 min", 900},  {"20 min", 1200}, {"25 min", 1500},
    {"30 min", 1800}, {"45 min", 2700}, {"60 min", 3600}, {"3 h", 10800},  {"6 h", 21600},
    {"12 h", 43200}, {"24 h", 86400},
}};
inline constexpr int kDefaultIntervalIndex = 1;  // "1 min"
inline constexpr int kMinAccountInterval = 30;

// A seconds value that is no choice shows as "1 min"; an index that is no choice saves 60 s.
inline int IntervalIndexOfSeconds(int seconds) {
  for (size_t i = 0; i < kIntervalChoices.size(); ++i) {
    if (kIntervalChoices[i].seconds == seconds) return static_cast<int>(i);
  }
  return kDefaultIntervalIndex;
}
inline int SecondsOfIntervalIndex(int index) {
  if (index < 0 || index >= static_cast<int>(kIntervalChoices.size())) return 60;
  return kIntervalChoices[static_cast<size_t>(index)].seconds;
}

// "*" once more than the password has characters, as the account list shows it.
inline std::string PasswordMask(std::string_view password) {
  return std::string(password.size() + 1, '*');
}

// The `Account` operation: id 0 appends, id > 0 replaces row id, id < 0 removes row -id
// (the rows below move up, so IDs stay 1..n). Returns the row to select afterwards, or 0
// when id names no account.
// The accounts that deliver to `previous` follow it to its new address (`now`), or keep their
// mail here again when it is no delivery target any more (nothing: removed).
inline void FollowDeliveryTarget(std::vector<Account>& accounts, const Account& previous, const Account* now) {
  if (!previous.TakesDeliveries()) return;
  const bool stillTarget = now != nullptr && now->TakesDeliveries();
  const std::string address = previous.Address();
  // An older folder may hold the mailbox twice (in place and deliver mode): while the other
  // one stays, the sources keep delivering to it.
  for (const Account& other : accounts) {
    if (&other != &previous && other.TakesDeliveries() && EqualsCaseless(other.Address(), address)) return;
  }
  for (Account& source : accounts) {
    if (EqualsCaseless(source.deliverTo, address)) source.deliverTo = stillTarget ? now->Address() : std::string();
  }
}

inline int ChangeAccount(std::vector<Account>& accounts, int id, const Account& account) {
  const auto count = static_cast<int>(accounts.size());
  if (id == 0) {
    accounts.push_back(account);
    return count + 1;
  }
  const int row = id > 0 ? id : -id;
  if (row > count) return 0;
  FollowDeliveryTarget(accounts, accounts[static_cast<size_t>(row - 1)], id > 0 ? &account : nullptr);
  if (id > 0) accounts[static_cast<size_t>(row - 1)] = account;
  else accounts.erase(accounts.begin() + (row - 1));
  return row;
}

// The ExtraCaFiles option as a list: entries separated by ";", blanks around them dropped.
inline std::vector<std::string> ExtraCaFileList(std::string_view option) {
  std::vector<std::string> files;
  while (!option.empty()) {
    const size_t end = std::min(option.find(';'), option.size());
    std::string entry = Trim(option.substr(0, end));
    if (!entry.empty()) files.push_back(std::move(entry));
    option.remove_prefix(std::min(end + 1, option.size()));
  }
  return files;
}

// Thread-safe holder of the settings. Mutations go through Update(), which
// reports the change to the owner (the autosave in the core) after the lock is released.
class SettingsModel {
 public:
  Settings Snapshot() const {
    std::lock_guard lock(mutex_);
    return settings_;
  }

  template <typename Fn>
  void Update(Fn&& change) {
    {
      std::lock_guard lock(mutex_);
      change(settings_);
    }
    NotifyChanged();
  }

  // Changes that must not count as a user change (loading the file).
  template <typename Fn>
  void UpdateQuietly(Fn&& change) {
    std::lock_guard lock(mutex_);
    change(settings_);
  }

  // Tells the owner that something changed which the next autosave must write.
  void NotifyChanged() {
    if (onChange_) onChange_();
  }

  void SetChangeHandler(std::function<void()> handler) { onChange_ = std::move(handler); }

 private:
  mutable std::mutex mutex_;
  Settings settings_;
  std::function<void()> onChange_;
};

}  // namespace korvant
