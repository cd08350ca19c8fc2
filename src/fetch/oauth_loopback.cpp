/*
 * Carries out the browser sign-in with a PKCE verifier and challenge and a random state, builds
 * the provider's authorization address from them, and listens on a loopback port for the browser's
 * redirect. LoopbackRedirect gathers each connection's request up to the blank line, answers each
 * complete request with a fixed page, and emits Finished once a request with the expected state
 * carries a code or an error. After that the listener is closed and later requests get 404.
 * SignInWithBrowser runs an event loop until that signal or the wait's end, then trades the code,
 * the verifier and the same redirect address for tokens.
 */
#include "fetch/oauth_loopback.h"

#include <QCryptographicHash>
#include <QEventLoop>
#include <QPointer>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <array>

#include "base/printable.h"

namespace korvant {

namespace {

// The most request bytes one socket may send; it is checked after each read, before anything is
// stored.
constexpr qsizetype kMaxRequestBytes = 16384;

// No "=" padding, so 32 random bytes become 43 characters and 16 become 22.
std::string Base64Url(const QByteArray& bytes) {
  return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals).toStdString();
}

QByteArray RandomBytes(int count) {
  QByteArray bytes(count, '\0');
  // The system generator draws from the operating system, since the verifier and the state must
  // not be guessable.
  QRandomGenerator::system()->generate(bytes.begin(), bytes.end());
  return bytes;
}

// Content-Length is the body's byte count, and "Connection: close" matches the disconnect that
// follows every reply.
std::string Page(int status, const std::string& reason, const std::string& text) {
  const std::string body = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>KORVANT</title></head><body><p>" +
                           text + "</p></body></html>";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nConnection: close\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Only fixed texts reach the page, so nothing the request carried is echoed into HTML.
void Reply(QTcpSocket* socket, int status, const std::string& reason, const std::string& text) {
  socket->write(QByteArray::fromStdString(Page(status, reason, text)));
  // Qt sends the pending bytes before closing; the resulting disconnected signal deletes the
  // socket (see Accept).
  socket->disconnectFromHost();
}

}  // namespace

// S256 challenge: SHA-256 of the verifier's text, base64url without padding, so always 43
// characters.
std::string PkceChallengeOf(const std::string& verifier) {
  return Base64Url(QCryptographicHash::hash(QByteArray::fromStdString(verifier), QCryptographicHash::Sha256));
}

PkceSecret MakePkceSecret() {
  PkceSecret secret;
  secret.verifier = Base64Url(RandomBytes(32));
  secret.challenge = PkceChallengeOf(secret.verifier);
  return secret;
}

std::string RandomState() { return Base64Url(RandomBytes(16)); }

std::string AuthorizationAddress(const OAuthClient& client, const std::string& redirectUri, const std::string& state,
                                 const std::string& challenge, const std::string& loginHint) {
  // Empty values are left out below, so with no user name there is no login_hint and with an empty
  // scope there is no scope field.
  const std::pair<const char*, std::string> fields[] = {
      {"response_type", "code"},
      {"client_id", client.clientId},
      {"redirect_uri", redirectUri},
      {"scope", client.scope},
      {"state", state},
      {"code_challenge", challenge},
      {"code_challenge_method", "S256"},
      {"login_hint", loginHint},
  };
  std::string url = client.authorizeUrl;
  char separator = url.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [name, value] : fields) {
    if (value.empty()) continue;
    url += separator + std::string(name) + "=" + QUrl::toPercentEncoding(QString::fromStdString(value)).toStdString();
    separator = '&';
  }
  return url;
}

LoopbackRedirect::LoopbackRedirect(std::string expectedState, QObject* parent)
    : QObject(parent), expectedState_(std::move(expectedState)) {
  connect(&server_, &QTcpServer::newConnection, this, &LoopbackRedirect::Accept);
}

LoopbackRedirect::~LoopbackRedirect() = default;

// The address outlives the listener: the token request must repeat it after the answer came.
bool LoopbackRedirect::Listen() {
  if (!server_.listen(QHostAddress::LocalHost, 0)) return false;
  redirectUri_ = "http://127.0.0.1:" + std::to_string(server_.serverPort()) + "/";
  return true;
}

void LoopbackRedirect::Accept() {
  // Several connections may wait per signal, so all of them are taken; each socket deletes itself
  // once it disconnects.
  while (QTcpSocket* socket = server_.nextPendingConnection()) {
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { Read(socket); });
  }
}

// The request line is all that matters; the headers are read past up to the blank line.
void LoopbackRedirect::Read(QTcpSocket* socket) {
  // The bytes so far ride on the socket as a property, so every connection keeps its own buffer.
  QByteArray received = socket->property("received").toByteArray() + socket->readAll();
  if (received.size() > kMaxRequestBytes) return Reply(socket, 431, "Request Header Fields Too Large", "Too long.");
  socket->setProperty("received", received);
  // Nothing is answered until the header's blank line has arrived.
  if (!received.contains("\r\n\r\n")) return;
  // "GET /?code=c&state=s HTTP/1.1" splits into three words; the second is the target.
  const QList<QByteArray> words = received.left(received.indexOf("\r\n")).split(' ');
  if (words.size() != 3 || words[0] != "GET") return Reply(socket, 405, "Method Not Allowed", "Not here.");
  Answer(socket, words[1].toStdString());
}

void LoopbackRedirect::Answer(QTcpSocket* socket, const std::string& target) {
  // A fixed host is put in front so QUrl can split the target into path and query.
  const QUrl url(QString::fromStdString("http://127.0.0.1" + target));
  // Once done_ is set, even a repeated correct answer gets 404 and no second signal.
  if (done_ || url.path() != "/") return Reply(socket, 404, "Not Found", "Nothing here.");
  const QUrlQuery query(url);
  // The state is checked before error or code, so a stray request changes nothing and the wait
  // goes on.
  if (query.queryItemValue("state", QUrl::FullyDecoded).toStdString() != expectedState_)
    return Reply(socket, 400, "Bad Request", "This answer belongs to no sign-in of KORVANT.");
  const QString error = query.queryItemValue("error", QUrl::FullyDecoded);
  const QString code = query.queryItemValue("code", QUrl::FullyDecoded);
  if (error.isEmpty() && code.isEmpty()) return Reply(socket, 400, "Bad Request", "The answer carries no code.");
  // done_ is set and the listener closed before the signal, so no later connection is accepted.
  done_ = true;
  server_.close();
  if (!error.isEmpty()) {
    Reply(socket, 200, "OK", "The sign-in was refused. You can close this window.");
    const QString description = query.queryItemValue("error_description", QUrl::FullyDecoded);
    // The provider's texts from the request only reach the signal, never the page; e.g.
    // "access_denied: cancelled".
    emit Finished(false, error + (description.isEmpty() ? "" : ": " + description));
    return;
  }
  Reply(socket, 200, "OK", "KORVANT is signed in. You can close this window.");
  emit Finished(true, code);
}

SignInResult SignInWithBrowser(const SignInKey& account, const OAuthClient& client,
                               const OAuthHttp& http, const std::function<void(const std::string& url)>& openBrowser,
                               int waitMs) {
  SignInResult result;
  // Only the challenge goes to the browser; the verifier is kept here for the token request.
  const PkceSecret pkce = MakePkceSecret();
  LoopbackRedirect redirect(RandomState());
  if (!redirect.Listen()) {
    result.message = "cannot listen on 127.0.0.1 for the browser's answer";
    return result;
  }
  bool answered = false, ok = false;
  QString text;
  QEventLoop loop;
  QObject::connect(&redirect, &LoopbackRedirect::Finished, &loop, [&](bool success, const QString& value) {
    answered = true;
    ok = success;
    text = value;
    loop.quit();
  });
  // This quit leaves `answered` false, which tells a timeout apart from Finished.
  QTimer::singleShot(waitMs, &loop, &QEventLoop::quit);
  openBrowser(AuthorizationAddress(client, redirect.RedirectUri(), redirect.State(), pkce.challenge, account.user));
  // If openBrowser runs events and the answer comes meanwhile, `answered` is already true and the
  // loop is skipped.
  if (!answered) loop.exec();
  if (!answered) {
    // Whole seconds, rounded down: 120000 ms gives "120 s".
    result.message = "no answer from the browser within " + std::to_string(waitMs / 1000) + " s";
    return result;
  }
  if (!ok) {
    // The text comes from the browser's request, so control characters are removed before it
    // reaches the log.
    result.message = "the provider refused the sign-in (" + WithoutControlCharacters(text.toStdString()) + ")";
    return result;
  }
  // The redirect address must repeat the one in the authorization address, and the verifier must
  // match its challenge.
  const TokenResult tokens =
      ExchangeAuthorizationCode(client, text.toStdString(), pkce.verifier, redirect.RedirectUri(), http);
  if (tokens.outcome != TokenOutcome::Granted) {
    result.message = "the token endpoint gave no tokens (" + tokens.message + ")";
    return result;
  }
  result.ok = true;
  result.grant = GrantOf(account, client, tokens, UnixNow());
  return result;
}

}  // namespace korvant
