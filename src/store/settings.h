// The settings model: every user setting with its default, owned by the core.
// Widgets and the command line are views of it; other threads read snapshots.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/text.h"

namespace korvant {

enum class FilterAction : int { Deliver = 0, Store = 1, Delete = 2 };

enum class SpamLevel : uint8_t { Clean = 0, Possibly = 1, MostLikely = 2, Definitely = 3 };
inline constexpr int kLevelCount = 4;

// A check box whose enabled state is stored too.
struct Switch {
  bool checked = false;
  bool enabled = true;
};

struct Account {
  std::string host;
  std::string port;  // decimal text 1..4096
  std::string user;
  std::string password;
  int interval = 60;  // seconds between checks, at least 30
};

struct LevelChoice {
  FilterAction action = FilterAction::Deliver;
  bool alterSubject = false;
  std::string subjectTemplate;
};

struct Settings {
  bool ShowHelp = true;
  bool WelcomeSent = false;
  std::string ChosenLanguage = "English";
  bool Type2 = false;  // IMAP4 server type; disabled, never offered
  std::string PortEdit = "110";
  bool AllowExternalConnection = true;
  std::string UsernameEdit = "username";
  std::string PasswordEdit = "vilkanes";
  bool EnableFiltering = true;
  Switch EnableExternalBlacklist{true, true};
  Switch EnableExternalGoogle{false, true};
  Switch EnableBayesianFilter{false, false};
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
  std::string BlacklistSpamCop = "bl.spamcop.net";
  std::string BlacklistSpamhaus = "zen.spamhaus.org";
  std::string BlacklistOrdb;      // lapsed lists: empty means not queried
  std::string BlacklistDnsrbl;
  std::string BlacklistHabeas;
  std::string QuarantinePassword = "TRIMDO7";
};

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
