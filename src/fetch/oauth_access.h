// The access token of one OAuth account for a fetch pass: the stored one while it is still
// valid, else a fresh one from the refresh token (written back to the token file at once,
// since the endpoint may have replaced the refresh token too). Only invalid_grant ends the
// sign-in; any other trouble leaves it for the next pass.
#pragma once

#include <string>

#include <vector>

#include "fetch/oauth_client.h"
#include "fetch/oauth_http.h"
#include "store/oauth_token_file.h"

namespace korvant {

struct AccessResult {
  enum class Kind {
    Ready,
    NotSignedIn,  // no sign-in stored for the account
    Revoked,      // invalid_grant: the sign-in is gone, the user must sign in again
    Failed,       // nothing this time: the endpoint was unavailable or refused otherwise, or
                  // the token file could not be used; the sign-in stays for the next pass
  };
  Kind kind = Kind::Failed;
  std::string token;    // Ready: the access token
  std::string message;  // otherwise: why, for the log (never a token)
};

class OAuthAccess {
 public:
  // A token that expires within this many seconds is refreshed before it is used.
  static constexpr int64_t kRefreshMarginSeconds = 120;

  OAuthAccess(std::string tokenFile, SignInKey account, OAuthHttp http);

  // `refresh`: ask for a new token even though the stored one looks valid (the server
  // refused it).
  AccessResult Get(bool refresh);

  // True at most once per day `today` (yyyymmdd), remembered in the token file: whether the
  // user gets a mail about signing in again.
  bool TakeNoticeDay(const std::string& today);

 private:
  AccessResult Refresh(const OAuthGrant& grant);
  AccessResult StoreRefreshed(const OAuthGrant& used, const TokenResult& result);

  std::string tokenFile_;
  SignInKey account_;
  OAuthHttp http_;
};

}  // namespace korvant
