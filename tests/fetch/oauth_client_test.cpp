// The OAuth endpoints as the program sees them: token answers good and bad, the device flow,
// and the browser sign-in's loopback redirect, against the local token server.
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QThread>
#include <QTimer>

#include <sys/resource.h>

#include <chrono>
#include <memory>

#include "fetch/oauth_access.h"
#include "fetch/oauth_client.h"
#include "fetch/oauth_loopback.h"
#include "fetch/pop3_client.h"
#include "fetch_test_support.h"
#include "oauth_test_support.h"

namespace korvant {
namespace {

using testing::OAuthTokenServer;

// An endpoint's answer: rows give a status and a body, or a whole reply with its failure.
struct Answer {
  // Lets table rows be written as {status, body}; the implicit constructor below takes a whole
  // HttpReply with its failure kind.
  Answer(int status, std::string body) {
    reply.status = status;
    reply.body = std::move(body);
  }
  Answer(HttpReply whole) : reply(std::move(whole)) {}  // NOLINT: rows name such replies
  // The conversion lets an Answer be passed to ReadTokenReply without naming its field.
  operator const HttpReply&() const { return reply; }    // NOLINT
  HttpReply reply;
};

// Each row is fed to ReadTokenReply; the outcome must match exactly and the message must start
// with the given text.
TEST(OAuthTokenReply, EachAnswerOfTheEndpointHasItsOutcome) {
  struct Row {
    const char* name;
    Answer reply;
    TokenOutcome outcome;
    std::string message;  // begins so
  };
  // The three failed transports differ in outcome: an unreachable endpoint or a missed deadline
  // may pass with time and give Unavailable, while an over-long answer gives Failed.
  const HttpReply unreachable{0, "", "Connection refused", HttpReply::Failure::Unreachable};
  const HttpReply late{0, "", "no whole answer within 30000 ms", HttpReply::Failure::Deadline};
  const HttpReply tooLong{0, "", "the answer is longer than 1 MiB", HttpReply::Failure::TooLong};
  const Row rows[] = {
      {"granted, expiry as text",
       {200, R"({"access_token":"a1","refresh_token":"r1","token_type":"Bearer","expires_in":"3599"})"},
       TokenOutcome::Granted,
       ""},
      {"pending", {400, R"({"error":"authorization_pending"})"}, TokenOutcome::Pending, "authorization_pending"},
      {"slow down", {400, R"({"error":"slow_down"})"}, TokenOutcome::SlowDown, "slow_down"},
      {"revoked",
       {400, R"({"error":"invalid_grant","error_description":"AADSTS70008: expired"})"},
       TokenOutcome::Revoked,
       "invalid_grant: AADSTS70008: expired"},
      {"wrong client", {401, R"({"error":"invalid_client"})"}, TokenOutcome::Refused, "invalid_client"},
      // Only invalid_grant ends a sign-in; what passes with time is no revocation.
      {"503 temporarily unavailable",
       {503, R"({"error":"temporarily_unavailable"})"},
       TokenOutcome::Unavailable,
       "the token endpoint answered HTTP 503 (temporarily_unavailable)"},
      {"a 5xx whatever its body names",
       {503, R"({"error":"invalid_grant"})"},
       TokenOutcome::Unavailable,
       "the token endpoint answered HTTP 503 (invalid_grant)"},
      {"temporarily unavailable in a 400", {400, R"({"error":"temporarily_unavailable"})"}, TokenOutcome::Unavailable,
       "temporarily_unavailable"},
      {"server error in a 400", {400, R"({"error":"server_error"})"}, TokenOutcome::Unavailable, "server_error"},
      {"too many requests", {429, "slow down"}, TokenOutcome::Unavailable, "the token endpoint answered HTTP 429"},
      {"server error without JSON", {500, "Internal Server Error"}, TokenOutcome::Unavailable,
       "the token endpoint answered HTTP 500"},
      {"unreachable", unreachable, TokenOutcome::Unavailable, "no answer from the token endpoint: Connection refused"},
      {"past the deadline", late, TokenOutcome::Unavailable, "no answer from the token endpoint: no whole answer"},
      {"an answer without end", tooLong, TokenOutcome::Failed, "no answer from the token endpoint: the answer is longer"},
      {"no access token", {200, R"({"token_type":"Bearer"})"}, TokenOutcome::Failed,
       "the token endpoint's answer holds no access_token"},
      {"no token type", {200, R"({"access_token":"a1"})"}, TokenOutcome::Failed,
       "the token endpoint gave a token of type \"\", not Bearer"},
      {"another token type", {200, R"({"access_token":"a1","token_type":"mac"})"}, TokenOutcome::Failed,
       "the token endpoint gave a token of type \"mac\", not Bearer"},
      {"garbage", {200, "<html>"}, TokenOutcome::Failed, "the token endpoint answered HTTP 200 without JSON"},
      {"JSON that is no object", {200, "[1,2]"}, TokenOutcome::Failed,
       "the token endpoint answered HTTP 200 without JSON"},
      // What the endpoint says reaches a terminal: no escape sequence survives.
      {"escape sequences in the description",
       {400, "{\"error\":\"access_denied\",\"error_description\":\"\\u001b]0;owned\\u0007no\\u009b2J\"}"},
       TokenOutcome::Refused,
       "access_denied:  ]0;owned no 2J"},
  };
  // Only the start of each message is compared, so the rest of an endpoint's text can follow
  // freely.
  for (const Row& row : rows) {
    const TokenResult result = ReadTokenReply(row.reply);
    EXPECT_EQ(result.outcome, row.outcome) << row.name;
    EXPECT_TRUE(result.message.starts_with(row.message)) << row.name << ": " << result.message;
  }
  // The first row sends the lifetime as the string "3599", and it must still be read as the number
  // 3599.
  const TokenResult granted = ReadTokenReply(rows[0].reply);
  EXPECT_EQ(granted.accessToken, "a1");
  EXPECT_EQ(granted.refreshToken, "r1");
  EXPECT_EQ(granted.expiresIn, 3599);
}

// A lifetime that is no whole number of seconds within a year is taken as not given: the
// token is then refreshed before each use instead of counting as valid for ever.
TEST(OAuthTokenReply, TheLifetimeIsRangeChecked) {
  // 31622400 is 366 days times 86400 seconds, the longest lifetime kept; one second more, a
  // negative, a fraction, an overflowing number, null or a word all give 0.
  const std::pair<const char*, int64_t> rows[] = {
      {"3600", 3600}, {"\"3599\"", 3599}, {"1e300", 0}, {"-5", 0}, {"\"-5\"", 0}, {"1e-300", 0},
      {"31622400", 31622400}, {"31622401", 0}, {"\"9999999999999999999999\"", 0}, {"null", 0}, {"\"soon\"", 0},
  };
  for (const auto& [given, expected] : rows) {
    const std::string body =
        std::string(R"({"access_token":"a1","token_type":"bearer","expires_in":)") + given + "}";
    const TokenResult result = ReadTokenReply(Answer{200, body});
    ASSERT_EQ(result.outcome, TokenOutcome::Granted) << given << ": " << result.message;
    EXPECT_EQ(result.expiresIn, expected) << given;
  }
}

// A preset fills the token URL and scope from only a client id; errors are returned as a string in
// the variant instead of a client.
TEST(OAuthClientChoice, PresetsFillTheEndpointsAndEveryEndpointMustBeHttps) {
  OAuthClient given;
  given.clientId = "my-id";
  // The preset is named "Microsoft" while the error text lists "microsoft", so preset names are
  // matched without regard to case.
  const auto microsoft = MakeOAuthClient("Microsoft", given, true, false);
  ASSERT_TRUE(std::holds_alternative<OAuthClient>(microsoft)) << std::get<std::string>(microsoft);
  EXPECT_EQ(std::get<OAuthClient>(microsoft).tokenUrl, "https://login.microsoftonline.com/common/oauth2/v2.0/token");
  EXPECT_NE(std::get<OAuthClient>(microsoft).scope.find("POP.AccessAsUser.All"), std::string::npos);
  EXPECT_NE(std::get<OAuthClient>(microsoft).scope.find("IMAP.AccessAsUser.All"), std::string::npos);

  struct Row {
    const char* name;
    std::string preset;
    OAuthClient given;
    std::string error;
  };
  // Only the token URL is plain HTTP here, so the error must name --token-url even though the
  // device URL is https.
  OAuthClient plainHttp = given;
  plainHttp.tokenUrl = "http://127.0.0.1:1/token";
  plainHttp.deviceUrl = "https://127.0.0.1:1/device";
  const Row rows[] = {
      {"unknown preset", "yahoo", given, "unknown provider \"yahoo\"; one of microsoft, google, generic"},
      {"no client id", "google", {}, "a client id is needed (--client-id)"},
      {"generic without endpoints", "generic", given, "--token-url is needed for the generic provider"},
      {"endpoint over plain HTTP", "generic", plainHttp, "--token-url must be an https:// address"},
  };
  for (const Row& row : rows) {
    const auto made = MakeOAuthClient(row.preset, row.given, true, false);
    ASSERT_TRUE(std::holds_alternative<std::string>(made)) << row.name;
    EXPECT_TRUE(std::get<std::string>(made).starts_with(row.error)) << row.name << ": " << std::get<std::string>(made);
  }
  // Nothing is sent to an address that is not https, not even to loopback.
  const HttpReply refused = PostForm("http://127.0.0.1:1/token", {{"a", "b"}}, {});
  // Status 0 with an error text means the request was refused before anything was sent.
  EXPECT_EQ(refused.status, 0);
  EXPECT_EQ(refused.error, "not an https:// address: http://127.0.0.1:1/token");
}

class OAuthEndpoints : public ::testing::Test {
 protected:
  // Skipped when the tools the token server needs are missing; otherwise the server has to be
  // running.
  void SetUp() override {
    if (!OAuthTokenServer::Available()) GTEST_SKIP() << "needs python3 and openssl";
    ASSERT_TRUE(server_.Running());
  }
  OAuthTokenServer server_;
};

// The whole device flow against the token server: the start, polling until granted, refresh, and
// refresh after revocation.
TEST_F(OAuthEndpoints, TheDeviceFlowPollsUntilTheUserFinishedAndTheTokensRefresh) {
  const OAuthClient client = server_.Client();
  const auto started = StartDeviceAuthorization(client, server_.Http());
  ASSERT_TRUE(std::holds_alternative<DeviceAuthorization>(started)) << std::get<std::string>(started);
  const DeviceAuthorization& device = std::get<DeviceAuthorization>(started);
  EXPECT_EQ(device.userCode, "WDJB-MJHT");
  EXPECT_EQ(device.verificationUri, server_.Url("/verify"));
  std::vector<std::chrono::seconds> waits;
  const TokenResult tokens =
      WaitForDeviceToken(client, device, server_.Http(), [&](std::chrono::seconds wait) { waits.push_back(wait); });
  ASSERT_EQ(tokens.outcome, TokenOutcome::Granted) << tokens.message;
  // One callback per wait: two waits of one second each, each followed by one token poll.
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{std::chrono::seconds(1), std::chrono::seconds(1)}));
  EXPECT_FALSE(tokens.refreshToken.empty());

  const TokenResult refreshed = RefreshAccessToken(client, tokens.refreshToken, server_.Http());
  ASSERT_EQ(refreshed.outcome, TokenOutcome::Granted) << refreshed.message;
  // Each refresh must yield a new access token.
  EXPECT_NE(refreshed.accessToken, tokens.accessToken);
  server_.Control({{"revoke", "1"}});
  const TokenResult revoked = RefreshAccessToken(client, tokens.refreshToken, server_.Http());
  EXPECT_EQ(revoked.outcome, TokenOutcome::Revoked);
  EXPECT_EQ(revoked.message, "invalid_grant: The refresh token was revoked.");
  // Each recorded request is its path, a space and its grant type; the /device request has no
  // grant type, so it ends with the space.
  const std::vector<std::string> expected{"/device ", "/token urn:ietf:params:oauth:grant-type:device_code",
                                          "/token urn:ietf:params:oauth:grant-type:device_code", "/token refresh_token",
                                          "/token refresh_token"};
  EXPECT_EQ(server_.Requests(), expected);
}

// One deadline for the whole request and a limit kept while the answer is read: an endpoint
// that trickles, hangs or never stops sending is given up within the deadline.
TEST_F(OAuthEndpoints, AnEndpointThatHangsTricklesFloodsOrFailsIsGivenUpWithinTheDeadline) {
  struct Row {
    const char* mode;
    TokenOutcome outcome;
    std::string message;
  };
  // Each mode makes the token server misbehave one way; the deadline is 1500 ms, so every row must
  // end well within the 10-second bound.
  const Row rows[] = {
      {"hang", TokenOutcome::Unavailable, "no answer from the token endpoint: no whole answer within 1500 ms"},
      {"trickle", TokenOutcome::Unavailable, "no answer from the token endpoint: no whole answer within 1500 ms"},
      {"stream", TokenOutcome::Failed, "no answer from the token endpoint: the answer is longer than 1 MiB"},
      {"huge", TokenOutcome::Failed, "no answer from the token endpoint: the answer is longer than 1 MiB"},
      {"header-lines", TokenOutcome::Failed, "no answer from the token endpoint: the answer's header is longer than 64 KiB"},
      {"header-line", TokenOutcome::Failed, "no answer from the token endpoint: the answer's header is longer than 64 KiB"},
      {"unavailable", TokenOutcome::Unavailable,
       "the token endpoint answered HTTP 503 (temporarily_unavailable: Try again later.)"},
      {"error500", TokenOutcome::Unavailable, "the token endpoint answered HTTP 500"},
      {"garbage", TokenOutcome::Failed, "the token endpoint answered HTTP 200 without JSON"},
  };
  for (const Row& row : rows) {
    server_.Control({{"mode", row.mode}});
    const auto start = std::chrono::steady_clock::now();
    // Http(1500) gives the whole request 1500 ms, the figure the timeout messages quote.
    const TokenResult result = RefreshAccessToken(server_.Client(), "rt-any", server_.Http(1500));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << row.mode;
    EXPECT_EQ(result.outcome, row.outcome) << row.mode;
    EXPECT_EQ(result.message, row.message) << row.mode;
    // Starting the device flow against the same misbehaving endpoint must fail too, returning an
    // error string instead of an authorization.
    const auto device = StartDeviceAuthorization(server_.Client(), server_.Http(1500));
    EXPECT_TRUE(std::holds_alternative<std::string>(device)) << row.mode;
  }
}

long PeakRssKb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // ru_maxrss is kept in kilobytes on Linux and is the peak so far, so it only grows and a
  // difference shows how far the peak rose.
  return usage.ru_maxrss;
}

// The limit covers the status line and the header as they arrive, not only the body: an
// endpoint that never ends its header is given up at the limit, long before the deadline,
// with the memory of the process close to what it was.
TEST_F(OAuthEndpoints, AnEndlessHeaderEndsTheRequestAtTheLimitWithBoundedMemory) {
  for (const char* mode : {"header-lines", "header-line"}) {
    server_.Control({{"mode", mode}});
    const long before = PeakRssKb();
    const auto start = std::chrono::steady_clock::now();
    // The deadline is 60000 ms, so only the header limit can end the request within the 20 seconds
    // checked below.
    const HttpReply reply = PostForm(server_.Url("/token"), {{"grant_type", "refresh_token"}}, server_.Http(60000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << mode;
    EXPECT_EQ(reply.status, 0) << mode;
    EXPECT_EQ(reply.failure, HttpReply::Failure::TooLong) << mode << ": " << reply.error;
    EXPECT_TRUE(reply.body.empty()) << mode;
    // 16 * 1024 kB is 16 MiB of growth at most in the process's peak memory.
    EXPECT_LT(PeakRssKb() - before, 16 * 1024) << mode << ": kB more at the peak";
  }
}

// RFC 8628 3.5: an unavailable endpoint makes the client poll less often, not give up; a
// provider's interval or lifetime out of all reason is capped; no wait outlasts the code.
TEST_F(OAuthEndpoints, DevicePollingBacksOffCapsItsWaitAndNeverWaitsPastTheCode) {
  // The first three polls get an unavailable answer and then the token is granted at once.
  server_.Control({{"fail_polls", "3"}, {"pending_polls", "0"}});
  const auto started = StartDeviceAuthorization(server_.Client(), server_.Http());
  ASSERT_TRUE(std::holds_alternative<DeviceAuthorization>(started)) << std::get<std::string>(started);
  std::vector<std::chrono::seconds> waits;
  const auto record = [&](std::chrono::seconds wait) { waits.push_back(wait); };
  const TokenResult tokens =
      WaitForDeviceToken(server_.Client(), std::get<DeviceAuthorization>(started), server_.Http(), record);
  ASSERT_EQ(tokens.outcome, TokenOutcome::Granted) << tokens.message;
  using std::chrono::seconds;
  // The wait starts at the one-second interval and doubles after each unavailable answer: 1, 2, 4,
  // then 8 seconds before the poll that succeeds.
  EXPECT_EQ(waits, (std::vector<seconds>{seconds(1), seconds(2), seconds(4), seconds(8)}));

  // An interval of 100000, a lifetime of 1e300 and control characters in the code and the address
  // all have to be tamed.
  server_.Control({{"device_extra", R"({"interval": 100000, "expires_in": 1e300,
                                        "user_code": "AB\u001b[2JCD", "verification_uri": "https://v.test/\u0007x"})"}});
  const auto odd = StartDeviceAuthorization(server_.Client(), server_.Http());
  ASSERT_TRUE(std::holds_alternative<DeviceAuthorization>(odd)) << std::get<std::string>(odd);
  DeviceAuthorization device = std::get<DeviceAuthorization>(odd);
  // The interval is capped at kLongestDevicePollSeconds and the lifetime is replaced by 900; each
  // control character becomes a space, so the escape before "[2J" and the bell before "x" turn
  // into spaces.
  EXPECT_EQ(device.interval, kLongestDevicePollSeconds);
  EXPECT_EQ(device.expiresIn, 900);
  EXPECT_EQ(device.userCode, "AB [2JCD");
  EXPECT_EQ(device.verificationUri, "https://v.test/ x");

  // A code that expires before the next poll is not waited for.
  const size_t requestsBefore = server_.Requests().size();
  // With 30 seconds left and the capped interval just read, the first wait would end after the
  // code had expired.
  device.expiresIn = 30;
  waits.clear();
  const TokenResult expired = WaitForDeviceToken(server_.Client(), device, server_.Http(), record);
  EXPECT_EQ(expired.outcome, TokenOutcome::Refused);
  EXPECT_EQ(expired.message, "the code expired before the sign-in was finished");
  EXPECT_TRUE(waits.empty());
  // Not a single poll is sent for a code that has expired.
  EXPECT_EQ(server_.Requests().size(), requestsBefore);
}

// Removing an account while its token is being refreshed: the removal does not wait for the
// endpoint, and the refresh does not bring the removed sign-in back when it ends.
TEST_F(OAuthEndpoints, ARefreshDoesNotBringBackASignInRemovedMeanwhile) {
  // A real sign-in first, so the token file holds a grant with a working refresh token.
  server_.Control({{"pending_polls", "0"}});
  const auto started = StartDeviceAuthorization(server_.Client(), server_.Http());
  ASSERT_TRUE(std::holds_alternative<DeviceAuthorization>(started)) << std::get<std::string>(started);
  const TokenResult tokens =
      WaitForDeviceToken(server_.Client(), std::get<DeviceAuthorization>(started), server_.Http(), [](auto) {});
  ASSERT_EQ(tokens.outcome, TokenOutcome::Granted) << tokens.message;
  testing::TempDir dir;
  const std::string path = (dir.Path() / kTokenFileName).string();
  Account account{"pop.test", "995", "alice", "", 60, AccountSecurity::Tls};
  account.auth = AccountAuth::OAuth2;
  // The file holds one grant, keyed by this account's sign-in key.
  WriteTokenFile(path, {GrantOf(SignInKeyOf(account), server_.Client(), tokens, UnixNow())});

  // The server now answers after a delay, leaving time to remove the account while a refresh is in
  // flight.
  server_.Control({{"delay", "3"}});
  AccessResult refreshed;
  std::unique_ptr<QThread> refresh(QThread::create(
      [&] { refreshed = OAuthAccess(path, SignInKeyOf(account), server_.Http()).Get(true); }));
  refresh->start();
  // The removal must start only once the refresh request has reached the server.
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return server_.Requests().back() == "/token refresh_token"; }, std::chrono::seconds(10)));
  // Removing the grant must return without waiting for the delayed answer of the refresh.
  KeepGrantsInStep(path, -1, account, {});
  EXPECT_TRUE(ReadTokenFile(path).empty());
  EXPECT_FALSE(refresh->isFinished());  // the removal came first, not after the endpoint's answer
  ASSERT_TRUE(refresh->wait(20000));
  // When the answer comes, the refresh sees that the sign-in changed and fails instead of writing
  // its new tokens back.
  EXPECT_EQ(refreshed.kind, AccessResult::Kind::Failed);
  EXPECT_EQ(refreshed.message, "the account's sign-in was changed while its token was refreshed");
  EXPECT_TRUE(ReadTokenFile(path).empty());
}

// The browser stand-in: an HTTP client that opens the sign-in page and follows its redirect
// (from the provider's https to our loopback http, as browsers do) once the user has agreed.
class BrowserStandIn {
 public:
  // Fetches the url and, on a 3xx with a Location, records it and opens it in turn, up to five
  // hops; any other answer ends the chain with its status in finalStatus.
  void Open(const std::string& url, int redirectsLeft = 5) {
    QNetworkRequest request(QUrl(QString::fromStdString(url)));
    // Manual redirects let each hop be recorded, including the step from the provider's https to
    // the loopback http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // Only the test CA is trusted, so the token server's certificate is accepted without touching
    // the system's trust store.
    tls.setCaCertificates(LoadCaCertificates({testing::TestCertificates::Get().File("ca.pem")}).certificates);
    request.setSslConfiguration(tls);
    QNetworkReply* reply = manager_.get(request);
    QObject::connect(reply, &QNetworkReply::finished, reply, [this, reply, redirectsLeft] {
      // deleteLater, not delete, because the reply is still in use while its own finished signal
      // runs.
      reply->deleteLater();
      const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
      const QString location = reply->header(QNetworkRequest::LocationHeader).toUrl().toString();
      // A status of 0 (no answer) or a 3xx with no Location also ends the chain.
      if (status / 100 == 3 && !location.isEmpty() && redirectsLeft > 0) {
        visited.push_back(location.toStdString());
        Open(location.toStdString(), redirectsLeft - 1);
      } else {
        finalStatus = status;
      }
    });
  }
  // The addresses redirected to, in order; the first entry is the loopback redirect.
  std::vector<std::string> visited;
  int finalStatus = 0;

 private:
  QNetworkAccessManager manager_;
};

// SignInWithBrowser hands the sign-in URL to the callback, which opens it as a browser would; the
// result carries the grant keyed by user, host and port.
TEST_F(OAuthEndpoints, TheBrowserSignInTradesTheRedirectedCodeWithItsPkceVerifier) {
  BrowserStandIn browser;
  std::string opened;
  const SignInResult result = SignInWithBrowser(
      MakeSignInKey("alice", "pop.test", 995), server_.Client(), server_.Http(),
      [&](const std::string& url) {
        opened = url;
        browser.Open(url);
      },
      20000);
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_FALSE(result.grant.refreshToken.empty());
  EXPECT_EQ(result.grant.user, "alice");
  EXPECT_EQ(result.grant.host, "pop.test");
  EXPECT_EQ(result.grant.port, "995");
  for (const char* part : {"response_type=code", "client_id=korvant-test", "code_challenge_method=S256",
                           "redirect_uri=http%3A%2F%2F127.0.0.1%3A", "login_hint=alice"})
    EXPECT_NE(opened.find(part), std::string::npos) << part << " in " << opened;
  // The browser may get the loopback's answer after the sign-in has returned, so it is awaited
  // here.
  ASSERT_TRUE(testing::WaitUntil([&] { return browser.finalStatus != 0; }, std::chrono::seconds(10)));
  EXPECT_EQ(browser.finalStatus, 200);
  ASSERT_EQ(browser.visited.size(), 1u);
  EXPECT_TRUE(browser.visited[0].starts_with("http://127.0.0.1:")) << browser.visited[0];
  const std::vector<std::string> expected{"/authorize ", "/token authorization_code"};
  // One /authorize and one code exchange: the code from the redirect is traded for tokens exactly
  // once.
  EXPECT_EQ(server_.Requests(), expected);
}

// Requests to the listener as a browser (or anything else on this machine) might send them.
int Get(const std::string& url) {
  // Runs a local event loop until the reply finishes or 10 seconds pass, whichever comes first.
  QNetworkAccessManager client;
  QNetworkReply* reply = client.get(QNetworkRequest(QUrl(QString::fromStdString(url))));
  QEventLoop loop;
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  QTimer::singleShot(10000, &loop, &QEventLoop::quit);
  loop.exec();
  // An invalid status attribute converts to 0, so a request that got no answer returns 0.
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  delete reply;
  return status;
}

// Wrong paths and wrong or missing state or code are refused and leave the wait open; only the
// matching answer ends it, and then the listener stops.
TEST(OAuthLoopback, OnlyTheAnswerWithTheRightStateEndsTheWaitAndOnlyLoopbackListens) {
  LoopbackRedirect redirect("s-123");
  ASSERT_TRUE(redirect.Listen());
  // The listener is bound to the loopback address only, so no other machine can reach it.
  EXPECT_EQ(redirect.Server().serverAddress(), QHostAddress(QHostAddress::LocalHost));
  std::vector<std::pair<bool, std::string>> finished;
  QObject::connect(&redirect, &LoopbackRedirect::Finished,
                   [&](bool ok, const QString& text) { finished.emplace_back(ok, text.toStdString()); });
  const std::string base = redirect.RedirectUri();
  struct Row {
    const char* name;
    std::string query;
    int status;
  };
  const Row rows[] = {
      {"another path", "favicon.ico", 404},
      {"no state", "?code=c1", 400},
      {"foreign state", "?code=c1&state=s-999", 400},
      {"no code", "?state=s-123", 400},
  };
  // Each of these requests gets its error status, and none of them emits Finished.
  for (const Row& row : rows) EXPECT_EQ(Get(base + row.query), row.status) << row.name;
  EXPECT_TRUE(finished.empty());
  EXPECT_EQ(Get(base + "?code=the%20code&state=s-123"), 200);
  // The code arrives URL-decoded, "the%20code" becoming "the code", together with ok set to true.
  EXPECT_EQ(finished, (std::vector<std::pair<bool, std::string>>{{true, "the code"}}));
  EXPECT_FALSE(redirect.Server().isListening());

  LoopbackRedirect refused("s-9");
  ASSERT_TRUE(refused.Listen());
  QObject::connect(&refused, &LoopbackRedirect::Finished,
                   [&](bool ok, const QString& text) { finished.emplace_back(ok, text.toStdString()); });
  // An error answer with the right state also ends the wait, reporting failure with the error and
  // its description, while the browser still gets 200.
  EXPECT_EQ(Get(refused.RedirectUri() + "?error=access_denied&error_description=no&state=s-9"), 200);
  EXPECT_EQ(finished.back(), (std::pair<bool, std::string>{false, "access_denied: no"}));
}

TEST(OAuthPkce, TheChallengeIsTheS256OfTheVerifier) {
  // RFC 7636 appendix B.
  EXPECT_EQ(PkceChallengeOf("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // A verifier of 43 characters is the shortest length RFC 7636 allows; two calls must differ, and
  // so must two states.
  const PkceSecret a = MakePkceSecret(), b = MakePkceSecret();
  EXPECT_EQ(a.verifier.size(), 43u);
  EXPECT_NE(a.verifier, b.verifier);
  EXPECT_NE(RandomState(), RandomState());
}

}  // namespace
}  // namespace korvant
