/*
 * Starts a local Python OAuth server as a child process and gives tests the URLs, client settings
 * and HTTP options that reach it. The constructor passes the script the test certificate, key,
 * user and a fresh temporary file name, then reads the HTTPS and HTTP ports back from that file.
 * Running() is true only once the HTTPS port is known. Control and Requests post forms over HTTPS
 * with Http()'s trust settings, and the destructor kills the process and deletes the port file.
 */
#include "oauth_test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/text.h"
#include "fetch/pop3_client.h"
#include "fetch_test_support.h"

namespace korvant::testing {

bool OAuthTokenServer::Available() {
  return TestCertificates::Available() && std::system("command -v python3 >/dev/null 2>&1") == 0;
}

OAuthTokenServer::OAuthTokenServer(const std::string& user) {
  if (!Available() || !TestCertificates::Get().Made()) return;
  // mkstemp only reserves a unique name: the file is closed and removed at once, so until the
  // script writes it every read fails and both ports stay 0.
  char pattern[] = "/tmp/kvoXXXXXX";
  const int fd = ::mkstemp(pattern);
  if (fd < 0) return;
  ::close(fd);
  std::remove(pattern);
  portFile_ = pattern;
  process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  process_.start("python3", {QString(KORVANT_FETCH_TEST_DIR) + "/oauth-token-server.py", "--cert",
                             QString::fromStdString(TestCertificates::Get().File("loopback.pem")), "--key",
                             QString::fromStdString(TestCertificates::Get().File("loopback.key")), "--user",
                             QString::fromStdString(user), "--port-file", QString::fromStdString(portFile_)});
  // Up to 200 reads 50 ms apart, about ten seconds; if the file never holds a port, Running()
  // stays false.
  for (int i = 0; i < 200 && httpsPort_ == 0; ++i) {
    std::ifstream(portFile_) >> httpsPort_ >> httpPort_;
    if (httpsPort_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

OAuthTokenServer::~OAuthTokenServer() {
  if (process_.state() != QProcess::NotRunning) {
    process_.kill();
    process_.waitForFinished(5000);
  }
  if (!portFile_.empty()) std::remove(portFile_.c_str());
}

std::string OAuthTokenServer::Url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(httpsPort_) + path;
}

std::string OAuthTokenServer::IntrospectionUrl() const {
  return "http://127.0.0.1:" + std::to_string(httpPort_) + "/introspect";
}

OAuthClient OAuthTokenServer::Client() const {
  OAuthClient client;
  client.provider = "generic";
  client.clientId = "korvant-test";
  client.authorizeUrl = Url("/authorize");
  client.deviceUrl = Url("/device");
  client.tokenUrl = Url("/token");
  client.scope = "pop offline_access";
  return client;
}

OAuthHttp OAuthTokenServer::Http(int timeoutMs) const {
  OAuthHttp http;
  http.timeoutMs = timeoutMs;
  http.extraCa = LoadCaCertificates({TestCertificates::Get().File("ca.pem")}).certificates;
  return http;
}

void OAuthTokenServer::Control(const FormFields& change) const {
  const HttpReply reply = PostForm(Url("/control"), change, Http());
  EXPECT_EQ(reply.status, 200) << reply.error;
}

std::vector<std::string> OAuthTokenServer::Requests() const {
  // Blank lines, such as the one after a final newline, are dropped.
  const HttpReply reply = PostForm(Url("/log"), {}, Http());
  std::vector<std::string> lines;
  for (const std::string& line : SplitLines(reply.body)) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

}  // namespace korvant::testing
