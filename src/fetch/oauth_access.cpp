#include "fetch/oauth_access.h"

#include <exception>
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

OAuthAccess::OAuthAccess(std::string tokenFile, std::string user, std::string host, OAuthHttp http)
    : tokenFile_(std::move(tokenFile)), user_(std::move(user)), host_(std::move(host)), http_(std::move(http)) {}

AccessResult OAuthAccess::Get(bool refresh) {
  // Held while the endpoint is asked: a second refresh with a refresh token the first one
  // just replaced would be refused.
  std::lock_guard lock(TokenFileMutex());
  std::vector<OAuthGrant> grants;
  try {
    grants = ReadTokenFile(tokenFile_);
  } catch (const std::exception& e) {
    return Result(AccessResult::Kind::Failed, e.what());
  }
  OAuthGrant* grant = FindGrant(grants, user_, host_);
  if (grant == nullptr || (grant->refreshToken.empty() && grant->accessToken.empty()))
    return Result(AccessResult::Kind::NotSignedIn, "no OAuth sign-in is stored for this account");
  const bool fresh = !grant->accessToken.empty() && grant->accessExpires - UnixNow() > kRefreshMarginSeconds;
  if (fresh && !refresh) return Ready(grant->accessToken);
  return Refresh(*grant, grants);
}

AccessResult OAuthAccess::Refresh(OAuthGrant& grant, std::vector<OAuthGrant>& grants) {
  if (grant.refreshToken.empty())
    return Result(AccessResult::Kind::Revoked, "no refresh token is stored to get a new access token with");
  const TokenResult result = RefreshAccessToken(grant.client, grant.refreshToken, http_);
  switch (result.outcome) {
    case TokenOutcome::Granted:
      break;
    case TokenOutcome::Revoked:
    case TokenOutcome::Refused:
      return Result(AccessResult::Kind::Revoked,
                    "the token endpoint refused the refresh token (" + result.message + ")");
    default:
      return Result(AccessResult::Kind::Failed, "the access token could not be refreshed (" + result.message + ")");
  }
  grant.accessToken = result.accessToken;
  grant.accessExpires = result.expiresIn > 0 ? UnixNow() + result.expiresIn : 0;
  if (!result.refreshToken.empty()) grant.refreshToken = result.refreshToken;
  try {
    WriteTokenFile(tokenFile_, grants);
  } catch (const std::exception& e) {
    // The new token still serves this pass; a replaced refresh token is lost, though.
    AccessResult ready = Ready(grant.accessToken);
    ready.message = std::string("the refreshed token could not be stored: ") + e.what();
    return ready;
  }
  return Ready(grant.accessToken);
}

bool OAuthAccess::TakeNoticeDay(const std::string& today) {
  std::lock_guard lock(TokenFileMutex());
  try {
    std::vector<OAuthGrant> grants = ReadTokenFile(tokenFile_);
    OAuthGrant* grant = FindGrant(grants, user_, host_);
    if (grant == nullptr || grant->lastNoticeDate == today) return false;
    grant->lastNoticeDate = today;
    WriteTokenFile(tokenFile_, grants);
    return true;
  } catch (const std::exception&) {
    return false;  // without a place to remember it, a notice would come every pass
  }
}

}  // namespace korvant
