// OAuth log-in of the POP3 client: SASL (RFC 5034) with OAUTHBEARER (RFC 7628) or the older
// XOAUTH2 that most large providers speak. The response goes after an empty "+ " challenge
// rather than on the AUTH line, because a token is longer than a POP3 command line may be.
#include <algorithm>
#include <sstream>

#include "base/text.h"
#include "fetch/pop3_client.h"
#include "store/base64.h"

namespace korvant {

namespace {

bool IsOk(const std::string& reply) { return reply.compare(0, 3, "+OK") == 0; }
bool IsChallenge(const std::string& reply) { return !reply.empty() && reply[0] == '+' && !IsOk(reply); }

// RFC 5801 saslname: "," and "=" are written =2C and =3D.
std::string SaslName(const std::string& user) {
  std::string out;
  for (char c : user) {
    if (c == ',')
      out += "=2C";
    else if (c == '=')
      out += "=3D";
    else
      out += c;
  }
  return out;
}

std::string OAuthBearerResponse(const std::string& user, const std::string& host, int port, const std::string& token) {
  return "n,a=" + SaslName(user) + ",\x01host=" + host + "\x01port=" + std::to_string(port) +
         "\x01"
         "auth=Bearer " +
         token + "\x01\x01";
}

std::string XOAuth2Response(const std::string& user, const std::string& token) {
  return "user=" + user +
         "\x01"
         "auth=Bearer " +
         token + "\x01\x01";
}

// The server's error document, for the report: printable characters only.
std::string Printable(const std::string& text) {
  std::string out;
  for (char c : text) out += (static_cast<unsigned char>(c) >= 32 && c != 127) ? c : ' ';
  return out;
}

std::string DecodedChallenge(const std::string& challenge) {
  const size_t start = challenge.find_first_not_of("+ ");
  if (start == std::string::npos) return {};
  try {
    return Printable(DecodeBase64(challenge.substr(start)));
  } catch (const std::exception&) {
    return Printable(challenge.substr(start));
  }
}

}  // namespace

// CAPA after the TLS negotiation (RFC 2595: what came before it may be forged). A server
// without CAPA lists no mechanisms.
std::vector<std::string> Pop3Client::SaslMechanisms() {
  SendLine("CAPA");
  if (!IsOk(ReadStatusLine())) return {};
  std::vector<std::string> mechanisms;
  for (std::string line = ReadStatusLine(); line != "."; line = ReadStatusLine()) {
    std::istringstream words(line);
    std::string capability;
    words >> capability;
    if (UpperCase(capability) != "SASL") continue;
    for (std::string mechanism; words >> mechanism;) mechanisms.push_back(UpperCase(mechanism));
  }
  return mechanisms;
}

// A refusal may come as a challenge holding the error document (XOAUTH2 and RFC 7628 3.2.2);
// the client must answer it (XOAUTH2: an empty line; OAUTHBEARER: a single ^A) before the
// server sends its -ERR.
std::string Pop3Client::AnswerSaslError(const std::string& challenge) {
  SendLine(oauthMechanism_ == "OAUTHBEARER" ? EncodeBase64("\x01") : "");
  const std::string reply = ReadStatusLine();
  const std::string detail = DecodedChallenge(challenge);
  return detail.empty() ? reply : reply + " (" + detail + ")";
}

void Pop3Client::LogInWithOAuth() {
  if (security_ == AccountSecurity::Plain) throw EPop3SecurityError("An OAuth token travels only inside TLS.");
  const std::vector<std::string> offered = SaslMechanisms();
  const bool bearer = std::find(offered.begin(), offered.end(), "OAUTHBEARER") != offered.end();
  oauthMechanism_ = bearer ? "OAUTHBEARER" : "XOAUTH2";
  SendLine("AUTH " + oauthMechanism_);
  std::string reply = ReadStatusLine();
  if (IsChallenge(reply)) {
    SendLine(EncodeBase64(bearer ? OAuthBearerResponse(user_, host_, port_, oauthToken_)
                                 : XOAuth2Response(user_, oauthToken_)));
    reply = ReadStatusLine();
  }
  if (IsChallenge(reply)) throw EPop3AuthRefused(AnswerSaslError(reply));
  if (!IsOk(reply)) throw EPop3AuthRefused(reply);
  loggedIn_ = true;
}

}  // namespace korvant
