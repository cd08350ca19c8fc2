// OAuth log-in of the POP3 client: SASL (RFC 5034) with OAUTHBEARER or XOAUTH2. The response
// goes after an empty "+ " challenge rather than on the AUTH line, because a token is longer
// than a POP3 command line may be.
#include <sstream>

#include "base/text.h"
#include "fetch/pop3_client.h"
#include "fetch/sasl.h"
#include "store/base64.h"

namespace korvant {

namespace {

constexpr MailProtocol kPop3 = MailProtocol::Pop3;

bool IsOk(const std::string& reply) { return reply.compare(0, 3, "+OK") == 0; }
bool IsChallenge(const std::string& reply) { return !reply.empty() && reply[0] == '+' && !IsOk(reply); }

}  // namespace

// CAPA after the TLS negotiation (RFC 2595: what came before it may be forged). A server
// without CAPA lists no mechanisms.
std::vector<std::string> Pop3Client::SaslMechanisms() {
  connection_.SendLine("CAPA");
  if (!IsOk(connection_.ReadReplyLine())) return {};
  std::vector<std::string> mechanisms;
  for (std::string line = connection_.ReadReplyLine(); line != "."; line = connection_.ReadReplyLine()) {
    std::istringstream words(line);
    std::string capability;
    words >> capability;
    if (UpperCase(capability) != "SASL") continue;
    for (std::string mechanism; words >> mechanism;) mechanisms.push_back(UpperCase(mechanism));
  }
  return mechanisms;
}

// A refusal may come as a challenge holding the error document (XOAUTH2 and RFC 7628 3.2.2);
// the client must answer it before the server sends its -ERR.
std::string Pop3Client::AnswerSaslError(const std::string& challenge) {
  connection_.SendLine(OAuthErrorAcknowledgement(oauthMechanism_));
  const std::string reply = connection_.ReadReplyLine();
  const std::string detail = DecodedChallenge(challenge);
  return detail.empty() ? reply : reply + " (" + detail + ")";
}

void Pop3Client::LogInWithOAuth() {
  connection_.RequireFitForToken();
  oauthMechanism_ = ChooseOAuthMechanism(SaslMechanisms());
  connection_.SendLine("AUTH " + oauthMechanism_);
  std::string reply = connection_.ReadReplyLine();
  if (IsChallenge(reply)) {
    connection_.SendLine(EncodeBase64(
        OAuthResponse(oauthMechanism_, user_, connection_.Host(), connection_.Port(), oauthToken_)));
    reply = connection_.ReadReplyLine();
  }
  if (IsChallenge(reply)) throw EMailAuthRefused(kPop3, AnswerSaslError(reply));
  if (!IsOk(reply)) throw EMailAuthRefused(kPop3, reply);
  loggedIn_ = true;
}

}  // namespace korvant
