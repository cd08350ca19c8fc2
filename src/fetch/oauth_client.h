// OAuth 2.0 for the remote accounts: provider presets, the token endpoint's grants (refresh,
// device code, authorization code) and the device authorization grant (RFC 8628).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "fetch/oauth_http.h"
#include "store/oauth_token_file.h"

namespace korvant {

struct OAuthPreset {
  const char* name;
  const char* authorizeUrl;
  const char* deviceUrl;
  const char* tokenUrl;
  const char* scope;
};

// Public endpoints and the scopes that allow POP3 and IMAP; the client id is the user's own.
inline constexpr OAuthPreset kOAuthPresets[] = {
    {"microsoft", "https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
     "https://login.microsoftonline.com/common/oauth2/v2.0/devicecode",
     "https://login.microsoftonline.com/common/oauth2/v2.0/token",
     "https://outlook.office.com/POP.AccessAsUser.All https://outlook.office.com/IMAP.AccessAsUser.All "
     "offline_access"},
    {"google", "https://accounts.google.com/o/oauth2/v2/auth", "https://oauth2.googleapis.com/device/code",
     "https://oauth2.googleapis.com/token", "https://mail.google.com/"},
    {"generic", "", "", "", ""},  // every endpoint given by the user
};

const OAuthPreset* FindOAuthPreset(const std::string& name);
std::string OAuthPresetNames();  // "microsoft, google, generic"

// The preset's endpoints with the user's values laid over them (an empty value keeps the
// preset's); an error text when the result cannot work (unknown preset, no client id, an
// endpoint that is not https).
std::variant<OAuthClient, std::string> MakeOAuthClient(const std::string& preset, const OAuthClient& given,
                                                       bool needDevice, bool needAuthorize);

enum class TokenOutcome {
  Granted,
  Pending,      // device flow: the user has not finished yet
  SlowDown,     // device flow: poll less often
  Revoked,      // invalid_grant: the refresh token or code is no longer valid; sign in again
  Refused,      // any other error the endpoint names (invalid_client, access_denied, ...)
  Unavailable,  // for now: unreachable, no whole answer in time, HTTP 5xx or 429,
                // temporarily_unavailable, server_error; asking again later may succeed
  Failed,       // no usable answer: an answer too long, not JSON, without a Bearer token
};

struct TokenResult {
  TokenOutcome outcome = TokenOutcome::Failed;
  std::string accessToken;
  std::string refreshToken;  // empty when the endpoint kept the old one
  int64_t expiresIn = 0;     // seconds; 0 when not given
  std::string message;       // for the log: the endpoint's error and description, or why nothing came
};

// Reads a token endpoint's answer (RFC 6749 5.1/5.2, RFC 8628 3.5). The endpoint's texts in
// `message` come without control characters; a token that is not a Bearer token is no grant.
TokenResult ReadTokenReply(const HttpReply& reply);

TokenResult RefreshAccessToken(const OAuthClient& client, const std::string& refreshToken, const OAuthHttp& http);
TokenResult ExchangeAuthorizationCode(const OAuthClient& client, const std::string& code, const std::string& verifier,
                                      const std::string& redirectUri, const OAuthHttp& http);

struct DeviceAuthorization {
  std::string deviceCode;
  std::string userCode;                 // printable: no control characters
  std::string verificationUri;          // printable
  std::string verificationUriComplete;  // printable
  int64_t expiresIn = 900;
  int64_t interval = 5;
};

// RFC 8628 3.1/3.2; an error text when the endpoint gave no usable answer.
std::variant<DeviceAuthorization, std::string> StartDeviceAuthorization(const OAuthClient& client,
                                                                        const OAuthHttp& http);

// Polls the token endpoint at the given interval until the user finished, refused, or the
// code expired; a poll that would come after the expiry is not waited for. The interval grows
// by 5 s after "slow_down" and doubles while the endpoint is unavailable (RFC 8628 3.5), never
// beyond kLongestDevicePollSeconds. `sleep` waits between polls (tests make it short).
inline constexpr int64_t kLongestDevicePollSeconds = 60;
TokenResult WaitForDeviceToken(const OAuthClient& client, const DeviceAuthorization& authorization,
                               const OAuthHttp& http, const std::function<void(std::chrono::seconds)>& sleep);

// A grant for the account from a granted token answer; `now` is seconds since 1970.
OAuthGrant GrantOf(const SignInKey& account, const OAuthClient& client, const TokenResult& granted, int64_t now);

int64_t UnixNow();

}  // namespace korvant
