// How each account's last log-in went: at its fetch pass, in its IMAP watch, or in the check
// the account editor makes before it saves. Kept by account ("user@host:port") for the run;
// the window's accounts grid shows it in words. Main thread only.
#pragma once

#include <ctime>
#include <map>
#include <optional>
#include <string>

#include "fetch/mail_errors.h"

namespace korvant {

struct LastLogIn {
  LogInResult result = LogInResult::Unreachable;
  std::string detail;  // the server's answer or the error; empty when it worked
  std::time_t when = 0;
};

class LogInResults {
 public:
  // False when the account's result and detail stay what they were.
  bool Record(const std::string& account, LogInResult result, const std::string& detail) {
    LastLogIn& last = last_[account];
    const bool changed = last.when == 0 || last.result != result || last.detail != detail;
    last = {result, detail, std::time(nullptr)};
    return changed;
  }

  std::optional<LastLogIn> Of(const std::string& account) const {
    const auto found = last_.find(account);
    if (found == last_.end()) return std::nullopt;
    return found->second;
  }

 private:
  std::map<std::string, LastLogIn> last_;
};

}  // namespace korvant
