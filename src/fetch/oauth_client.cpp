/*
 * Talks to an OAuth provider's endpoints. It builds a client from a named preset plus the user's
 * own values, posts refresh, code-exchange and device-code requests as forms, and turns every
 * token-endpoint reply into a TokenResult through ReadTokenReply. Replies are sorted into passing
 * trouble (Unavailable), a lost grant (Revoked), the device flow's waiting states (Pending,
 * SlowDown) and final failures. Endpoint text is stripped of control characters before it can
 * reach a log or terminal, and numeric fields are limited to a year. WaitForDeviceToken polls
 * until a token or a final answer arrives, or until the device code would expire.
 */
#include "fetch/oauth_client.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <algorithm>
#include <chrono>
#include <ctime>

#include "base/printable.h"
#include "base/text.h"

namespace korvant {

namespace {

std::optional<QJsonObject> JsonObjectOf(const std::string& body) {
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(body), &error);
  // Unparsable text and a JSON array or bare value both give nullopt, so callers treat them alike.
  if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
  return document.object();
}

// A missing or non-string field reads as an empty string.
std::string StringField(const QJsonObject& object, const char* name) {
  return object.value(QLatin1String(name)).toString().toStdString();
}

// Some endpoints send numbers as strings ("expires_in": "3599"). A number that is not a whole
// count of seconds within `limit` counts as absent: 1e300 or -5 must not become a time.
std::optional<int64_t> NumberField(const QJsonObject& object, const char* name, int64_t limit) {
  const QJsonValue value = object.value(QLatin1String(name));
  double number = 0;
  if (value.isDouble()) {
    number = value.toDouble();
  } else if (value.isString()) {
    bool ok = false;
    // "3599" gives 3599; "3599.5" or "" fail toLongLong and count as absent.
    number = static_cast<double>(value.toString().trimmed().toLongLong(&ok));
    if (!ok) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // With the one-year limit of 31622400 s: 3599 passes, -5 and 1e300 give nullopt.
  if (!(number >= 0 && number <= static_cast<double>(limit))) return std::nullopt;  // NaN fails too
  return static_cast<int64_t>(number);
}

// A year: longer lifetimes are not meant; a code or token is never kept for longer.
constexpr int64_t kLongestLifetimeSeconds = 366 * 24 * 3600;

// The endpoint's words, as the user will read them in a terminal or the log.
std::string TextField(const QJsonObject& object, const char* name) {
  return WithoutControlCharacters(StringField(object, name));
}

std::string ErrorText(const QJsonObject& object) {
  // For example, "invalid_grant" with a description "expired" gives "invalid_grant: expired";
  // without a description only the code is left.
  const std::string error = TextField(object, "error");
  const std::string description = TextField(object, "error_description");
  return error + (description.empty() ? "" : ": " + description);
}

std::string StatusText(const HttpReply& reply) { return "HTTP " + std::to_string(reply.status); }

// RFC 6749 5.2: only invalid_grant says the grant itself is gone; temporarily_unavailable and
// server_error (which some endpoints send as JSON) are passing troubles like an HTTP 503.
TokenOutcome OutcomeOfError(const std::string& error) {
  if (error == "authorization_pending") return TokenOutcome::Pending;
  if (error == "slow_down") return TokenOutcome::SlowDown;
  if (error == "invalid_grant") return TokenOutcome::Revoked;
  if (error == "temporarily_unavailable" || error == "server_error") return TokenOutcome::Unavailable;
  // Any other code, including unknown ones, is a final refusal.
  return TokenOutcome::Refused;
}

// 5xx and 429 (too many requests) end with time, whatever the body says.
bool PassingStatus(int status) { return status >= 500 || status == 429; }

bool PassingFailure(HttpReply::Failure failure) {
  return failure == HttpReply::Failure::Unreachable || failure == HttpReply::Failure::Deadline;
}

TokenResult Failure(TokenOutcome outcome, std::string message) {
  TokenResult result;
  result.outcome = outcome;
  result.message = std::move(message);
  return result;
}

FormFields WithClient(const OAuthClient& client, FormFields fields) {
  fields.emplace_back("client_id", client.clientId);
  // A client without a secret sends only its id.
  if (!client.clientSecret.empty()) fields.emplace_back("client_secret", client.clientSecret);
  return fields;
}

}  // namespace

const OAuthPreset* FindOAuthPreset(const std::string& name) {
  for (const OAuthPreset& preset : kOAuthPresets) {
    // Matching ignores case; the first preset that matches wins.
    if (EqualsCaseless(preset.name, name)) return &preset;
  }
  return nullptr;
}

std::string OAuthPresetNames() {
  std::string names;
  // For example, three presets give "a, b, c".
  for (const OAuthPreset& preset : kOAuthPresets) names += (names.empty() ? "" : ", ") + std::string(preset.name);
  return names;
}

std::variant<OAuthClient, std::string> MakeOAuthClient(const std::string& presetName, const OAuthClient& given,
                                                       bool needDevice, bool needAuthorize) {
  const OAuthPreset* preset = FindOAuthPreset(presetName);
  if (preset == nullptr) return "unknown provider \"" + presetName + "\"; one of " + OAuthPresetNames();
  // A value the user gave wins; an empty one takes the preset's.
  auto pick = [](const std::string& mine, const char* theirs) { return mine.empty() ? std::string(theirs) : mine; };
  OAuthClient client;
  client.provider = preset->name;
  client.clientId = given.clientId;
  client.clientSecret = given.clientSecret;
  client.authorizeUrl = pick(given.authorizeUrl, preset->authorizeUrl);
  client.deviceUrl = pick(given.deviceUrl, preset->deviceUrl);
  client.tokenUrl = pick(given.tokenUrl, preset->tokenUrl);
  client.scope = pick(given.scope, preset->scope);
  // The client id has no preset fallback, so it is checked after the merge.
  if (client.clientId.empty())
    return std::string("a client id is needed (--client-id); see the README on registering one");
  struct Needed {
    bool needed;
    const std::string& url;
    const char* option;
  };
  // The token URL is always needed; the device and authorize URLs only for the flow that uses
  // them. The first failing entry is the one reported.
  const Needed endpoints[] = {{true, client.tokenUrl, "--token-url"},
                              {needDevice, client.deviceUrl, "--device-url"},
                              {needAuthorize, client.authorizeUrl, "--authorize-url"}};
  for (const Needed& endpoint : endpoints) {
    if (!endpoint.needed) continue;
    if (endpoint.url.empty())
      return std::string(endpoint.option) + " is needed for the " + client.provider + " provider";
    if (!IsHttpsUrl(endpoint.url)) return std::string(endpoint.option) + " must be an https:// address";
  }
  return client;
}

TokenResult ReadTokenReply(const HttpReply& reply) {
  // Status 0 means no HTTP answer at all. Only an unreachable host or a missed deadline counts as
  // passing; any other failure is final.
  if (reply.status == 0) {
    return Failure(PassingFailure(reply.failure) ? TokenOutcome::Unavailable : TokenOutcome::Failed,
                   "no answer from the token endpoint: " + reply.error);
  }
  if (PassingStatus(reply.status)) {
    // A passing status's JSON body only adds its error text to the message.
    const std::optional<QJsonObject> json = JsonObjectOf(reply.body);
    const std::string error = json ? ErrorText(*json) : std::string();
    return Failure(TokenOutcome::Unavailable,
                   "the token endpoint answered " + StatusText(reply) + (error.empty() ? "" : " (" + error + ")"));
  }
  const std::optional<QJsonObject> json = JsonObjectOf(reply.body);
  if (!json) return Failure(TokenOutcome::Failed, "the token endpoint answered " + StatusText(reply) + " without JSON");
  // An error field decides even under a 2xx status, and a 400 with invalid_grant becomes Revoked.
  if (const std::string error = StringField(*json, "error"); !error.empty())
    return Failure(OutcomeOfError(error), ErrorText(*json));
  // For example, a 401 whose JSON has no error field ends here as Failed.
  if (reply.status < 200 || reply.status >= 300)
    return Failure(TokenOutcome::Failed, "the token endpoint answered " + StatusText(reply));
  TokenResult result;
  result.accessToken = StringField(*json, "access_token");
  if (result.accessToken.empty())
    return Failure(TokenOutcome::Failed, "the token endpoint's answer holds no access_token");
  // Only a Bearer token may be sent as one (RFC 6750); the type's name is case-insensitive.
  if (const std::string type = TextField(*json, "token_type"); !EqualsCaseless(type, "Bearer"))
    return Failure(TokenOutcome::Failed, "the token endpoint gave a token of type \"" + type + "\", not Bearer");
  result.outcome = TokenOutcome::Granted;
  // May be empty: StoreRefreshed then keeps the old refresh token.
  result.refreshToken = StringField(*json, "refresh_token");
  // An absent or out-of-range lifetime becomes 0, meaning no known expiry.
  result.expiresIn = NumberField(*json, "expires_in", kLongestLifetimeSeconds).value_or(0);
  return result;
}

TokenResult RefreshAccessToken(const OAuthClient& client, const std::string& refreshToken, const OAuthHttp& http) {
  FormFields fields{{"grant_type", "refresh_token"}, {"refresh_token", refreshToken}};
  // Scope is sent only when the client has one.
  if (!client.scope.empty()) fields.emplace_back("scope", client.scope);
  return ReadTokenReply(PostForm(client.tokenUrl, WithClient(client, std::move(fields)), http));
}

TokenResult ExchangeAuthorizationCode(const OAuthClient& client, const std::string& code, const std::string& verifier,
                                      const std::string& redirectUri, const OAuthHttp& http) {
  const FormFields fields{
      {"grant_type", "authorization_code"}, {"code", code}, {"redirect_uri", redirectUri}, {"code_verifier", verifier}};
  return ReadTokenReply(PostForm(client.tokenUrl, WithClient(client, fields), http));
}

std::variant<DeviceAuthorization, std::string> StartDeviceAuthorization(const OAuthClient& client,
                                                                        const OAuthHttp& http) {
  // The HTTP status is not checked separately. Any JSON without an error field is parsed, and
  // missing fields are caught below.
  const HttpReply reply = PostForm(client.deviceUrl, WithClient(client, {{"scope", client.scope}}), http);
  if (reply.status == 0) return "no answer from the device authorization endpoint: " + reply.error;
  const std::optional<QJsonObject> json = JsonObjectOf(reply.body);
  if (!json) return "the device authorization endpoint answered " + StatusText(reply) + " without JSON";
  if (!StringField(*json, "error").empty())
    return "the device authorization endpoint refused: " + ErrorText(*json);
  DeviceAuthorization authorization;
  authorization.deviceCode = StringField(*json, "device_code");
  authorization.userCode = TextField(*json, "user_code");
  authorization.verificationUri = TextField(*json, "verification_uri");
  if (authorization.verificationUri.empty())  // an older draft's name, still used by some
    authorization.verificationUri = TextField(*json, "verification_url");
  authorization.verificationUriComplete = TextField(*json, "verification_uri_complete");
  // An absent lifetime defaults to 900 s; at least 1 s is kept.
  authorization.expiresIn = std::max<int64_t>(NumberField(*json, "expires_in", kLongestLifetimeSeconds).value_or(900), 1);
  // An absent interval defaults to 5 s, kept within 1 and kLongestDevicePollSeconds.
  authorization.interval = std::clamp<int64_t>(NumberField(*json, "interval", kLongestLifetimeSeconds).value_or(5), 1,
                                               kLongestDevicePollSeconds);
  if (authorization.deviceCode.empty() || authorization.userCode.empty() || authorization.verificationUri.empty())
    return "the device authorization endpoint's answer lacks device_code, user_code or verification_uri";
  return authorization;
}

TokenResult WaitForDeviceToken(const OAuthClient& client, const DeviceAuthorization& authorization,
                               const OAuthHttp& http, const std::function<void(std::chrono::seconds)>& sleep) {
  const FormFields fields = WithClient(client, {{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                                                {"device_code", authorization.deviceCode}});
  // A steady clock, so a change of the wall clock neither shortens nor stretches the wait.
  const auto expiry = std::chrono::steady_clock::now() + std::chrono::seconds(authorization.expiresIn);
  int64_t interval = std::clamp<int64_t>(authorization.interval, 1, kLongestDevicePollSeconds);
  std::string lastTrouble;
  // Polls only while a whole interval still fits before expiry. With 900 s and a 5 s interval,
  // polling stops once less than 5 s is left.
  while (std::chrono::steady_clock::now() + std::chrono::seconds(interval) < expiry) {
    sleep(std::chrono::seconds(interval));
    TokenResult result = ReadTokenReply(PostForm(client.tokenUrl, fields, http));
    switch (result.outcome) {
      case TokenOutcome::Pending:
        break;
      case TokenOutcome::SlowDown:
        // SlowDown adds 5 s for every later poll, up to the cap.
        interval = std::min(interval + 5, kLongestDevicePollSeconds);
        break;
      case TokenOutcome::Unavailable:
        // Passing trouble doubles the wait, for example 5, 10, 20 s, up to the cap. Its message is
        // kept for the expiry report.
        interval = std::min(interval * 2, kLongestDevicePollSeconds);
        lastTrouble = result.message;
        break;
      // Granted, Revoked, Refused and Failed end the wait at once.
      default:
        return result;
    }
  }
  // Running out of time is reported as Refused, with the last passing trouble if there was one.
  return Failure(TokenOutcome::Refused, "the code expired before the sign-in was finished" +
                                            (lastTrouble.empty() ? "" : " (last trouble: " + lastTrouble + ")"));
}

OAuthGrant GrantOf(const SignInKey& account, const OAuthClient& client, const TokenResult& granted, int64_t now) {
  OAuthGrant grant;
  grant.user = account.user;
  grant.host = account.host;
  grant.port = account.port;
  grant.client = client;
  grant.refreshToken = granted.refreshToken;
  grant.accessToken = granted.accessToken;
  // An expiresIn of 0 stores accessExpires 0. OAuthAccess::Get then never counts that token as
  // fresh and refreshes it on every pass.
  grant.accessExpires = granted.expiresIn > 0 ? now + granted.expiresIn : 0;
  return grant;
}

// Seconds since the Unix epoch, from the C clock.
int64_t UnixNow() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace korvant
