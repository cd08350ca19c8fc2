// The IMAP client's way in: greeting, STARTTLS (RFC 3501 6.2.1), and the log-in:
// AUTHENTICATE PLAIN where offered, else LOGIN; with an OAuth token OAUTHBEARER or XOAUTH2,
// only inside TLS. The SASL response goes on the command line where SASL-IR (RFC 4959)
// allows it, else after the server's go-ahead.
#include <utility>

#include "fetch/sasl.h"
#include "imap/imap_client.h"
#include "store/base64.h"

namespace korvant {

namespace {
constexpr MailProtocol kImap = MailProtocol::Imap;
}  // namespace

void ImapClient::Connect(int timeoutMs) {
  Close();
  capabilities_.clear();
  byeText_.clear();
  toldUnasked_ = toldOverBound_ = false;
  try {
    connection_.Open(timeoutMs);
    ReadGreeting();
    if (connection_.Security() == AccountSecurity::StartTls) {
      if (preauthenticated_)
        throw EMailTlsError(kImap, "The server logged the session in before STARTTLS (PREAUTH); nothing is sent.");
      StartTls(timeoutMs);
    }
    if (!preauthenticated_) LogIn();
    RequireCapabilities();
    loggedIn_ = true;
  } catch (...) {
    Close();
    throw;
  }
}

void ImapClient::ReadGreeting() {
  const ImapResponse greeting = Read();
  if (greeting.kind != ImapResponseKind::Untagged || !greeting.IsStatus())
    throw EMailProtocolError(kImap, "No IMAP greeting: " + greeting.name + " " + greeting.text);
  if (greeting.name == "BYE") throw EMailReplyError(kImap, "* BYE " + greeting.text);
  if (greeting.name == "PREAUTH") preauthenticated_ = true;
  else if (greeting.name != "OK") throw EMailProtocolError(kImap, "No IMAP greeting: " + greeting.name);
}

void ImapClient::StartTls(int timeoutMs) {
  try {
    Run("STARTTLS");
  } catch (const EMailReplyError& refusal) {
    throw EMailStartTlsRefused(kImap, std::string("The server does not offer STARTTLS: ") + refusal.what());
  }
  // Whatever came after the answer travelled unprotected and could be forged.
  if (connection_.HasBufferedInput())
    throw EMailTlsError(kImap, "The server sent more than its answer to STARTTLS before the TLS negotiation.");
  connection_.StartTls(timeoutMs);
  capabilities_.clear();  // what was said in the clear no longer counts
}

void ImapClient::RequireCapabilities() {
  if (capabilities_.empty()) Run("CAPABILITY");
}

void ImapClient::LogIn() {
  if (!oauthToken_.empty()) {
    LogInWithOAuth();
    return;
  }
  RequireCapabilities();
  if (Has("AUTH=PLAIN")) {
    Authenticate("PLAIN", PlainResponse(user_, password_), false);
    return;
  }
  if (Has("LOGINDISABLED"))
    throw EMailSecurityError(kImap, "The server refuses LOGIN on this connection (LOGINDISABLED) and offers no "
                                    "AUTHENTICATE PLAIN; use --security starttls or tls.");
  const ImapResponse done = Run(ImapCommand{{"LOGIN ", false}, ImapString(user_), {" ", false}, ImapString(password_)});
  ForgetCapabilitiesUnlessIn(done);
}

// Only the capabilities of the logged-in session count; the log-in's answer may list them.
void ImapClient::ForgetCapabilitiesUnlessIn(const ImapResponse& loggedIn) {
  if (loggedIn.code != "CAPABILITY") capabilities_.clear();
}

void ImapClient::LogInWithOAuth() {
  if (connection_.Security() == AccountSecurity::Plain)
    throw EMailSecurityError(kImap, "An OAuth token travels only inside TLS.");
  RequireCapabilities();
  std::vector<std::string> offered;
  for (const std::string& capability : capabilities_) {
    if (capability.starts_with("AUTH=")) offered.push_back(capability.substr(5));
  }
  oauthMechanism_ = ChooseOAuthMechanism(offered);
  Authenticate(oauthMechanism_, OAuthResponse(oauthMechanism_, user_, connection_.Host(), connection_.Port(), oauthToken_),
               true);
}

// A refused OAuth token may come as a challenge holding the error document (XOAUTH2 and
// RFC 7628 3.2.2); the client answers it before the server's NO. Any other challenge after
// the response is cancelled ("*").
void ImapClient::Authenticate(const std::string& mechanism, const std::string& response, bool oauth) {
  const bool initial = Has("SASL-IR");
  const std::string encoded = response.empty() ? "=" : EncodeBase64(response);
  const std::string tag = NextTag();
  connection_.SendLine(tag + " AUTHENTICATE " + mechanism + (initial ? " " + encoded : ""));
  bool sent = initial;
  std::string detail;
  for (;;) {
    const ImapResponse reply = Read();
    if (reply.kind == ImapResponseKind::Continuation) {
      if (!sent) {
        connection_.SendLine(encoded);
        sent = true;
      } else if (oauth) {
        detail = DecodedChallenge("+ " + reply.text);
        connection_.SendLine(OAuthErrorAcknowledgement(mechanism));
      } else {
        connection_.SendLine("*");
      }
      continue;
    }
    if (reply.kind != ImapResponseKind::Tagged) continue;
    if (reply.tag != tag) throw EMailProtocolError(kImap, "A reply to a command never sent: " + reply.tag);
    if (reply.IsOk()) {
      ForgetCapabilitiesUnlessIn(reply);
      return;
    }
    std::string text = reply.name + (reply.code.empty() ? "" : " [" + reply.code + "]") + " " + reply.text;
    if (!detail.empty()) text += " (" + detail + ")";
    if (oauth) throw EMailAuthRefused(kImap, text);
    throw EMailReplyError(kImap, text);
  }
}

}  // namespace korvant
