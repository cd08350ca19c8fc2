// The OAuth endpoints are asked over HTTPS only, with the same trusted authorities as the
// POP3 connections (the system's plus ExtraCaFiles). A request has one deadline for all of it
// and a limit on its whole answer (status line and header too), both kept while it runs: an
// endpoint that trickles or never stops sending cannot hold a fetch (and the token file's
// lock) or fill the memory. Requests go through libcurl, whose callbacks see the header as it
// arrives; Qt's network access buffers a header without limit before anyone sees it.
// Blocking for the caller, whose events go on meanwhile; it serves the fetch thread, the
// command line and the window.
#pragma once

#include <QList>
#include <QSslCertificate>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace korvant {

struct OAuthHttp {
  int timeoutMs = 30000;  // the whole request, from connecting to the answer's last byte
  QList<QSslCertificate> extraCa;
};

// The longest answer an endpoint may give, status line and header included; token and device
// answers are a few hundred bytes. Of it the header may take at most kMaxOAuthHeaderBytes
// (below curl's own limit of 300 KiB, so the refusal is always this one).
inline constexpr int64_t kMaxOAuthReplyBytes = int64_t{1} << 20;
inline constexpr int64_t kMaxOAuthHeaderBytes = int64_t{64} << 10;

struct HttpReply {
  // Why there is no answer (status 0); whether it may go away by itself decides between
  // trying again later and giving up.
  enum class Failure {
    None,
    NotHttps,     // refused without a connection
    Unreachable,  // no connection, TLS refused, connection lost
    Deadline,     // the answer was not complete within timeoutMs
    TooLong,      // the answer grew past kMaxOAuthReplyBytes, or its header past kMaxOAuthHeaderBytes
  };
  int status = 0;  // 0: no answer at all (see failure and error)
  std::string body;
  std::string error;  // why there is no answer
  Failure failure = Failure::None;
};

using FormFields = std::vector<std::pair<std::string, std::string>>;

// An https:// address with a host: the only kind an endpoint may have, loopback included.
bool IsHttpsUrl(const std::string& url);

// POSTs an application/x-www-form-urlencoded body. A non-https address is refused without a
// connection.
HttpReply PostForm(const std::string& url, const FormFields& fields, const OAuthHttp& http);

}  // namespace korvant
