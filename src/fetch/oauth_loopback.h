// The authorization-code grant with PKCE (RFC 7636) for a program on the user's machine:
// the browser signs in at the provider, which sends it back to a listener of ours on
// 127.0.0.1 (RFC 8252 7.3) carrying the code; state and the PKCE verifier tie the answer to
// this one sign-in.
#pragma once

#include <QObject>
#include <QTcpServer>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "fetch/oauth_client.h"

class QTcpSocket;

namespace korvant {

struct PkceSecret {
  std::string verifier;   // 43 characters of base64url
  std::string challenge;  // S256: base64url(SHA-256(verifier)), no padding
};
PkceSecret MakePkceSecret();
std::string PkceChallengeOf(const std::string& verifier);
std::string RandomState();

// The provider's sign-in page for this request.
std::string AuthorizationAddress(const OAuthClient& client, const std::string& redirectUri, const std::string& state,
                                 const std::string& challenge, const std::string& loginHint);

// Waits on 127.0.0.1 (never any other address) for the browser's redirect. Requests for
// other paths, without a code, or with another state get an error page and change nothing;
// an answer with the right state ends the wait.
class LoopbackRedirect : public QObject {
  Q_OBJECT

 public:
  explicit LoopbackRedirect(std::string expectedState, QObject* parent = nullptr);
  ~LoopbackRedirect() override;

  // A port the system picks; false when nothing could listen.
  bool Listen();
  const std::string& RedirectUri() const { return redirectUri_; }  // "http://127.0.0.1:PORT/"
  const std::string& State() const { return expectedState_; }
  const QTcpServer& Server() const { return server_; }

 signals:
  // ok: `text` is the authorization code; otherwise why the provider refused.
  void Finished(bool ok, const QString& text);

 private:
  void Accept();
  void Read(QTcpSocket* socket);
  void Answer(QTcpSocket* socket, const std::string& target);

  std::string expectedState_;
  std::string redirectUri_;
  QTcpServer server_;
  bool done_ = false;
};

struct SignInResult {
  bool ok = false;
  OAuthGrant grant;     // ok: the new sign-in
  std::string message;  // otherwise: why not (never a token)
};

// The whole browser sign-in: listens, hands the provider's address to `openBrowser`, waits
// (running the event loop) at most `waitMs` for the redirect and trades the code for tokens.
SignInResult SignInWithBrowser(const SignInKey& account, const OAuthClient& client,
                               const OAuthHttp& http, const std::function<void(const std::string& url)>& openBrowser,
                               int waitMs);

}  // namespace korvant
