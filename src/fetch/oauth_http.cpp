#include "fetch/oauth_http.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QUrl>

#include <memory>

namespace korvant {

namespace {
constexpr qint64 kMaxReplyBytes = qint64{1} << 20;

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
  request.setTransferTimeout(http.timeoutMs);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
  if (!http.extraCa.isEmpty()) tls.setCaCertificates(QSslConfiguration::systemCaCertificates() + http.extraCa);
  request.setSslConfiguration(tls);
  return request;
}
}  // namespace

bool IsHttpsUrl(const std::string& url) {
  const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
  return parsed.isValid() && parsed.scheme() == "https" && !parsed.host().isEmpty();
}

HttpReply PostForm(const std::string& url, const FormFields& fields, const OAuthHttp& http) {
  HttpReply reply;
  if (!IsHttpsUrl(url)) {
    reply.error = "not an https:// address: " + url;
    return reply;
  }
  QNetworkAccessManager manager;
  std::unique_ptr<QNetworkReply> answer(manager.post(FormRequest(url, http), FormBody(fields)));
  QEventLoop loop;
  QObject::connect(answer.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
  if (!answer->isFinished()) loop.exec();
  reply.status = answer->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  const QByteArray body = answer->isOpen() ? answer->read(kMaxReplyBytes) : QByteArray();
  reply.body.assign(body.constData(), static_cast<size_t>(body.size()));
  // An HTTP error status still carries the endpoint's JSON; only a missing answer is an error.
  if (reply.status == 0) {
    reply.error = answer->error() == QNetworkReply::OperationCanceledError
                      ? "no answer within " + std::to_string(http.timeoutMs) + " ms"
                      : answer->errorString().toStdString();
  }
  return reply;
}

}  // namespace korvant
