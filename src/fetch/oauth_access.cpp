#include "fetch/oauth_access.h"

#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "fetch/oauth_client.h"
#include "store/oauth_token_file.h"

namespace korvant {

namespace {
AccessResult Result(AccessResult::Kind kind, std::string message) {
  AccessResult result;
  result.kind = kind;
  result.message = std::move(message);
  return result;
}

AccessResult Ready(const std::string& token) {
  AccessResult result;
  result.kind = AccessResult::Kind::Ready;
  result.token = token;
  return result;
}
}  // namespace

OAuthAccess::OAuthAccess(std::string tokenFile, SignInKey account, OAuthHttp http)
    : tokenFile_(std::move(tokenFile)), account_(std::move(account)), http_(std::move(http)) {}

namespace {
// One refresh at a time: a second one with a refresh token the first just replaced would be
// refused. The token file's own lock is held only to read and to write it, so removing or
// editing an account never waits for an endpoint.
std::mutex& RefreshMutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<OAuthGrant> ReadLocked(const std::string& path) {
  std::lock_guard lock(TokenFileMutex());
  return ReadTokenFile(path);
}
}  // namespace

AccessResult OAuthAccess::Get(bool refresh) {
  std::lock_guard refreshing(RefreshMutex());
  std::optional<OAuthGrant> grant;
  try {
    std::vector<OAuthGrant> grants = ReadLocked(tokenFile_);
    if (const OAuthGrant* stored = FindGrant(grants, account_)) grant = *stored;
  } catch (const std::exception& e) {
    return Result(AccessResult::Kind::Failed, e.what());
  }
  if (!grant || (grant->refreshToken.empty() && grant->accessToken.empty()))
    return Result(AccessResult::Kind::NotSignedIn, "no OAuth sign-in is stored for this account");
  const bool fresh = !grant->accessToken.empty() && grant->accessExpires - UnixNow() > kRefreshMarginSeconds;
  if (fresh && !refresh) return Ready(grant->accessToken);
  return Refresh(*grant);
}

AccessResult OAuthAccess::Refresh(const OAuthGrant& grant) {
  if (grant.refreshToken.empty())
    return Result(AccessResult::Kind::Revoked, "no refresh token is stored to get a new access token with");
  const TokenResult result = RefreshAccessToken(grant.client, grant.refreshToken, http_);
  switch (result.outcome) {
    case TokenOutcome::Granted:
      break;
    case TokenOutcome::Revoked:
      return Result(AccessResult::Kind::Revoked,
                    "the token endpoint refused the refresh token (" + result.message + ")");
    case TokenOutcome::Refused:  // invalid_client, invalid_scope...: the grant itself may still be good
      return Result(AccessResult::Kind::Failed, "the token endpoint refused to refresh (" + result.message + ")");
    default:
      return Result(AccessResult::Kind::Failed, "the access token could not be refreshed (" + result.message + ")");
  }
  return StoreRefreshed(grant, result);
}

// The file is read again: while the endpoint was asked, the account may have been removed,
// edited or signed in afresh, and its grant must not come back or overwrite the new one.
AccessResult OAuthAccess::StoreRefreshed(const OAuthGrant& used, const TokenResult& result) {
  std::lock_guard lock(TokenFileMutex());
  try {
    std::vector<OAuthGrant> grants = ReadTokenFile(tokenFile_);
    OAuthGrant* grant = FindGrant(grants, account_);
    if (grant == nullptr || grant->refreshToken != used.refreshToken)
      return Result(AccessResult::Kind::Failed, "the account's sign-in was changed while its token was refreshed");
    grant->accessToken = result.accessToken;
    grant->accessExpires = result.expiresIn > 0 ? UnixNow() + result.expiresIn : 0;
    if (!result.refreshToken.empty()) grant->refreshToken = result.refreshToken;
    WriteTokenFile(tokenFile_, grants);
  } catch (const std::exception& e) {
    // The new token still serves this pass; a replaced refresh token is lost, though.
    AccessResult ready = Ready(result.accessToken);
    ready.message = std::string("the refreshed token could not be stored: ") + e.what();
    return ready;
  }
  return Ready(result.accessToken);
}

bool OAuthAccess::TakeNoticeDay(const std::string& today) {
  std::lock_guard lock(TokenFileMutex());
  try {
    std::vector<OAuthGrant> grants = ReadTokenFile(tokenFile_);
    OAuthGrant* grant = FindGrant(grants, account_);
    if (grant == nullptr || grant->lastNoticeDate == today) return false;
    grant->lastNoticeDate = today;
    WriteTokenFile(tokenFile_, grants);
    return true;
  } catch (const std::exception&) {
    return false;  // without a place to remember it, a notice would come every pass
  }
}

}  // namespace korvant
