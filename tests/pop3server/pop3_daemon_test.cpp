// The korvant daemon with a prepared data folder, read by real mail clients (Python's
// poplib, fetchmail) and by a raw client that misbehaves.
#include <gtest/gtest.h>

#include <QProcess>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "base/files.h"
#include "daemon_fixture.h"
#include "maildrop_fixture.h"
#include "pop3_client.h"
#include "shell.h"
#include "store/settings_file.h"

namespace korvant {
namespace {

namespace fs = std::filesystem;
using testing::CleanMessage;
using testing::Digest;
using testing::MessageText;
using testing::SpamMessage;
using testing::TestClient;
using testing::kPassword;
using testing::kUser;

int CountEntries(const fs::path& folder) {
  int n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

class Pop3Daemon : public testing::DaemonFolderFixture {
 protected:
  // A client that has passed USER and PASS with the given user-name modifier.
  void Login(TestClient& client, const std::string& modifier = "") {
    ASSERT_TRUE(client.Connect(port_));
    ASSERT_EQ(client.ReadLine(), "+OK KORVANT v2.35 ready");
    ASSERT_EQ(client.Command(std::string("USER ") + kUser + modifier).value_or("").substr(0, 13), "+OK Username ");
    ASSERT_EQ(client.Command(std::string("PASS ") + kPassword), "+OK Login success");
  }

  std::string Stat(const std::string& modifier = "") {
    TestClient client;
    Login(client, modifier);
    return client.Command("STAT").value_or("<none>");
  }

  int RunProcess(const QString& program, const QStringList& arguments, const QStringList& environment = {}) {
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    if (!environment.isEmpty()) {
      QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
      for (const auto& pair : environment) env.insert(pair.section('=', 0, 0), pair.section('=', 1));
      process.setProcessEnvironment(env);
    }
    process.start(program, arguments);
    if (!process.waitForFinished(120000)) return -1;
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  }

  // Messages that try the byte-exact path: dot lines, 8-bit bytes, long lines, encryption.
  std::vector<StringList> MixedMessages() {
    return {
        {"From: a@example.test", "Subject: dots", "", ".leading dot", ".", "..double", "end", "."},
        {"Subject: secret", "", "hidden body", ".x", "."},
        {"Subject: caf\xe9", "", "na\xefve \x80\x9f\xff", "\t tabbed", "."},
        {"Subject: long", "", std::string(998, 'L'), "."},  // the longest line RFC 5322 allows
        {"Subject: big", "", std::string(200, 'x'), "."},
    };
  }

  // Writes the messages (every second one encrypted) and their expected texts for poplib.
  void WriteMaildrop(const std::vector<StringList>& messages) {
    fs::create_directories(dir_ / "expected");
    for (size_t i = 0; i < messages.size(); ++i) {
      const int n = static_cast<int>(i) + 1;
      WriteMessage("MAIL", n, messages[i], /*encrypted=*/i % 2 == 1);
      std::ofstream(dir_ / "expected" / (std::to_string(n) + ".eml"), std::ios::binary) << MessageText(messages[i]);
      std::ofstream(dir_ / "expected" / (std::to_string(n) + ".uid"), std::ios::binary) << Digest(n);
    }
  }
};

TEST_F(Pop3Daemon, PoplibReadsChecksAndDeletesEveryMessage) {
  auto messages = MixedMessages();
  StringList big{"Subject: large", ""};
  for (int i = 0; i < 5000; ++i) big.push_back((i % 7 == 0 ? "." : "") + std::string(60, static_cast<char>('a' + i % 26)));
  big.push_back(".");
  messages.push_back(big);
  WriteMaildrop(messages);
  StartDaemon();
  const QString script = QString(KORVANT_POP3_SCRIPTS) + "/poplib_session.py";
  ASSERT_EQ(RunProcess(KORVANT_PYTHON, {script, QString::number(port_), kUser, kPassword,
                                       QString::fromStdString((dir_ / "expected").string())}),
            0);
  EXPECT_EQ(CountEntries(dir_ / "MAIL"), 0);
}

// RFC 1939's sizes: the octets a client keeps of each message, which curl hands over as
// they came (its LIST, and the bytes of its RETR, dot-stuffing undone).
TEST_F(Pop3Daemon, CurlReceivesExactlyTheOctetsListed) {
  const auto messages = MixedMessages();
  WriteMaildrop(messages);
  StartDaemon();
  const std::string url = "pop3://" + std::string(kUser) + ":" + kPassword + "@127.0.0.1:" + std::to_string(port_) + "/";
  const testing::ShellOutput list = testing::RunShell("curl -sS " + testing::ShellQuoted(url));
  ASSERT_EQ(list.status, 0);
  StringList expectedList;
  for (size_t i = 0; i < messages.size(); ++i)
    expectedList.push_back(std::to_string(i + 1) + " " + std::to_string(testing::ServedText(messages[i]).size()));
  EXPECT_EQ(SplitLines(list.out), expectedList);
  for (size_t i = 0; i < messages.size(); ++i) {
    const testing::ShellOutput retrieved = testing::RunShell("curl -sS " + testing::ShellQuoted(url + std::to_string(i + 1)));
    ASSERT_EQ(retrieved.status, 0) << i + 1;
    EXPECT_EQ(retrieved.out, testing::ServedText(messages[i])) << "message " << i + 1;
  }
}

TEST_F(Pop3Daemon, FetchmailDownloadsEveryMessageByteForByteAndDeletesIt) {
  const auto messages = MixedMessages();
  WriteMaildrop(messages);
  StartDaemon();
  const fs::path home = dir_ / "fetchmail";
  fs::create_directories(home / "out");
  const fs::path rc = home / "fetchmailrc";
  std::ofstream(rc) << "set no syslog\n"
                    << "poll 127.0.0.1 service " << port_ << " protocol POP3 user \"" << kUser << "\" there password \""
                    << kPassword << "\" is \"root\" here no sslcertck fetchall\n"
                    << "  mda \"cat > $(mktemp " << (home / "out").string() << "/msg.XXXXXX)\"\n";
  fs::permissions(rc, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(RunProcess("fetchmail",
                       {"-f", QString::fromStdString(rc.string()), "--idfile",
                        QString::fromStdString((home / "ids").string()), "--pidfile",
                        QString::fromStdString((home / "fetchmail.pid").string()), "--nodetach"},
                       {"HOME=" + QString::fromStdString(home.string())}),
            0);

  // fetchmail puts its Received lines in front and hands the text on with LF line ends,
  // dot-unstuffed and without the final "." line.
  std::multiset<std::string> received, expected;
  for (const auto& file : fs::directory_iterator(home / "out")) {
    StringList lines = SplitLines(*ReadFileBytes(file.path().string()));
    size_t first = 0;
    if (!lines.empty() && lines[0].starts_with("Received:")) {
      first = 1;
      while (first < lines.size() && (lines[first].starts_with(" ") || lines[first].starts_with("\t"))) ++first;
    }
    received.insert(JoinLines(StringList(lines.begin() + static_cast<long>(first), lines.end())));
  }
  for (StringList lines : messages) {
    lines.pop_back();
    expected.insert(JoinLines(lines));
  }
  EXPECT_EQ(received, expected);
  EXPECT_EQ(CountEntries(dir_ / "MAIL"), 0);
}

TEST_F(Pop3Daemon, OneSessionAtATimeAndProtocolCornersOverTheWire) {
  WriteMessage("MAIL", 1, CleanMessage("hello"));
  StartDaemon();
  TestClient first;
  ASSERT_TRUE(first.Connect(port_));
  ASSERT_EQ(first.ReadLine(), "+OK KORVANT v2.35 ready");
  TestClient leaving;  // QUIT before the log-in: answered, and the connection ends
  ASSERT_TRUE(leaving.Connect(port_));
  ASSERT_EQ(leaving.ReadLine(), "+OK KORVANT v2.35 ready");
  EXPECT_EQ(leaving.Command("QUIT"), "+OK See you later, alligator");
  EXPECT_TRUE(leaving.ClosedWithoutReply());

  EXPECT_EQ(first.Command("CAPA"), "+OK Capability list follows");
  EXPECT_EQ(first.ReadMultiLine(), "USER\r\nTOP\r\nUIDL\r\nRESP-CODES\r\nPIPELINING\r\nSTLS\r\n");
  for (const char* line : {"NOOP", "STAT"}) EXPECT_EQ(first.Command(line), "-ERR Please login first") << line;
  EXPECT_EQ(first.Command("XTND XLST"), "-ERR Invalid command");
  EXPECT_EQ(first.Command("APOP alice 0123456789abcdef"), "-ERR Command not implemented");
  EXPECT_EQ(first.Command("user alice"), "+OK Username alice sounds cool");
  EXPECT_EQ(first.Command(std::string("pass ") + kPassword), "+OK Login success");
  TestClient second;  // the mail is being read now
  ASSERT_TRUE(second.Connect(port_));
  EXPECT_EQ(second.ReadLine(), "-ERR [IN-USE] Another session is reading this mail; try again later");
  EXPECT_TRUE(second.ClosedWithoutReply());
  EXPECT_TRUE(Logged("Two connections are not allowed at the same time."));
  EXPECT_EQ(first.Command("NOOP"), "+OK");
  EXPECT_EQ(first.Command("CAPA"), "+OK Capability list follows");
  EXPECT_EQ(first.ReadMultiLine(), "USER\r\nTOP\r\nUIDL\r\nRESP-CODES\r\nPIPELINING\r\n");
  EXPECT_EQ(first.Command("USER alice"), "-ERR Invalid state for this command");
  EXPECT_EQ(first.Command("QUIT"), "+OK See you later, alligator");
  EXPECT_TRUE(first.ClosedWithoutReply());

  TestClient third;  // the ended session freed the maildrop
  Login(third);
}

TEST_F(Pop3Daemon, UserNameModifiersChooseTheView) {
  WriteMessage("MAIL", 1, CleanMessage("clean"));
  WriteMessage("MAIL", 2, SpamMessage("possibly"), /*encrypted=*/true);
  WriteMessage("MAIL", 3, {"X-KORVANT-Status: THIS MESSAGE AUTOGENERATED BY KORVANT", "", "statistics", "."});
  WriteMessage("SPAM", 4, SpamMessage("stored one"));
  WriteMessage("SPAM/older", 5, SpamMessage("stored two"), /*encrypted=*/true);
  StartDaemon();
  auto count = [](const std::string& stat) { return stat.substr(0, stat.rfind(' ')); };
  EXPECT_EQ(count(Stat("")), "+OK 3");
  EXPECT_EQ(count(Stat("+ALL")), "+OK 5");
  EXPECT_EQ(count(Stat("+spam")), "+OK 4");
  EXPECT_EQ(count(Stat("+GSM")), "+OK 1");
  EXPECT_EQ(count(Stat("+XYZ")), "+OK 3");

  TestClient client;
  Login(client, "+SPAM");
  EXPECT_EQ(client.Command("UIDL 4"), "+OK 4 " + Digest(5));
  EXPECT_EQ(client.Command("DELE 3"), "+OK message 3 deleted");
  EXPECT_EQ(client.Command("QUIT"), "+OK See you later, alligator");
  client.Close();
  EXPECT_FALSE(fs::exists(dir_ / "SPAM" / testing::MessageName(4)));
  EXPECT_EQ(count(Stat("+ALL")), "+OK 4");
}

TEST_F(Pop3Daemon, BadInputNeitherStopsTheServerNorLeaksNorDeletesUnmarkedFiles) {
  WriteMessage("MAIL", 1, CleanMessage("first"));
  StringList large{"Subject: large", ""};
  for (int i = 0; i < 40000; ++i) large.push_back(std::string(70, 'z'));
  large.push_back(".");
  WriteMessage("MAIL", 2, large);
  StartDaemon();
  const auto pid = daemon_.processId();
  auto threads = [pid] { return CountEntries("/proc/" + std::to_string(pid) + "/task"); };
  auto fds = [pid] { return CountEntries("/proc/" + std::to_string(pid) + "/fd"); };
  const std::string stat = Stat();  // the first session may start what the process keeps
  const std::string totalOctets = stat.substr(stat.rfind(' ') + 1);
  // The ended session's thread and socket go shortly after its client; count without them.
  auto settled = [](const std::function<int()>& count) {
    int least = count();
    for (int i = 0; i < 20; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(50))) least = std::min(least, count());
    return least;
  };
  const int baseThreads = settled(threads), baseFds = settled(fds);

  {
    TestClient client;
    Login(client);
    EXPECT_TRUE(client.Send(std::string(100 * 1024, 'A') + "\r\n"));
    EXPECT_EQ(client.ReadLine(), "-ERR Command line too long");
    std::mt19937 random(7);
    std::string garbage;
    for (int i = 0; i < 64 * 1024; ++i) garbage += static_cast<char>(random() % 256);
    garbage += "\n";
    EXPECT_TRUE(client.Send(garbage));
    EXPECT_TRUE(client.SendLine("STAT"));
    // Garbage lines get answers (or none for empty ones); the STAT after them still does.
    std::optional<std::string> line;
    while ((line = client.ReadLine()) && !line->starts_with("+OK 2 ")) {
    }
    ASSERT_TRUE(line.has_value()) << "no answer to STAT after garbage";
    for (const char* number : {"-1", "abc", "99999999999", "0"}) {
      EXPECT_EQ(client.Command(std::string("RETR ") + number), "-ERR no such message, invalid message number") << number;
      EXPECT_EQ(client.Command(std::string("DELE ") + number), "-ERR no such message, invalid message number") << number;
      EXPECT_TRUE(client.Command(std::string("LIST ") + number).value_or("").starts_with("+OK 2 messages")) << number;
      EXPECT_TRUE(client.ReadMultiLine().has_value());
    }
    EXPECT_EQ(client.Command("LIST 99999999999999999999"), "+OK 2 messages (" + totalOctets + " octets)");
    EXPECT_TRUE(client.ReadMultiLine().has_value());
  }
  {
    TestClient silent;  // sends nothing across a whole read turn, then speaks
    Login(silent);
    std::this_thread::sleep_for(std::chrono::milliseconds(5500));
    EXPECT_TRUE(silent.Command("STAT").value_or("").starts_with("+OK 2 "));
  }
  {
    TestClient leaving;  // disconnects in the middle of a long RETR
    Login(leaving);
    EXPECT_TRUE(leaving.SendLine("RETR 2"));
    EXPECT_TRUE(leaving.ReadLine().value_or("").starts_with("+OK "));
  }
  for (int i = 0; i < 200; ++i) {
    TestClient quick;
    ASSERT_TRUE(quick.Connect(port_)) << "cycle " << i;
    if (i % 2) quick.ReadLine(2000);
  }
  EXPECT_TRUE(Stat().starts_with("+OK 2 "));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while ((threads() > baseThreads || fds() > baseFds) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_LE(threads(), baseThreads);
  EXPECT_LE(fds(), baseFds);
  EXPECT_TRUE(fs::exists(dir_ / "MAIL" / testing::MessageName(1)));
  EXPECT_TRUE(fs::exists(dir_ / "MAIL" / testing::MessageName(2)));
}

// Two client addresses through loopback aliases: a stranger at 127.0.0.2, the owner at
// 127.0.0.1.
class Pop3DaemonDoor : public Pop3Daemon {
 protected:
  void SetUp() override {
    Pop3Daemon::SetUp();
    ChangeSettings([](Settings& s) { s.AllowExternalConnection = true; });
  }
};

TEST_F(Pop3DaemonDoor, AStrangerWhoNeverLogsInBlocksNobodyAndIsClosedWhateverItSends) {
  WriteMessage("MAIL", 1, CleanMessage("for the owner"));
  StartDaemon({"KORVANT_POP3_LOGIN_MS=3000"});
  TestClient noop, capa;
  ASSERT_TRUE(noop.Connect(port_, "127.0.0.2"));
  ASSERT_TRUE(capa.Connect(port_, "127.0.0.2"));
  EXPECT_EQ(noop.ReadLine(), "+OK KORVANT v2.35 ready");
  EXPECT_EQ(capa.ReadLine(), "+OK KORVANT v2.35 ready");

  TestClient owner;  // meanwhile the owner reads the mail
  Login(owner);
  EXPECT_TRUE(owner.Command("STAT").value_or("").starts_with("+OK 1 "));
  EXPECT_EQ(owner.Command("QUIT"), "+OK See you later, alligator");

  // NOOP is refused before the log-in: the fifth refusal ends the connection.
  int answered = 0;
  while (noop.SendLine("NOOP") && noop.ReadLine(2000) == "-ERR Please login first") ++answered;
  EXPECT_EQ(answered, 5);
  EXPECT_TRUE(noop.ClosedWithoutReply());
  EXPECT_TRUE(Logged("Connection from \"127.0.0.2\" closed after 5 refused commands before logging in."));

  // CAPA is a fine command, but the log-in must come within the limit however often it is sent.
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::string> line;
  while (capa.SendLine("CAPA") && (line = capa.ReadLine(2000)) == "+OK Capability list follows")
    ASSERT_TRUE(capa.ReadMultiLine().has_value());
  EXPECT_EQ(line, "-ERR No log-in in time; goodbye");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  EXPECT_TRUE(capa.ClosedWithoutReply());
  EXPECT_TRUE(Logged("Connection from \"127.0.0.2\" closed: no log-in within 3 s of the greeting."));
}

TEST_F(Pop3DaemonDoor, FailedLogInsAreLoggedAndWaitLongerForEachFailureOfTheSameClient) {
  StartDaemon();
  auto failAs = [this](const char* source, const std::string& user) {
    TestClient guesser;
    EXPECT_TRUE(guesser.Connect(port_, source));
    EXPECT_EQ(guesser.ReadLine(), "+OK KORVANT v2.35 ready");
    EXPECT_EQ(guesser.Command("USER " + user), "+OK Username " + user + " sounds cool");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(guesser.Command("PASS not-" + std::string(kPassword), 30000), "-ERR Login failed");
    return std::chrono::steady_clock::now() - start;
  };
  // Reconnecting does not start the count again: 0.2, 0.4, 0.8, 1.6 s.
  std::chrono::steady_clock::duration waited{};
  for (int failure = 1; failure <= 4; ++failure) waited = failAs("127.0.0.2", "alice");
  EXPECT_GE(waited, std::chrono::milliseconds(1500));  // the wait counts whole milliseconds
  EXPECT_TRUE(Logged("Failed log-in from \"127.0.0.2\" as \"alice\" (failure 1 from this client); answered after "
                     "0.2 s."));
  // Every loopback address of one Unix user is one client for the count (any program here
  // may use any of them); the log shows no escape.
  failAs("127.0.0.1", "root\x1b[2J");
  TestClient owner;  // the right password still gets in at once, and forgets the count
  Login(owner);
  owner.Close();
  // The failures after the first of the minute are counted, and told with the last of them
  // once the minute ends, or at the latest when the daemon stops.
  StopDaemon();
  const StringList log = SplitLines(*ReadFileBytes((dir_ / "DEBUG.TXT").string()));
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
    return line.find("] Failed log-ins: 4 more in the last ") != std::string::npos &&
           line.ends_with("; the last: Failed log-in from \"127.0.0.1\" as \"root?[2J\" (failure 5 from this client); "
                          "answered after 3.2 s.");
  }));
  for (const std::string& line : log)
    EXPECT_EQ(line.find("not-" + std::string(kPassword)), std::string::npos) << line;
}

// A client that never sends QUIT locks the next one out for no longer than the idle limit.
TEST_F(Pop3Daemon, AnIdleSessionEndsWithoutDeletingAndFreesTheServer) {
  WriteMessage("MAIL", 1, CleanMessage("kept"));
  StartDaemon({"KORVANT_POP3_IDLE_MS=1500"});
  TestClient idle;
  Login(idle);
  EXPECT_EQ(idle.Command("DELE 1"), "+OK message 1 deleted");
  TestClient early;
  ASSERT_TRUE(early.Connect(port_));
  EXPECT_EQ(early.ReadLine(), "-ERR [IN-USE] Another session is reading this mail; try again later");
  EXPECT_TRUE(idle.ClosedWithoutReply(10000)) << "the idle session was not ended";
  EXPECT_TRUE(LoggedWithin("POP3 session of \"127.0.0.1\" ended after 1500 ms without a command; messages marked for "
                           "deletion were kept.",
                           std::chrono::seconds(5)));
  EXPECT_TRUE(fs::exists(dir_ / "MAIL" / testing::MessageName(1)));
  TestClient next;  // no longer locked out
  Login(next);
  EXPECT_TRUE(next.Command("STAT").value_or("").starts_with("+OK 1 "));
}

// Sends RETR, DELE and QUIT in one packet, reads the start of the reply and resets the
// connection: the message must survive, and the log must say why the session ended.
TEST_F(Pop3Daemon, AClientThatResetsDuringAReplyDeletesNothing) {
  StringList large{"Subject: large", ""};
  for (int i = 0; i < 250000; ++i) large.push_back(std::string(70, static_cast<char>('a' + i % 26)));
  large.push_back(".");
  WriteMessage("MAIL", 1, large);
  StartDaemon();
  TestClient hostile;
  Login(hostile);
  ASSERT_TRUE(hostile.Send("RETR 1\r\nDELE 1\r\nQUIT\r\n"));
  char start[4096];
  size_t got = 0;
  while (got < sizeof start) {
    const ssize_t n = ::recv(hostile.Fd(), start + got, sizeof start - got, 0);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  const linger reset{1, 0};
  ::setsockopt(hostile.Fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  hostile.Close();
  // Whether the reset meets the reply still being written or the commands after it
  // depends on the socket buffers; either way the session ends and says so.
  const std::string unsent = "Unable to send a reply to \"127.0.0.1\"; the session ended, its remaining commands not "
                             "carried out.";
  const std::string wasReset = "Connection from \"127.0.0.1\" was reset; the session ended, its remaining commands "
                               "not carried out.";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!Logged(unsent) && !Logged(wasReset) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(Logged(unsent) || Logged(wasReset));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(fs::exists(dir_ / "MAIL" / testing::MessageName(1)));
  EXPECT_TRUE(Stat().starts_with("+OK 1 "));
}

}  // namespace
}  // namespace korvant
