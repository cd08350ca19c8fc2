#include "fetch/oauth_http.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>

#include <memory>

namespace korvant {

namespace {

// Every character but the unreserved ones escaped, so "+" and "&" inside a value stay themselves.
QByteArray FormBody(const FormFields& fields) {
  QByteArray body;
  for (const auto& [name, value] : fields) {
    if (!body.isEmpty()) body += '&';
    body += QUrl::toPercentEncoding(QString::fromStdString(name)) + '=' +
            QUrl::toPercentEncoding(QString::fromStdString(value));
  }
  return body;
}

QNetworkRequest FormRequest(const std::string& url, const OAuthHttp& http) {
  QNetworkRequest request(QUrl(QString::fromStdString(url)));
  request.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
  request.setRawHeader("Accept", "application/json");
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
  if (!http.extraCa.isEmpty()) tls.setCaCertificates(QSslConfiguration::systemCaCertificates() + http.extraCa);
  request.setSslConfiguration(tls);
  return request;
}

// Takes the answer's bytes as they come and ends the request the moment it outlives its
// deadline or outgrows the limit; Qt alone would wait for the whole answer, however long.
class BoundedAnswer {
 public:
  BoundedAnswer(QNetworkReply& answer, int deadlineMs) : answer_(answer) {
    // Qt stops reading from the connection while this much waits unread.
    answer_.setReadBufferSize(kMaxOAuthReplyBytes);
    QObject::connect(&answer_, &QNetworkReply::metaDataChanged, &loop_, [this] { CheckAnnouncedLength(); });
    QObject::connect(&answer_, &QNetworkReply::readyRead, &loop_, [this] { Take(); });
    QObject::connect(&answer_, &QNetworkReply::finished, &loop_, &QEventLoop::quit);
    deadline_.setSingleShot(true);
    QObject::connect(&deadline_, &QTimer::timeout, &loop_, [this] { Stop(HttpReply::Failure::Deadline); });
    deadline_.start(deadlineMs);
  }

  void Wait() {
    if (!answer_.isFinished()) loop_.exec();
    deadline_.stop();
    if (failure_ == HttpReply::Failure::None) Take();  // what came with the end
  }

  HttpReply::Failure StoppedBecause() const { return failure_; }
  QByteArray& Body() { return body_; }

 private:
  void CheckAnnouncedLength() {
    const QVariant length = answer_.header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() > kMaxOAuthReplyBytes) Stop(HttpReply::Failure::TooLong);
  }

  void Take() {
    if (failure_ != HttpReply::Failure::None || !answer_.isOpen()) return;
    if (body_.size() + answer_.bytesAvailable() > kMaxOAuthReplyBytes) return Stop(HttpReply::Failure::TooLong);
    body_ += answer_.readAll();
  }

  void Stop(HttpReply::Failure why) {
    if (failure_ != HttpReply::Failure::None) return;
    failure_ = why;
    body_.clear();
    answer_.abort();  // emits finished, which ends the wait
    loop_.quit();
  }

  QNetworkReply& answer_;
  QEventLoop loop_;
  QTimer deadline_;
  QByteArray body_;
  HttpReply::Failure failure_ = HttpReply::Failure::None;
};

HttpReply Failed(HttpReply::Failure failure, std::string error) {
  HttpReply reply;
  reply.failure = failure;
  reply.error = std::move(error);
  return reply;
}

}  // namespace

bool IsHttpsUrl(const std::string& url) {
  const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
  return parsed.isValid() && parsed.scheme() == "https" && !parsed.host().isEmpty();
}

HttpReply PostForm(const std::string& url, const FormFields& fields, const OAuthHttp& http) {
  if (!IsHttpsUrl(url)) return Failed(HttpReply::Failure::NotHttps, "not an https:// address: " + url);
  QNetworkAccessManager manager;
  std::unique_ptr<QNetworkReply> answer(manager.post(FormRequest(url, http), FormBody(fields)));
  BoundedAnswer bounded(*answer, http.timeoutMs);
  bounded.Wait();
  switch (bounded.StoppedBecause()) {
    case HttpReply::Failure::Deadline:
      return Failed(HttpReply::Failure::Deadline, "no whole answer within " + std::to_string(http.timeoutMs) + " ms");
    case HttpReply::Failure::TooLong:
      return Failed(HttpReply::Failure::TooLong, "the answer is longer than 1 MiB");
    default:
      break;
  }
  HttpReply reply;
  reply.status = answer->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  // An HTTP error status still carries the endpoint's JSON; only a missing or broken-off
  // answer is an error (Qt numbers the connection's own errors below 200).
  const bool brokenOff = answer->error() != QNetworkReply::NoError && answer->error() < 200;
  if (reply.status == 0 || brokenOff) return Failed(HttpReply::Failure::Unreachable, answer->errorString().toStdString());
  const QByteArray& body = bounded.Body();
  reply.body.assign(body.constData(), static_cast<size_t>(body.size()));
  return reply;
}

}  // namespace korvant
