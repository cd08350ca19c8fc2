// The local OAuth authorization server of the tests (oauth-token-server.py): HTTPS with the
// throw-away test authority for the program, plain HTTP introspection for Dovecot.
#pragma once

#include <QProcess>

#include <string>
#include <vector>

#include "fetch/oauth_http.h"
#include "store/oauth_token_file.h"

namespace korvant::testing {

class OAuthTokenServer {
 public:
  explicit OAuthTokenServer(const std::string& user = "alice");
  ~OAuthTokenServer();

  static bool Available();
  bool Running() const { return httpsPort_ > 0; }
  std::string Url(const std::string& path) const;  // https://127.0.0.1:PORT/path
  std::string IntrospectionUrl() const;            // for Dovecot
  // A generic client of this server.
  OAuthClient Client() const;
  // Trusts the test authority; gives up after `timeoutMs`.
  OAuthHttp Http(int timeoutMs = 10000) const;
  // Changes the server's behaviour (see the script's head).
  void Control(const FormFields& change) const;
  // "path grant_type" of every request so far.
  std::vector<std::string> Requests() const;

 private:
  QProcess process_;
  std::string portFile_;
  int httpsPort_ = 0;
  int httpPort_ = 0;
};

}  // namespace korvant::testing
