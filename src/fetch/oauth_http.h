// The OAuth endpoints are asked over HTTPS only, with the same trusted authorities as the
// POP3 connections (the system's plus ExtraCaFiles), and never for longer than a time-out.
// Blocking: it runs its own event loop, so it serves the fetch thread and the command line.
#pragma once

#include <QList>
#include <QSslCertificate>

#include <string>
#include <utility>
#include <vector>

namespace korvant {

struct OAuthHttp {
  int timeoutMs = 30000;  // the whole request; a silent endpoint is given up after it
  QList<QSslCertificate> extraCa;
};

struct HttpReply {
  int status = 0;  // 0: no answer at all (see error)
  std::string body;
  std::string error;  // why there is no answer
};

using FormFields = std::vector<std::pair<std::string, std::string>>;

// An https:// address with a host: the only kind an endpoint may have, loopback included.
bool IsHttpsUrl(const std::string& url);

// POSTs an application/x-www-form-urlencoded body. A non-https address is refused without a
// connection.
HttpReply PostForm(const std::string& url, const FormFields& fields, const OAuthHttp& http);

}  // namespace korvant
