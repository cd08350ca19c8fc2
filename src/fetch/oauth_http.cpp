#include "fetch/oauth_http.h"

#include <QEventLoop>
#include <QSslConfiguration>
#include <QThread>
#include <QUrl>

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string_view>

namespace korvant {

namespace {

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Every character but the unreserved ones escaped, so "+" and "&" inside a value stay themselves.
std::string FormBody(const FormFields& fields) {
  QByteArray body;
  for (const auto& [name, value] : fields) {
    if (!body.isEmpty()) body += '&';
    body += QUrl::toPercentEncoding(QString::fromStdString(name)) + '=' +
            QUrl::toPercentEncoding(QString::fromStdString(value));
  }
  return body.toStdString();
}

std::string PemOf(const QList<QSslCertificate>& certificates) {
  std::string pem;
  for (const QSslCertificate& certificate : certificates) pem += certificate.toPem().toStdString();
  return pem;
}

// Giving curl any authority list replaces its store, so the system's goes in too. Reading the
// system's store takes about a second on a busy machine, so it is read once per process.
std::string TrustedAuthoritiesPem(const QList<QSslCertificate>& extraCa) {
  static const std::string system = PemOf(QSslConfiguration::systemCaCertificates());
  return system + PemOf(extraCa);
}

// The answer as it arrives: the status line and header lines count against the limit as
// well as the body, so an endpoint that never ends its header cannot fill the memory either.
struct Answer {
  std::string body;
  int64_t bytes = 0;  // status lines, header lines and body so far
  int64_t headerBytes = 0;
  bool headerEnded = false;
  bool tooLong = false;
  bool headerTooLong = false;

  bool Count(size_t more) {
    bytes += static_cast<int64_t>(more);
    tooLong = tooLong || bytes > kMaxOAuthReplyBytes;
    return !tooLong;
  }
  bool CountHeaderLine(std::string_view line) {
    headerBytes += static_cast<int64_t>(line.size());
    if (line.starts_with("HTTP/")) headerEnded = false;  // after an interim 1xx answer
    if (line == "\r\n" || line == "\n") headerEnded = true;
    headerTooLong = headerTooLong || headerBytes > kMaxOAuthHeaderBytes;
    return !headerTooLong && Count(line.size());
  }
};

// curl ends the transfer when a callback takes fewer bytes than it was given.
size_t TakeHeaderLine(char* data, size_t size, size_t count, void* answer) {
  return static_cast<Answer*>(answer)->CountHeaderLine(std::string_view(data, size * count)) ? size * count : 0;
}

size_t TakeBody(char* data, size_t size, size_t count, void* userData) {
  auto* answer = static_cast<Answer*>(userData);
  if (!answer->Count(size * count)) return 0;
  answer->body.append(data, size * count);
  return size * count;
}

HttpReply Failed(HttpReply::Failure failure, std::string error) {
  HttpReply reply;
  reply.failure = failure;
  reply.error = std::move(error);
  return reply;
}

HttpReply Perform(const std::string& url, const std::string& body, const OAuthHttp& http) {
  InitCurlOnce();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Failed(HttpReply::Failure::Unreachable, "no HTTP client could be set up");
  CURL* h = curl.get();
  std::unique_ptr<curl_slist, HeaderListDeleter> headers(
      curl_slist_append(curl_slist_append(curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded"),
                                          "Accept: application/json"),
                        "Expect:"));
  Answer answer;
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string authorities = http.extraCa.isEmpty() ? std::string() : TrustedAuthoritiesPem(http.extraCa);
  if (!authorities.empty()) {
    curl_blob blob{const_cast<char*>(authorities.data()), authorities.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  }
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(http.timeoutMs));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(http.timeoutMs));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // fetch threads; no SIGALRM games
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxOAuthReplyBytes));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &TakeHeaderLine);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &answer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &TakeBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  const CURLcode result = curl_easy_perform(h);
  // curl refuses a single header line over 100 KiB itself, and calls that running out of memory.
  if (answer.headerTooLong || (result == CURLE_OUT_OF_MEMORY && !answer.headerEnded))
    return Failed(HttpReply::Failure::TooLong, "the answer's header is longer than 64 KiB");
  if (answer.tooLong || result == CURLE_FILESIZE_EXCEEDED)
    return Failed(HttpReply::Failure::TooLong, "the answer is longer than 1 MiB");
  if (result == CURLE_OPERATION_TIMEDOUT)
    return Failed(HttpReply::Failure::Deadline, "no whole answer within " + std::to_string(http.timeoutMs) + " ms");
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // An HTTP error status still carries the endpoint's JSON; only a missing or broken-off
  // answer is an error.
  if (result != CURLE_OK || status == 0)
    return Failed(HttpReply::Failure::Unreachable, error[0] != '\0' ? error : curl_easy_strerror(result));
  HttpReply reply;
  reply.status = static_cast<int>(status);
  reply.body = std::move(answer.body);
  return reply;
}

}  // namespace

bool IsHttpsUrl(const std::string& url) {
  const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
  return parsed.isValid() && parsed.scheme() == "https" && !parsed.host().isEmpty();
}

// The request runs on a thread of its own while the caller's events go on (a window keeps
// painting during a sign-in).
HttpReply PostForm(const std::string& url, const FormFields& fields, const OAuthHttp& http) {
  if (!IsHttpsUrl(url)) return Failed(HttpReply::Failure::NotHttps, "not an https:// address: " + url);
  const std::string body = FormBody(fields);
  HttpReply reply;
  std::unique_ptr<QThread> worker(QThread::create([&] { reply = Perform(url, body, http); }));
  QEventLoop loop;
  QObject::connect(worker.get(), &QThread::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
  worker->start();
  loop.exec();
  worker->wait();
  return reply;
}

}  // namespace korvant
