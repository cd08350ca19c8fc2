#include "fetch/oauth_client.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <algorithm>
#include <ctime>

#include "base/text.h"

namespace korvant {

namespace {

std::optional<QJsonObject> JsonObjectOf(const std::string& body) {
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(body), &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
  return document.object();
}

std::string StringField(const QJsonObject& object, const char* name) {
  return object.value(QLatin1String(name)).toString().toStdString();
}

// Some endpoints send numbers as strings ("expires_in": "3599").
int64_t NumberField(const QJsonObject& object, const char* name, int64_t absent) {
  const QJsonValue value = object.value(QLatin1String(name));
  if (value.isDouble()) return static_cast<int64_t>(value.toDouble());
  if (value.isString()) {
    bool ok = false;
    const qlonglong number = value.toString().toLongLong(&ok);
    if (ok) return number;
  }
  return absent;
}

std::string StatusText(const HttpReply& reply) { return "HTTP " + std::to_string(reply.status); }

TokenOutcome OutcomeOfError(const std::string& error) {
  if (error == "authorization_pending") return TokenOutcome::Pending;
  if (error == "slow_down") return TokenOutcome::SlowDown;
  if (error == "invalid_grant") return TokenOutcome::Revoked;
  return TokenOutcome::Refused;
}

TokenResult Failure(TokenOutcome outcome, std::string message) {
  TokenResult result;
  result.outcome = outcome;
  result.message = std::move(message);
  return result;
}

FormFields WithClient(const OAuthClient& client, FormFields fields) {
  fields.emplace_back("client_id", client.clientId);
  if (!client.clientSecret.empty()) fields.emplace_back("client_secret", client.clientSecret);
  return fields;
}

}  // namespace

const OAuthPreset* FindOAuthPreset(const std::string& name) {
  for (const OAuthPreset& preset : kOAuthPresets) {
    if (EqualsCaseless(preset.name, name)) return &preset;
  }
  return nullptr;
}

std::string OAuthPresetNames() {
  std::string names;
  for (const OAuthPreset& preset : kOAuthPresets) names += (names.empty() ? "" : ", ") + std::string(preset.name);
  return names;
}

std::variant<OAuthClient, std::string> MakeOAuthClient(const std::string& presetName, const OAuthClient& given,
                                                       bool needDevice, bool needAuthorize) {
  const OAuthPreset* preset = FindOAuthPreset(presetName);
  if (preset == nullptr) return "unknown provider \"" + presetName + "\"; one of " + OAuthPresetNames();
  auto pick = [](const std::string& mine, const char* theirs) { return mine.empty() ? std::string(theirs) : mine; };
  OAuthClient client;
  client.provider = preset->name;
  client.clientId = given.clientId;
  client.clientSecret = given.clientSecret;
  client.authorizeUrl = pick(given.authorizeUrl, preset->authorizeUrl);
  client.deviceUrl = pick(given.deviceUrl, preset->deviceUrl);
  client.tokenUrl = pick(given.tokenUrl, preset->tokenUrl);
  client.scope = pick(given.scope, preset->scope);
  if (client.clientId.empty())
    return std::string("a client id is needed (--client-id); see the README on registering one");
  struct Needed {
    bool needed;
    const std::string& url;
    const char* option;
  };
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
  if (reply.status == 0) return Failure(TokenOutcome::Failed, "no answer from the token endpoint: " + reply.error);
  const std::optional<QJsonObject> json = JsonObjectOf(reply.body);
  if (!json) return Failure(TokenOutcome::Failed, "the token endpoint answered " + StatusText(reply) + " without JSON");
  const std::string error = StringField(*json, "error");
  if (!error.empty()) {
    const std::string description = StringField(*json, "error_description");
    return Failure(OutcomeOfError(error), error + (description.empty() ? "" : ": " + description));
  }
  if (reply.status < 200 || reply.status >= 300)
    return Failure(TokenOutcome::Failed, "the token endpoint answered " + StatusText(reply));
  TokenResult result;
  result.accessToken = StringField(*json, "access_token");
  if (result.accessToken.empty())
    return Failure(TokenOutcome::Failed, "the token endpoint's answer holds no access_token");
  result.outcome = TokenOutcome::Granted;
  result.refreshToken = StringField(*json, "refresh_token");
  result.expiresIn = NumberField(*json, "expires_in", 0);
  return result;
}

TokenResult RefreshAccessToken(const OAuthClient& client, const std::string& refreshToken, const OAuthHttp& http) {
  FormFields fields{{"grant_type", "refresh_token"}, {"refresh_token", refreshToken}};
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
  const HttpReply reply = PostForm(client.deviceUrl, WithClient(client, {{"scope", client.scope}}), http);
  if (reply.status == 0) return "no answer from the device authorization endpoint: " + reply.error;
  const std::optional<QJsonObject> json = JsonObjectOf(reply.body);
  if (!json) return "the device authorization endpoint answered " + StatusText(reply) + " without JSON";
  if (const std::string error = StringField(*json, "error"); !error.empty()) {
    const std::string description = StringField(*json, "error_description");
    return "the device authorization endpoint refused: " + error + (description.empty() ? "" : ": " + description);
  }
  DeviceAuthorization authorization;
  authorization.deviceCode = StringField(*json, "device_code");
  authorization.userCode = StringField(*json, "user_code");
  authorization.verificationUri = StringField(*json, "verification_uri");
  if (authorization.verificationUri.empty())  // an older draft's name, still used by some
    authorization.verificationUri = StringField(*json, "verification_url");
  authorization.verificationUriComplete = StringField(*json, "verification_uri_complete");
  authorization.expiresIn = NumberField(*json, "expires_in", 900);
  authorization.interval = std::max<int64_t>(NumberField(*json, "interval", 5), 1);
  if (authorization.deviceCode.empty() || authorization.userCode.empty() || authorization.verificationUri.empty())
    return "the device authorization endpoint's answer lacks device_code, user_code or verification_uri";
  return authorization;
}

TokenResult WaitForDeviceToken(const OAuthClient& client, const DeviceAuthorization& authorization,
                               const OAuthHttp& http, const std::function<void(std::chrono::seconds)>& sleep) {
  const FormFields fields = WithClient(client, {{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                                                {"device_code", authorization.deviceCode}});
  const int64_t deadline = UnixNow() + authorization.expiresIn;
  int64_t interval = authorization.interval;
  while (UnixNow() < deadline) {
    sleep(std::chrono::seconds(interval));
    TokenResult result = ReadTokenReply(PostForm(client.tokenUrl, fields, http));
    if (result.outcome == TokenOutcome::SlowDown) interval += 5;  // RFC 8628 3.5
    if (result.outcome != TokenOutcome::Pending && result.outcome != TokenOutcome::SlowDown) return result;
  }
  return Failure(TokenOutcome::Refused, "the code expired before the sign-in was finished");
}

OAuthGrant GrantOf(const std::string& user, const std::string& host, const OAuthClient& client,
                   const TokenResult& granted, int64_t now) {
  OAuthGrant grant;
  grant.user = user;
  grant.host = host;
  grant.client = client;
  grant.refreshToken = granted.refreshToken;
  grant.accessToken = granted.accessToken;
  grant.accessExpires = granted.expiresIn > 0 ? now + granted.expiresIn : 0;
  return grant;
}

int64_t UnixNow() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace korvant
