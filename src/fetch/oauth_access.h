// The access token of one OAuth account for a fetch pass: the stored one while it is still
// valid, else a fresh one from the refresh token (written back to the token file at once,
// since the endpoint may have replaced the refresh token too).
#pragma once

#include <string>

#include <vector>

#include "fetch/oauth_http.h"
#include "store/oauth_token_file.h"

namespace korvant {

struct AccessResult {
  enum class Kind {
    Ready,
    NotSignedIn,  // no sign-in stored for the account
    Revoked,      // the endpoint no longer accepts the sign-in: the user must sign in again
    Failed,       // the endpoint could not be asked, or the token file could not be used
  };
  Kind kind = Kind::Failed;
  std::string token;    // Ready: the access token
  std::string message;  // otherwise: why, for the log (never a token)
};

class OAuthAccess {
 public:
  // A token that expires within this many seconds is refreshed before it is used.
  static constexpr int64_t kRefreshMarginSeconds = 120;

  OAuthAccess(std::string tokenFile, std::string user, std::string host, OAuthHttp http);

  // `refresh`: ask for a new token even though the stored one looks valid (the server
  // refused it).
  AccessResult Get(bool refresh);

  // True at most once per day `today` (yyyymmdd), remembered in the token file: whether the
  // user gets a mail about signing in again.
  bool TakeNoticeDay(const std::string& today);

 private:
  AccessResult Refresh(OAuthGrant& grant, std::vector<OAuthGrant>& grants);

  std::string tokenFile_, user_, host_;
  OAuthHttp http_;
};

}  // namespace korvant
