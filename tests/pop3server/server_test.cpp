// The server in this process: listening, admission and the session loop over real sockets.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <filesystem>
#include <future>
#include <mutex>

#include "maildrop_fixture.h"
#include "pop3_client.h"
#include "pop3server/server.h"
#include "pop3server/server_certificate.h"

#include <QSslCipher>
#include <QSslSocket>

namespace korvant {
namespace {

using testing::CleanMessage;
using testing::TestClient;

// One QCoreApplication serves the whole process and is made on first call. argc and argv are
// static because QCoreApplication keeps references to them for as long as it lives.
QCoreApplication& App() {
  static int argc = 1;
  static char name[] = "pop3server_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

class Server : public testing::ProgramFolderFixture {
 protected:
  // App() runs before anything else so that the event loop, which WithClient and the reaping test
  // drive through processEvents, exists before the server is made.
  void SetUp() override {
    App();
    ProgramFolderFixture::SetUp();
    settings_.UsernameEdit = "bob";
    settings_.PasswordEdit = "Secret";
    MakeServer(kIdleLimit);
  }

  // The old server is destroyed first so that its port and threads are released before a new one
  // takes the environment.
  void MakeServer(std::chrono::milliseconds idleLimit) {
    server_.reset();
    ServerEnvironment environment;
    environment.programFolder = Folder();
    environment.settings = [this] {
      // The hook runs before the lock is taken. A hook that blocks, as in the reconnect case, then
      // cannot hold mutex_ and stall the log callback on other threads.
      if (onSettingsRead_) onSettingsRead_(++settingsReads_);
      std::lock_guard lock(mutex_);
      return settings_;
    };
    // Each line's time goes into a parallel vector under the same lock, so index i of logTimes_
    // always belongs to log_[i], as FailedChecks needs.
    environment.log = [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      log_.push_back(line);
      logTimes_.push_back(std::chrono::steady_clock::now());
    };
    environment.idleLimit = idleLimit;
    // These values are taken when the server is made, so the penalty cases set them and then call
    // MakeServer again. isNetworkAddress is replaced only when a case set isNetwork_.
    environment.penaltyTimes = penaltyTimes_;
    environment.logSummaryWindow = logSummaryWindow_;
    if (isNetwork_) environment.isNetworkAddress = isNetwork_;
    server_ = std::make_unique<TPop3Server>(std::move(environment));
  }
  void TearDown() override {
    server_.reset();
    ProgramFolderFixture::TearDown();
  }

  // Runs the client on its own thread while this (the main) thread serves the event loop.
  template <typename Fn>
  void WithClient(Fn&& client) {
    // Client code blocks on sockets, so it runs on its own thread while this thread drives Qt
    // events in 10 ms slices. Without that loop the server, which needs this thread's events,
    // would not serve the client. get() rethrows anything the client threw.
    auto done = std::async(std::launch::async, std::forward<Fn>(client));
    while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    done.get();
  }

  std::vector<std::string> Log() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  // When each checked password was found wrong, from the log's "Failed log-in" lines.
  std::vector<std::chrono::steady_clock::time_point> FailedChecks(size_t fromLine) {
    std::lock_guard lock(mutex_);
    std::vector<std::chrono::steady_clock::time_point> times;
    for (size_t i = fromLine; i < log_.size(); ++i)
      if (log_[i].starts_with("Failed log-in from")) times.push_back(logTimes_[i]);
    return times;
  }
  bool Logged(const std::string& line) {
    const auto log = Log();
    return std::find(log.begin(), log.end(), line) != log.end();
  }
  // Settings are read on connection threads through the callback, so changes take the same lock.
  void SetAllowExternal(bool allow) {
    std::lock_guard lock(mutex_);
    settings_.AllowExternalConnection = allow;
  }

  // Each call starts the server again on a new free port; the TLS-advice case relies on calling it
  // twice.
  int StartOnFreePort() {
    const int port = testing::FreeServerPort();
    server_->StartServer(port);
    EXPECT_EQ(server_->StatusText(), kServerActive);
    return port;
  }

  std::mutex mutex_;
  std::function<void(int)> onSettingsRead_;  // called on connection threads with the read's count
  // Atomic because connection threads bump it while the client thread polls it.
  std::atomic<int> settingsReads_{0};
  Settings settings_;
  std::vector<std::string> log_;
  std::vector<std::chrono::steady_clock::time_point> logTimes_;
  PenaltyTimes penaltyTimes_;
  // The rate case sets this to 0 so that every check gets its own log line to count.
  std::chrono::milliseconds logSummaryWindow_ = LogSummary::kWindow;
  std::function<bool(const std::string&)> isNetwork_;
  std::unique_ptr<TPop3Server> server_;
};

TEST_F(Server, APortThatCannotBeBoundIsRetriedUntilItWorks) {
  const int port = testing::FreeServerPort();
  TestClient blocker;  // a listening socket of another program
  // A raw listening socket holds the port, so StartServer fails with InUse instead of binding.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 1), 0);

  server_->StartServer(port);
  EXPECT_EQ(server_->StatusText(), kServerClosed);
  EXPECT_EQ(Log().back(), ListenProblemText(port, ListenFailure::InUse, ""));
  EXPECT_EQ(server_->ListenProblem(), Log().back());
  EXPECT_TRUE(server_->RetryTimer().isActive());
  EXPECT_EQ(server_->RetryTimer().interval(), 25000);
  EXPECT_TRUE(server_->RetryTimer().isSingleShot());
  // With PortEdit naming the blocked port, the retry fails again; the timer runs on, but the log
  // gains no second copy of the same problem.
  settings_.PortEdit = std::to_string(port);
  const size_t logged = Log().size();
  server_->RetryTimerEvent();
  EXPECT_EQ(Log().size(), logged) << "the same problem is said once, not at every retry";
  EXPECT_TRUE(server_->RetryTimer().isActive());

  ::close(fd);
  // Once the blocker is closed, the next retry binds, logs the start, clears the problem and stops
  // the timer.
  server_->RetryTimerEvent();
  EXPECT_EQ(server_->StatusText(), kServerActive);
  EXPECT_EQ(Log().back(), "POP3-server started on port " + std::to_string(port));
  EXPECT_EQ(server_->ListenProblem(), "");
  EXPECT_FALSE(server_->RetryTimer().isActive());

  server_->ShutdownServer();
  EXPECT_EQ(server_->StatusText(), kServerClosed);
  EXPECT_FALSE(server_->IsListening());
}

TEST_F(Server, PortsOutsideTheUserRangeAreNotUsed) {
  // None of 0, -1, 4097 or 70000 lies from 1 to 4096, the range the problem text below names.
  for (int port : {0, -1, 4097, 70000}) {
    server_->StartServer(port);
    EXPECT_EQ(server_->StatusText(), kServerClosed) << port;
    EXPECT_EQ(Log().back(), ListenProblemText(port, ListenFailure::OutOfRange, "")) << port;
  }
  // Text that is no number falls back to port 110.
  EXPECT_EQ(ServerPortOf("abc"), 110);
  EXPECT_EQ(ServerPortOf("2110"), 2110);
}

// What a user reads when nothing listens: the reason, then what to do.
TEST(ListenProblem, NamesTheReasonAndTheRemedy) {
  const struct {
    int port;
    ListenFailure failure;
    const char* reason;
    const char* remedy;
  } rows[] = {
      {110, ListenFailure::NoPermission, "port 110 is below 1024, which on Linux only root may open",
       "`korvant config set PortEdit 1110`"},
      {1110, ListenFailure::InUse, "port 1110 is in use by another program", "`korvant config set PortEdit 2110`"},
      {2000, ListenFailure::NoPermission, "does not let this user open port 2000 (denied)", "PortEdit 1110"},
      {5000, ListenFailure::OutOfRange, "5000 is no port from 1 to 4096", "from 1024 to 4096"},
  };
  // Every row passes the same system detail "denied". Only the row for port 2000, a permission
  // failure at or above 1024, expects to see it quoted.
  for (const auto& row : rows) {
    const std::string text = ListenProblemText(row.port, row.failure, "denied");
    EXPECT_TRUE(text.starts_with("Unable to startup the server: ")) << text;
    EXPECT_NE(text.find(row.reason), std::string::npos) << text;
    EXPECT_GT(text.find(row.remedy), text.find("Remedy:")) << text;
  }
}

TEST_F(Server, OneAuthenticatedSessionAtATimeWhileOthersMayWaitAtTheLogIn) {
  WriteMessage("MAIL", 1, CleanMessage("hello"));
  const int port = StartOnFreePort();
  WithClient([&] {
    // A connection that never logs in does not take the maildrop, so the later owner still gets
    // in.
    TestClient waiting;  // connected first, never logs in: blocks nobody
    ASSERT_TRUE(waiting.Connect(port));
    EXPECT_EQ(waiting.ReadLine(), kGreeting);
    TestClient owner;
    ASSERT_TRUE(owner.Connect(port));
    EXPECT_EQ(owner.ReadLine(), kGreeting);
    EXPECT_EQ(owner.Command("USER bob"), "+OK Username bob sounds cool");
    EXPECT_EQ(owner.Command("PASS Secret"), "+OK Login success");

    TestClient late;  // arrives while the mail is being read
    ASSERT_TRUE(late.Connect(port));
    // Once a session has logged in, a new connection is refused at once with the IN-USE code. The
    // connection that was already waiting is refused only at its PASS.
    EXPECT_EQ(late.ReadLine(), "-ERR [IN-USE] Another session is reading this mail; try again later");
    EXPECT_TRUE(late.ClosedWithoutReply());
    EXPECT_EQ(waiting.Command("USER bob"), "+OK Username bob sounds cool");
    EXPECT_EQ(waiting.Command("PASS Secret"), "-ERR [IN-USE] Another session is reading this mail; try again later");
    EXPECT_TRUE(waiting.ClosedWithoutReply());

    EXPECT_EQ(owner.Command("STAT"), "+OK 1 " + std::to_string(testing::ServedText(CleanMessage("hello")).size()));
    EXPECT_TRUE(owner.SendLine(""));  // an empty line gets no reply
    EXPECT_EQ(owner.Command("NOOP"), "+OK");
    EXPECT_EQ(owner.Command("QUIT"), "+OK See you later, alligator");
    EXPECT_TRUE(owner.ClosedWithoutReply());  // closed at once, no further line needed
  });
  EXPECT_TRUE(Logged("Two connections are not allowed at the same time."));
  // The session's end frees the maildrop; the next client logs in.
  WithClient([&] {
    // The session ends on its own thread after QUIT, so the client polls for up to 1 s (100 × 10
    // ms) until the maildrop is free.
    for (int attempt = 0; attempt < 100 && !server_->IsMaildropFree(); ++attempt)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    TestClient third;
    ASSERT_TRUE(third.Connect(port));
    EXPECT_EQ(third.ReadLine(), kGreeting);
    EXPECT_EQ(third.Command("USER bob"), "+OK Username bob sounds cool");
    EXPECT_EQ(third.Command("PASS Secret"), "+OK Login success");
  });
}

TEST_F(Server, OutsideAddressesAreRefusedWhenExternalConnectionsAreOff) {
  SetAllowExternal(false);
  const int port = StartOnFreePort();
  WithClient([&] {
    TestClient outsider;
    ASSERT_TRUE(outsider.Connect(port, "127.0.0.2"));
    EXPECT_TRUE(outsider.ClosedWithoutReply());
    TestClient local;
    ASSERT_TRUE(local.Connect(port, "127.0.0.1"));
    EXPECT_EQ(local.ReadLine(), kGreeting);
  });
  EXPECT_TRUE(Logged("\"127.0.0.2\" is not allowed to use this server."));
  SetAllowExternal(true);
  WithClient([&] {
    for (int attempt = 0; attempt < 100 && !server_->IsMaildropFree(); ++attempt)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    TestClient outsider;
    ASSERT_TRUE(outsider.Connect(port, "127.0.0.2"));
    EXPECT_EQ(outsider.ReadLine(), kGreeting);
  });
}

TEST_F(Server, ShutdownEndsOpenSessionsEvenDuringAPenaltyWait) {
  const int port = StartOnFreePort();
  TestClient client;
  WithClient([&] {
    ASSERT_TRUE(client.Connect(port));
    EXPECT_EQ(client.ReadLine(), kGreeting);
    EXPECT_TRUE(client.SendLine("USER bob"));
    EXPECT_EQ(client.ReadLine(), "+OK Username bob sounds cool");
    EXPECT_TRUE(client.SendLine("PASS wrong"));  // the session now waits 200 ms
  });
  // The session is inside its wrong-password wait when the shutdown comes. Right afterwards no
  // connection thread may remain and the maildrop must be free, without waiting out the penalty.
  server_->ShutdownServer();
  EXPECT_EQ(server_->StatusText(), kServerClosed);
  EXPECT_EQ(server_->ConnectionThreadCount(), 0u);
  EXPECT_TRUE(server_->IsMaildropFree());
  // Within 2 s the client must get no further line, not even the answer to its PASS.
  WithClient([&] { EXPECT_FALSE(client.ReadLine(2000).has_value()); });
}

TEST_F(Server, RestartingOnAnotherPortEndsSessionsOfTheOldListener) {
  const int port = StartOnFreePort();
  TestClient client;
  WithClient([&] {
    ASSERT_TRUE(client.Connect(port));
    EXPECT_EQ(client.ReadLine(), kGreeting);
  });
  int other = testing::FreeServerPort();
  // Starting on another port while a session is open must close that session; the new port greets
  // normally.
  server_->StartServer(other);
  EXPECT_EQ(server_->StatusText(), kServerActive);
  WithClient([&] {
    EXPECT_TRUE(client.ClosedWithoutReply());
    TestClient fresh;
    ASSERT_TRUE(fresh.Connect(other));
    EXPECT_EQ(fresh.ReadLine(), kGreeting);
  });
}

TEST_F(Server, AClientReconnectingAfterHangingUpWaitsForItsOldSession) {
  const int port = StartOnFreePort();  // its own settings read is not counted
  // The first session stays busy in PASS (its second settings read) until released.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The first read happens at the start. The second is the one in PASS, which blocks here until
  // released, keeping the first session busy after its client has gone.
  onSettingsRead_ = [released](int count) {
    if (count == 2) released.wait();
  };
  WithClient([&] {
    TestClient first;
    ASSERT_TRUE(first.Connect(port));
    EXPECT_EQ(first.ReadLine(), kGreeting);
    EXPECT_EQ(first.Command("USER bob"), "+OK Username bob sounds cool");
    EXPECT_TRUE(first.SendLine("PASS Secret"));
    while (settingsReads_ < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    first.Close();
    TestClient again;
    ASSERT_TRUE(again.Connect(port));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let it find the old session busy
    release.set_value();
    EXPECT_EQ(again.ReadLine(), kGreeting);
  });
  EXPECT_FALSE(Logged("Two connections are not allowed at the same time."));
}

TEST_F(Server, FinishedConnectionThreadsAreReaped) {
  const int port = StartOnFreePort();
  WithClient([&] {
    // Twenty clients connect and drop at once. Their threads are reaped only while this thread
    // handles events, hence the loop below with its 10 s deadline.
    for (int i = 0; i < 20; ++i) {
      TestClient client;
      ASSERT_TRUE(client.Connect(port));
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server_->ConnectionThreadCount() > 0 && std::chrono::steady_clock::now() < deadline) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(server_->ConnectionThreadCount(), 0u);
}

// A client that asks for a large message and then reads nothing would hold the only
// session for ever; after the idle limit without progress the session ends.
TEST_F(Server, AClientThatStopsReadingLosesTheSessionAfterTheIdleLimit) {
  // A 1000 ms idle limit keeps the stall short.
  MakeServer(std::chrono::milliseconds(1000));
  StringList large{"Subject: large", ""};
  // 300000 lines of 70 bytes plus CR LF make about 21.6 MB, far more than the socket buffers can
  // hold while nobody reads.
  for (int i = 0; i < 300000; ++i) large.push_back(std::string(70, 'x'));  // beyond any socket buffers
  large.push_back(".");
  WriteMessage("MAIL", 1, large);
  const int port = StartOnFreePort();
  TestClient stalled;
  WithClient([&] {
    ASSERT_TRUE(stalled.Connect(port));
    EXPECT_EQ(stalled.ReadLine(), kGreeting);
    EXPECT_EQ(stalled.Command("USER bob"), "+OK Username bob sounds cool");
    EXPECT_EQ(stalled.Command("PASS Secret"), "+OK Login success");
    EXPECT_TRUE(stalled.SendLine("RETR 1\r\nDELE 1\r\nQUIT"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!server_->IsMaildropFree() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(server_->IsMaildropFree());
    TestClient next;
    ASSERT_TRUE(next.Connect(port));
    EXPECT_EQ(next.ReadLine(), kGreeting);
  });
  EXPECT_TRUE(Logged("Unable to send a reply to \"127.0.0.1\"; the session ended, its remaining commands not carried out."));
  EXPECT_TRUE(std::filesystem::exists(Folder() + "MAIL/" + testing::MessageName(1)));
}

TEST_F(Server, ASilentClientLosesTheSessionAfterTheIdleLimit) {
  // ClosedWithoutReply waits up to 10 s, so the 600 ms limit has ample time to end the session,
  // and the log line names the limit.
  MakeServer(std::chrono::milliseconds(600));
  const int port = StartOnFreePort();
  WithClient([&] {
    TestClient silent;
    ASSERT_TRUE(silent.Connect(port));
    EXPECT_EQ(silent.ReadLine(), kGreeting);
    EXPECT_TRUE(silent.ClosedWithoutReply(10000));
  });
  EXPECT_TRUE(Logged("POP3 session of \"127.0.0.1\" ended after 600 ms without a command."));
}

// A client that reads lines through TLS on the descriptor of a plain test client.
class TlsClient {
 public:
  explicit TlsClient(int fd, QSslConfiguration configuration = QSslConfiguration::defaultConfiguration()) {
    socket_.setSslConfiguration(configuration);
    // QSslSocket takes over the descriptor it is given, so a dup leaves the plain client's own
    // descriptor for that client to close.
    socket_.setSocketDescriptor(::dup(fd));
    socket_.setPeerVerifyMode(QSslSocket::VerifyNone);  // the server's own certificate is tested elsewhere
  }
  bool Negotiate() {
    socket_.startClientEncryption();
    return socket_.waitForEncrypted(10000);
  }
  std::optional<std::string> Command(const std::string& line) {
    socket_.write((line + "\r\n").c_str());
    socket_.waitForBytesWritten(10000);
    return ReadLine();
  }
  std::optional<std::string> ReadLine() {
    while (!socket_.canReadLine()) {
      if (!socket_.waitForReadyRead(10000)) return std::nullopt;
    }
    std::string line = socket_.readLine().toStdString();
    // The last two bytes are the CR LF that ends each server line.
    return line.substr(0, line.size() - 2);
  }

 private:
  QSslSocket socket_;
};

TEST_F(Server, StlsProtectsTheSessionAndNothingSentBeforeItCounts) {
  ASSERT_TRUE(EnsureServerCertificate(CertificateFiles::In(Folder()), "test").created);
  StringList large{"Subject: large", ""};
  for (int i = 0; i < 30000; ++i) large.push_back((i % 5 == 0 ? "." : "") + std::string(70, 'a' + i % 26));
  large.push_back(".");
  WriteMessage("MAIL", 1, large);
  const int port = StartOnFreePort();
  WithClient([&] {
    TestClient plain;
    ASSERT_TRUE(plain.Connect(port));
    EXPECT_EQ(plain.ReadLine(), kGreeting);
    // A command slipped in behind STLS must not run inside the protected session.
    ASSERT_TRUE(plain.Send("STLS\r\nCAPA\r\n"));
    EXPECT_EQ(plain.ReadLine(), "+OK Begin TLS negotiation");
    TlsClient tls(plain.Fd());
    ASSERT_TRUE(tls.Negotiate());
    EXPECT_EQ(tls.Command("USER bob"), "+OK Username bob sounds cool");
    EXPECT_EQ(tls.Command("STLS"), "-ERR This session already runs inside TLS");
    EXPECT_EQ(tls.Command("PASS Secret"), "+OK Login success");
    // The octet count comes from the stuffed text the server serves, not from the raw lines.
    const std::string octets = std::to_string(testing::ServedText(large).size());
    EXPECT_EQ(tls.Command("RETR 1"), "+OK " + octets + " octets");
    size_t lines = 0;
    for (std::optional<std::string> line; (line = tls.ReadLine()) && *line != ".";) ++lines;
    // The file's closing "." is no content line and the reading stops at the reply's own ".", so
    // one line fewer than the list is counted.
    EXPECT_EQ(lines, large.size() - 1);
    EXPECT_EQ(tls.Command("QUIT"), "+OK See you later, alligator");
  });
  // A failed handshake writes a line starting "TLS negotiation with", so no such line shows that
  // the CAPA queued behind STLS did not spoil the handshake.
  for (const std::string& line : Log()) EXPECT_EQ(line.find("TLS negotiation"), std::string::npos) << line;
}

TEST_F(Server, AFailedNegotiationEndsOnlyThatConnection) {
  ASSERT_TRUE(EnsureServerCertificate(CertificateFiles::In(Folder()), "test").created);
  const int port = StartOnFreePort();
  WithClient([&] {
    TestClient garbled;
    ASSERT_TRUE(garbled.Connect(port));
    EXPECT_EQ(garbled.ReadLine(), kGreeting);
    EXPECT_EQ(garbled.Command("STLS"), "+OK Begin TLS negotiation");
    EXPECT_TRUE(garbled.Send("this is no TLS hello\r\n"));
    // A handshake from garbage either closes the connection or leaves it silent for 2 s; either
    // way the next client is still greeted.
    EXPECT_TRUE(garbled.ClosedWithoutReply() || !garbled.ReadLine(2000).has_value());
    TestClient next;
    ASSERT_TRUE(next.Connect(port));
    EXPECT_EQ(next.ReadLine(), kGreeting);
  });
  const auto log = Log();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
    return line.starts_with("TLS negotiation with \"127.0.0.1\" failed: ");
  }));
}

TEST_F(Server, AConnectionBeyondTheLimitOfItsClientClosesItsOldestIdleOne) {
  const int port = StartOnFreePort();
  WithClient([&] {
    std::vector<std::unique_ptr<TestClient>> waiting;
    for (size_t i = 0; i < WaitingRoom::kPerClient; ++i) {
      waiting.push_back(std::make_unique<TestClient>());
      ASSERT_TRUE(waiting.back()->Connect(port, "127.0.0.2"));
      EXPECT_EQ(waiting.back()->ReadLine(), kGreeting);
    }
    TestClient oneMore;
    ASSERT_TRUE(oneMore.Connect(port, "127.0.0.2"));
    EXPECT_EQ(oneMore.ReadLine(), kGreeting);
    // The newest connection is greeted and the oldest is told why and closed. The second-oldest
    // gets nothing within 200 ms, so only one connection made room.
    EXPECT_EQ(waiting.front()->ReadLine(),
              "-ERR [SYS/TEMP] Closed to make room for a newer connection: too many were waiting to log in");
    EXPECT_TRUE(waiting.front()->ClosedWithoutReply());
    EXPECT_TRUE(waiting[1]->Silent(200));
    TestClient owner;  // arriving last from any address, still gets in, and logs in
    ASSERT_TRUE(owner.Connect(port));
    EXPECT_EQ(owner.ReadLine(), kGreeting);
    EXPECT_EQ(owner.Command("USER bob"), "+OK Username bob sounds cool");
    EXPECT_EQ(owner.Command("PASS Secret"), "+OK Login success");
  });
  EXPECT_TRUE(Logged("Too many connections wait to log in: a waiting one from \"127.0.0.2\" was closed to make room "
                     "for one from \"127.0.0.2\"."));
}

// Penalties ten times shorter than the program's (20 ms up to 1.5 s), so that 6 s stand
// for a minute and the bound of 20 checked passwords a minute holds for 6 s.
constexpr PenaltyTimes kTenfoldShorter{std::chrono::milliseconds(20), std::chrono::milliseconds(1500),
                                       std::chrono::minutes(15)};
// 60 s divided by ten: the scaled penalties make 6 s count as a minute.
constexpr std::chrono::milliseconds kScaledMinute{6000};
constexpr std::chrono::milliseconds kLogLag{100};

// Guessers from six loopback addresses at once (one address for the penalty), each
// connecting, sending a wrong password and either hanging up soon after or waiting for
// its answer, again and again. Before the gate, hanging up after 0.15 s let four
// connections check hundreds of passwords a minute.
TEST_F(Server, NoAddressGetsMoreThanTwentyPasswordsCheckedAMinuteWhateverItsClientsDo) {
  penaltyTimes_ = kTenfoldShorter;
  logSummaryWindow_ = std::chrono::milliseconds(0);  // a line for every check, to count them
  MakeServer(kIdleLimit);
  const int port = StartOnFreePort();
  const struct {
    const char* name;
    int answerWaitMs;
  } behaviours[] = {
      {"hang up 0.15 s after the password", 150},
      {"wait for every answer", 5000},
  };
  for (const auto& behaviour : behaviours) {
    const size_t logBefore = Log().size();
    std::atomic<int> sent{0};
    WithClient([&] {
      const auto end = std::chrono::steady_clock::now() + kScaledMinute;
      std::vector<std::thread> guessers;
      for (int g = 0; g < 6; ++g) {
        // Guesser g connects from 127.0.0.(2 + g), so addresses .2 to .7 guess in parallel.
        guessers.emplace_back([&, g] {
          const std::string source = "127.0.0." + std::to_string(2 + g);
          for (int guess = 0; std::chrono::steady_clock::now() < end; ++guess) {
            TestClient client;
            if (!client.Connect(port, source.c_str()) || client.ReadLine(2000) != kGreeting) continue;
            if (client.Command("USER bob", 2000) != "+OK Username bob sounds cool") continue;
            client.SendLine("PASS guess-" + std::to_string(g) + "-" + std::to_string(guess));
            ++sent;
            // The wait is 150 ms in the hang-up behaviour and up to 5 s in the waiting one; a
            // timed-out read just starts the next attempt.
            client.ReadLine(behaviour.answerWaitMs);
          }
        });
      }
      for (auto& guesser : guessers) guesser.join();
    });
    const auto checks = FailedChecks(logBefore);
    size_t most = 0;
    // For each check, the checks within 5900 ms after it are counted. The largest such count must
    // stay at 20 or fewer.
    for (size_t i = 0; i < checks.size(); ++i) {
      size_t inMinute = 0;
      // A check's log line may come a little after the check: a window 0.1 s short of the
      // minute keeps that from counting one batch too many.
      for (size_t j = i; j < checks.size() && checks[j] - checks[i] <= kScaledMinute - kLogLag; ++j) ++inMinute;
      most = std::max(most, inMinute);
    }
    EXPECT_LE(most, 20u) << behaviour.name << ": " << sent << " passwords sent, " << checks.size() << " checked";
    // The limit must not stop checking altogether: at least 3 passwords are checked, and never
    // more than were sent.
    EXPECT_GE(checks.size(), 3u) << behaviour.name << ": passwords are still checked";
    EXPECT_LE(static_cast<int>(checks.size()), sent.load()) << behaviour.name;
  }
}

// Idle connections fill the waiting room while guessers keep their address's penalty at
// its cap: the owner still gets in, within about one penalty.
TEST_F(Server, TheOwnerLogsInWithinThePenaltyCapWhateverOthersHold) {
  penaltyTimes_ = kTenfoldShorter;
  MakeServer(kIdleLimit);
  const int port = StartOnFreePort();
  std::vector<std::string> fromOwnersAddress(32, "127.0.0.1");
  std::vector<std::string> fromOtherAddresses;
  for (int i = 0; i < 32; ++i) fromOtherAddresses.push_back("127.0.0." + std::to_string(2 + i / 4));
  const struct {
    const char* name;
    const std::vector<std::string>& silent;
  } crowds[] = {
      {"32 silent connections from 127.0.0.1", fromOwnersAddress},
      {"32 silent connections from eight other loopback addresses", fromOtherAddresses},
  };
  for (const auto& crowd : crowds) {
    WithClient([&] {
      std::atomic<bool> stop{false};
      std::vector<std::thread> guessers;
      // The custom deleter of this shared_ptr runs on every exit from the lambda, including an
      // ASSERT's early return. It stops and joins the guessers before the stop flag and the thread
      // vector are destroyed, since destroying a joinable std::thread terminates the program.
      const std::shared_ptr<void> joinGuessers(nullptr, [&](void*) {  // also when an assertion ends the test early
        stop = true;
        for (auto& guesser : guessers) guesser.join();
      });
      for (int g = 0; g < 3; ++g) {
        guessers.emplace_back([&] {
          while (!stop) {
            TestClient client;
            if (!client.Connect(port, "127.0.0.20") || client.ReadLine(2000) != kGreeting ||
                client.Command("USER bob", 2000) != "+OK Username bob sounds cool") {
              std::this_thread::sleep_for(std::chrono::milliseconds(50));
              continue;
            }
            while (!stop && client.Command("PASS wrong", 5000) == "-ERR Login failed") {
            }
          }
        });
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the penalty is at its cap by now
      std::vector<std::unique_ptr<TestClient>> silent;
      for (const std::string& source : crowd.silent) {
        silent.push_back(std::make_unique<TestClient>());
        ASSERT_TRUE(silent.back()->Connect(port, source.c_str()));
        EXPECT_EQ(silent.back()->ReadLine(), kGreeting) << crowd.name;
      }
      TestClient owner;
      ASSERT_TRUE(owner.Connect(port));
      EXPECT_EQ(owner.ReadLine(), kGreeting) << crowd.name;
      EXPECT_EQ(owner.Command("USER bob"), "+OK Username bob sounds cool");
      const auto asked = std::chrono::steady_clock::now();
      EXPECT_EQ(owner.Command("PASS Secret", 30000), "+OK Login success") << crowd.name;
      const auto took = std::chrono::steady_clock::now() - asked;
      // One penalty at most; the wide margin is for a machine busy with other tests (seen: 10 s
      // there), still far below the minute the waiting connections used to hold the owner out.
      EXPECT_LT(took, 15 * kTenfoldShorter.longest) << crowd.name;
      // To let the owner in, the oldest silent connection must have been closed with the
      // waiting-room message.
      EXPECT_EQ(silent.front()->ReadLine(),
                "-ERR [SYS/TEMP] Closed to make room for a newer connection: too many were waiting to log in");
      stop = true;
      EXPECT_EQ(owner.Command("QUIT"), "+OK See you later, alligator");
      silent.clear();
      // The next crowd needs the maildrop free, so the client polls for up to 2 s (200 × 10 ms)
      // after QUIT.
      for (int attempt = 0; attempt < 200 && !server_->IsMaildropFree(); ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
  }
}

// Tests can only connect over loopback, so 127.0.0.2 stands for a computer on the network.
TEST_F(Server, NetworkClientsMustStartTlsBeforeSendingTheirPassword) {
  isNetwork_ = [](const std::string& address) { return address == "127.0.0.2"; };
  settings_.RequireTlsFromNetwork = true;
  MakeServer(kIdleLimit);
  ASSERT_TRUE(EnsureServerCertificate(CertificateFiles::In(Folder()), "test").created);
  const int port = StartOnFreePort();
  WithClient([&] {
    TestClient network;
    ASSERT_TRUE(network.Connect(port, "127.0.0.2"));
    EXPECT_EQ(network.ReadLine(), kGreeting);
    EXPECT_EQ(network.Command("CAPA"), "+OK Capability list follows");
    // STLS stays in the capability list, so a network client learns the way in before it is
    // refused.
    EXPECT_EQ(network.ReadMultiLine(), "TOP\r\nUIDL\r\nRESP-CODES\r\nPIPELINING\r\nSTLS\r\n");
    EXPECT_EQ(network.Command("USER bob"), "-ERR [AUTH] Log-ins through the network need TLS: send STLS first");
    EXPECT_EQ(network.Command("PASS Secret"), "-ERR [AUTH] Log-ins through the network need TLS: send STLS first");
    EXPECT_EQ(network.Command("STLS"), "+OK Begin TLS negotiation");
    TlsClient tls(network.Fd());
    ASSERT_TRUE(tls.Negotiate());
    EXPECT_EQ(tls.Command("USER bob"), "+OK Username bob sounds cool");
    EXPECT_EQ(tls.Command("PASS Secret"), "+OK Login success");
    EXPECT_EQ(tls.Command("QUIT"), "+OK See you later, alligator");
  });
  WithClient([&] {
    for (int attempt = 0; attempt < 200 && !server_->IsMaildropFree(); ++attempt)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    TestClient local;  // this computer: plain text stays allowed
    ASSERT_TRUE(local.Connect(port, "127.0.0.1"));
    EXPECT_EQ(local.ReadLine(), kGreeting);
    EXPECT_EQ(local.Command("USER bob"), "+OK Username bob sounds cool");
    EXPECT_EQ(local.Command("PASS Secret"), "+OK Login success");
  });
  EXPECT_TRUE(FailedChecks(0).empty());
  // With the requirement on, the start logs no advice to turn it on.
  EXPECT_FALSE(Logged(kTlsAdviceLogLine));
}

TEST_F(Server, WithoutTheTlsRequirementTheStartAdvisesItOnce) {
  settings_.RequireTlsFromNetwork = false;  // a data folder from before the setting
  // Two starts must log the advice only once, not on every start.
  StartOnFreePort();
  StartOnFreePort();
  const auto log = Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), std::string(kTlsAdviceLogLine)), 1);
}

// Only forward-secret AEAD suites in TLS 1.2; CBC with SHA-1 is refused. TLS 1.3 as it is.
TEST_F(Server, TlsOffersOnlyAeadSuites) {
  ASSERT_TRUE(EnsureServerCertificate(CertificateFiles::In(Folder()), "test").created);
  const int port = StartOnFreePort();
  const struct {
    QSsl::SslProtocol protocol;
    const char* cipher;  // empty: the client's defaults
    bool agreed;
  } rows[] = {
      {QSsl::TlsV1_2, "ECDHE-ECDSA-AES128-SHA", false},
      {QSsl::TlsV1_2, "ECDHE-ECDSA-AES256-SHA", false},
      {QSsl::TlsV1_2, "ECDHE-ECDSA-AES128-SHA256", false},
      {QSsl::TlsV1_2, "ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {QSsl::TlsV1_2, "ECDHE-ECDSA-CHACHA20-POLY1305", true},
      {QSsl::TlsV1_2, "", true},
      {QSsl::TlsV1_3, "", true},
  };
  for (const auto& row : rows) {
    WithClient([&] {
      TestClient plain;
      ASSERT_TRUE(plain.Connect(port));
      EXPECT_EQ(plain.ReadLine(), kGreeting);
      EXPECT_EQ(plain.Command("STLS"), "+OK Begin TLS negotiation");
      QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
      configuration.setProtocol(row.protocol);
      // An empty cipher leaves the client's default list, which must still agree with the server.
      if (*row.cipher) {
        const QSslCipher cipher(QString::fromLatin1(row.cipher));
        // A cipher the client library cannot name would fail on the client's side, so this makes
        // sure a refusal comes from the server.
        ASSERT_FALSE(cipher.isNull()) << row.cipher << ": the client must be able to offer it";
        configuration.setCiphers({cipher});
      }
      TlsClient tls(plain.Fd(), configuration);
      EXPECT_EQ(tls.Negotiate(), row.agreed) << row.cipher << " " << row.protocol;
    });
  }
}

}  // namespace
}  // namespace korvant
