// The daemon fetching an old POP3 mailbox into an IMAP mailbox, both users of one real
// Dovecot: clean mail lands in the target's INBOX and spam in its Junk folder, as the filter
// wrote them, unread, dated by their own arrival; nothing stays on the source or in MAIL/.
// Then the target goes away in the middle (the fetch goes on, mail waits in the outbox, in
// order) and the daemon is killed three times just as the target confirms an APPEND: no
// message is lost and none appears twice.
#include <gtest/gtest.h>

#include <QDateTime>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/text.h"
#include "daemon_test_support.h"
#include "imap/arrival_date.h"
#include "imap/imap_client.h"
#include "network_test_support.h"
#include "oauth_test_support.h"
#include "shell.h"
#include "store/outbox.h"

namespace korvant {
namespace {

namespace fs = std::filesystem;
using testing::DovecotServer;
using testing::RunShell;
using testing::ShellQuoted;

constexpr const char* kTargetUser = "bob";
constexpr const char* kTargetPassword = "builder";

// The shared corpus beside the checkout (main checkout or a worktree below it); empty: none.
fs::path CorpusFolder() {
  for (const char* up : {"..", "../.."}) {
    const fs::path candidate = fs::path(KORVANT_SOURCE_DIR) / up / "shared" / "corpus";
    if (fs::is_directory(candidate / "spam")) return candidate;
  }
  return {};
}

struct CorpusMessage {
  std::vector<std::string> lines;
  std::string messageId;
  std::string firstReceived;  // the header's value, or empty
  std::string date;
};

// `count` messages of each kind with a Message-ID of their own, in name order.
std::vector<CorpusMessage> CorpusMessages(size_t count) {
  std::vector<CorpusMessage> chosen;
  std::set<std::string> ids;
  for (const char* kind : {"ham", "spam"}) {
    std::vector<fs::path> paths;
    for (const auto& entry : fs::directory_iterator(CorpusFolder() / kind)) paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end());
    size_t taken = 0;
    for (const fs::path& path : paths) {
      if (taken == count) break;
      StringList lines = SplitLines(ReadFileBytes(path.string()).value_or(""));
      if (!lines.empty() && lines.front().starts_with("From ")) lines.erase(lines.begin());  // mbox separator
      const std::string text = JoinLines(lines);
      const std::string id = Trim(FirstHeaderValue(text, "Message-ID"));
      if (id.empty() || !ids.insert(id).second) continue;
      chosen.push_back({lines, id, FirstHeaderValue(text, "Received"), FirstHeaderValue(text, "Date")});
      ++taken;
    }
  }
  return chosen;
}

// The arrival time by another reader than the program's: Qt's RFC 2822 dates.
std::optional<int64_t> QtDate(std::string value) {
  if (const size_t semicolon = value.rfind(';'); semicolon != std::string::npos) value = value.substr(semicolon + 1);
  if (const size_t comment = value.find('('); comment != std::string::npos) value.erase(comment);  // "(PDT)"
  const QDateTime parsed = QDateTime::fromString(QString::fromStdString(Trim(value)), Qt::RFC2822Date);
  if (!parsed.isValid()) return std::nullopt;
  return parsed.toSecsSinceEpoch();
}

struct TargetMessage {
  std::string folder;
  uint32_t uid = 0;
  ImapMessageInfo info;
  std::string text;
};

// A plain TCP relay to the target: the test can take the target away and bring it back, and
// act at the moment the target confirms an APPEND, before the daemon hears of it.
class Relay {
 public:
  explicit Relay(int targetPort) : targetPort_(targetPort) {
    port_ = testing::FreePort(2000, 4096);
    thread_ = std::thread([this] { Loop(); });
  }
  ~Relay() {
    stopping_ = true;
    thread_.join();
    for (std::thread& pump : pumps_) pump.join();
  }
  int Port() const { return port_; }
  void SetUp(bool up) { up_ = up; }
  // Runs on the relay's thread, with each reply the target sends; true drops the connection
  // instead of passing the reply on.
  void OnReply(std::function<bool(const std::string&)> hook) {
    std::lock_guard lock(mutex_);
    onReply_ = std::move(hook);
  }

 private:
  static int Listening(int port) {
    const int fd = testing::BoundSocket(SOCK_STREAM, port);
    if (fd >= 0 && ::listen(fd, 8) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
  }

  // Each connection pumped on a thread of its own: the delivery and the target's watch.
  void Loop() {
    int listenFd = -1;
    while (!stopping_) {
      if (!up_) {
        if (listenFd >= 0) ::close(listenFd), listenFd = -1;  // connections are refused
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      if (listenFd < 0 && (listenFd = Listening(port_)) < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      pollfd listening{listenFd, POLLIN, 0};
      if (::poll(&listening, 1, 50) <= 0) continue;
      const int client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      pumps_.emplace_back([this, client] {
        const int target = testing::ConnectedLoopbackSocket(targetPort_);
        if (target >= 0) Pump(client, target);
        ::close(client);
        if (target >= 0) ::close(target);
      });
    }
    if (listenFd >= 0) ::close(listenFd);
  }

  void Pump(int client, int target) {
    char buffer[65536];
    while (!stopping_ && up_) {
      pollfd fds[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
      if (::poll(fds, 2, 50) <= 0) continue;
      for (int side = 0; side < 2; ++side) {
        if (!(fds[side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::recv(fds[side].fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        const std::string bytes(buffer, static_cast<size_t>(n));
        if (side == 1) {
          std::lock_guard lock(mutex_);
          if (onReply_ && onReply_(bytes)) return;
        }
        if (::send(fds[1 - side].fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) <= 0) return;
      }
    }
  }

  int targetPort_;
  int port_ = 0;
  std::atomic<bool> up_{true};
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::function<bool(const std::string&)> onReply_;
  std::thread thread_;
  std::vector<std::thread> pumps_;  // the listening thread's
};

class DeliverDaemon : public testing::DaemonFixture {
 protected:
  DeliverDaemon() : DaemonFixture("korvant-deliverd-") {}

  void SetUp() override {
    if (!DovecotServer::Available()) GTEST_SKIP() << "needs dovecot and root";
    if (CorpusFolder().empty()) GTEST_SKIP() << "no shared corpus beside the checkout";
    server_ = std::make_unique<DovecotServer>(ServerOptions());
    ASSERT_TRUE(server_->Running());
    SaveDaemonSettings(LocalDaemonSettings());
  }

  virtual DovecotServer::Options ServerOptions() {
    DovecotServer::Options options;
    options.apop = false;
    options.imap = true;
    options.firstPort = 2000;  // the account tool takes 1..4096
    options.lastPort = 4096;
    options.moreUsers = {std::string(kTargetUser) + ":" + kTargetPassword};
    return options;
  }

  void TearDown() override {
    DaemonFixture::TearDown();
    server_.reset();
  }

  // The account tool with `input` on its standard input.
  testing::ShellOutput RunTool(const std::string& arguments, const std::string& input = {}) {
    return RunShell((input.empty() ? std::string() : "printf %s " + ShellQuoted(input) + " | ") + KORVANT_BINARY + " " +
                    arguments + " --data-dir " + ShellQuoted(dir_.Path().string()) + " 2>&1");
  }

  // The same where it must succeed: its output.
  std::string Tool(const std::string& arguments, const std::string& input = {}) {
    const testing::ShellOutput run = RunTool(arguments, input);
    EXPECT_EQ(run.status, 0) << arguments << "\n" << run.out;
    return run.out;
  }

  // The user's own mail program on the target (python imaplib).
  testing::ShellOutput TargetUser(const std::string& arguments) {
    return RunShell(std::string("KORVANT_IMAP_USER=") + kTargetUser + " KORVANT_IMAP_PASSWORD=" + kTargetPassword +
                    " python3 " + ShellQuoted(std::string(KORVANT_SOURCE_DIR) + "/tests/imap/imap_user.py") + " " +
                    std::to_string(server_->ImapPort()) + " " + arguments);
  }

  std::string TargetName(int port) const { return std::string(kTargetUser) + "@127.0.0.1:" + std::to_string(port); }

  // The target as account 1, the POP3 source delivering to it as account 2.
  void AddAccounts(int targetPort) {
    Tool("account add 127.0.0.1 " + std::to_string(targetPort) + " " + kTargetUser + " " + kTargetPassword +
         " --imap --imap-mode deliver");
    AddSource();
  }

  void AddSource() { Tool("account add 127.0.0.1 " + std::to_string(server_->Port()) + " alice wonderland 30 --deliver-to 1"); }

  void PutOnSource(const std::vector<CorpusMessage>& messages) {
    std::vector<std::vector<std::string>> lines;
    for (const CorpusMessage& message : messages) lines.push_back(message.lines);
    server_->Deliver(lines);
  }

  std::vector<TargetMessage> Target() {
    ImapClient client;
    client.SetAccount(kTargetUser, kTargetPassword, "127.0.0.1", server_->ImapPort());
    client.SetSecurity(AccountSecurity::Plain, false);
    client.Connect(10000);
    std::vector<TargetMessage> all;
    for (const char* folder : {"INBOX", "Junk"}) {
      if (client.Select(folder, true).exists == 0) continue;
      client.FetchMessages("1:*", [&](ImapMessage&& message) {
        all.push_back({folder, message.info.uid, {}, std::move(message.text)});
      });
      client.ListMessages("1:*", [&](const ImapMessageInfo& info) {
        for (TargetMessage& m : all) {
          if (m.folder == folder && m.uid == info.uid) m.info = info;
        }
      });
    }
    client.Logout();
    return all;
  }

  size_t Waiting() const { return Outbox(dir_.Folder() + "OUTBOX/").Pending().size(); }

  bool WaitForLog(const std::string& part, std::chrono::seconds limit) {
    return testing::WaitUntil([&] { return Log().find(part) != std::string::npos; }, limit);
  }

  std::unique_ptr<DovecotServer> server_;
};

std::string StatusOf(const std::string& text) { return FirstHeaderValue(text, "X-KORVANT-Status"); }

bool IsSpamStatus(const std::string& status) {
  return status.find("MOST LIKELY") != std::string::npos || status.find("DEFINETLY") != std::string::npos;
}

bool IsReleased(const TargetMessage& m) { return StatusOf(m.text) == "THIS MESSAGE IS NOT SPAM (RELEASED)"; }

std::string MessageIdOf(const std::string& text) { return Trim(FirstHeaderValue(text, "Message-ID")); }

TEST_F(DeliverDaemon, FiftyMessagesGoToTheTargetsInboxOrJunkByLevelAndNothingStaysBehind) {
  const std::vector<CorpusMessage> messages = CorpusMessages(25);
  ASSERT_EQ(messages.size(), 50u);
  AddAccounts(server_->ImapPort());
  PutOnSource(messages);
  StartDaemon();
  ASSERT_TRUE(testing::WaitUntil([&] { return Target().size() == messages.size(); },
                                 testing::FirstPassWithin() + std::chrono::seconds(120)))
      << Log();
  ASSERT_TRUE(testing::WaitUntil([&] { return Waiting() == 0; }, std::chrono::seconds(20))) << Log();

  std::map<std::string, const CorpusMessage*> byId;
  for (const CorpusMessage& message : messages) byId[message.messageId] = &message;
  size_t dated = 0, spam = 0;
  for (const TargetMessage& m : Target()) {
    const std::string id = Trim(FirstHeaderValue(m.text, "Message-ID"));
    ASSERT_EQ(byId.count(id), 1u) << "unknown or repeated: " << id;
    const CorpusMessage& original = *byId[id];
    byId.erase(id);
    // As the filter wrote it: its lines plus the filter's, the subject rewritten for spam.
    const std::string status = StatusOf(m.text);
    ASSERT_FALSE(status.empty()) << m.text.substr(0, 400);
    EXPECT_EQ(m.folder, IsSpamStatus(status) ? "Junk" : "INBOX") << status;
    EXPECT_FALSE(m.info.HasFlag("\\Seen")) << id;
    EXPECT_EQ(m.info.HasFlag("$Junk"), m.folder == "Junk") << id;
    spam += m.folder == "Junk";
    EXPECT_NE(m.text.find(original.lines.back()), std::string::npos) << id;
    // Its own arrival, by its first Received line where Qt reads it, else its Date.
    // (A Received line Qt cannot read says nothing here: the program would not go on to Date.)
    const std::optional<int64_t> expected =
        original.firstReceived.empty() ? QtDate(original.date) : QtDate(original.firstReceived);
    if (expected && *expected > 315532800) {
      EXPECT_EQ(ParseInternalDate(m.info.internalDate), *expected) << id << " " << m.info.internalDate;
      ++dated;
    }
  }
  EXPECT_TRUE(byId.empty());
  EXPECT_GT(spam, 0u);
  EXPECT_LT(spam, messages.size());
  EXPECT_GE(dated, messages.size() * 3 / 4);
  EXPECT_EQ(server_->MessageCount(), 0);  // the source is empty
  EXPECT_TRUE(StoredMails().empty());     // and nothing waits for a local mail client
  EXPECT_TRUE(ScanTree(dir_.Folder() + "SPAM", "*.ZOK").empty());
}

TEST_F(DeliverDaemon, TheFetchGoesOnWhileTheTargetIsAwayAndKillsDuringAppendsLoseAndRepeatNothing) {
  const std::vector<CorpusMessage> messages = CorpusMessages(15);
  ASSERT_EQ(messages.size(), 30u);
  Relay relay(server_->ImapPort());
  relay.SetUp(false);
  AddAccounts(relay.Port());
  PutOnSource(messages);
  StartDaemon();
  // The source is emptied all the same; the mail waits here, and the log says why.
  ASSERT_TRUE(testing::WaitUntil([&] { return server_->MessageCount() == 0 && Waiting() == messages.size(); },
                                 testing::FirstPassWithin() + std::chrono::seconds(120)))
      << Log();
  ASSERT_TRUE(WaitForLog("cannot be reached", std::chrono::seconds(60))) << Log();
  EXPECT_NE(Log().find("message(s) wait in " + dir_.Folder() + "OUTBOX/; next attempt in"), std::string::npos)
      << Log();
  EXPECT_TRUE(Target().empty());
  // The order they came out of the filters (several run at once, so not quite the source's).
  std::map<std::string, size_t> position;
  for (const OutboxEntry& entry : Outbox(dir_.Folder() + "OUTBOX/").Pending()) position.emplace(entry.messageId, position.size());
  ASSERT_EQ(position.size(), messages.size());

  // Back, and killed three times just as the target confirms an APPEND.
  std::atomic<int> confirmations{0};
  std::atomic<int> kills{0};
  const qint64 firstPid = daemon_.processId();
  std::atomic<qint64> pid{firstPid};
  relay.OnReply([&](const std::string& reply) {
    if (reply.find("[APPENDUID") == std::string::npos) return false;
    const int n = ++confirmations;
    if (kills < 3 && (n == 2 || n == 9 || n == 17)) {
      ::kill(static_cast<pid_t>(pid.load()), SIGKILL);
      ++kills;
      return true;
    }
    return false;
  });
  relay.SetUp(true);
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(testing::WaitUntil([&] { return kills.load() > round; }, std::chrono::seconds(240))) << Log();
    daemon_.waitForFinished(20000);
    StartDaemon();
    pid = daemon_.processId();
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return Waiting() == 0; }, testing::FirstPassWithin() + std::chrono::seconds(120)))
      << Log();

  const std::vector<TargetMessage> target = Target();
  std::multiset<std::string> ids;
  for (const TargetMessage& m : target) ids.insert(Trim(FirstHeaderValue(m.text, "Message-ID")));
  for (const CorpusMessage& message : messages) EXPECT_EQ(ids.count(message.messageId), 1u) << message.messageId;
  EXPECT_EQ(target.size(), messages.size());
  EXPECT_GE(testing::Occurrences(Log(), "already appended to"), 1u) << Log();
  // The target's watch ran all along: none of the appends, interrupted or not, was the user's move.
  EXPECT_EQ(Log().find("put there by the user"), std::string::npos) << Log();
  // In the order they waited, within each folder.
  std::map<std::string, std::vector<std::pair<uint32_t, size_t>>> order;
  for (const TargetMessage& m : target)
    order[m.folder].push_back({m.uid, position[Trim(FirstHeaderValue(m.text, "Message-ID"))]});
  for (auto& [folder, uids] : order) {
    std::sort(uids.begin(), uids.end());
    for (size_t i = 1; i < uids.size(); ++i) EXPECT_LT(uids[i - 1].second, uids[i].second) << folder;
  }
}

const TargetMessage* FirstIn(const std::vector<TargetMessage>& all, const std::string& folder, bool spam) {
  for (const TargetMessage& m : all) {
    if (m.folder == folder && IsSpamStatus(StatusOf(m.text)) == spam) return &m;
  }
  return nullptr;
}

size_t CountIn(const std::vector<TargetMessage>& all, const std::string& folder) {
  return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const TargetMessage& m) { return m.folder == folder; }));
}

// Spam appended to the target's Junk is listed and released to the target's INBOX; what the
// user moves on the target teaches the learning filter as on an account filtered in place,
// while KORVANT's own appends, made while the target's watch runs, never count as the user's.
TEST_F(DeliverDaemon, SpamInTheTargetsJunkIsReleasedToItsInboxAndTheUsersMovesThereAreLearned) {
  Settings settings = LocalDaemonSettings();
  settings.EnableBayesianFilter.checked = true;
  SaveDaemonSettings(settings);
  const std::vector<CorpusMessage> messages = CorpusMessages(6);
  AddAccounts(server_->ImapPort());
  StartDaemon();
  ASSERT_TRUE(WaitForLog("delivery target: watching INBOX and Junk", testing::FirstPassWithin() + std::chrono::seconds(30)))
      << Log();
  ASSERT_TRUE(WaitForLog(TargetName(server_->ImapPort()) + " (IMAP delivery target): watching INBOX (IDLE)", std::chrono::seconds(30)))
      << Log();
  PutOnSource(messages);
  ASSERT_TRUE(testing::WaitUntil([&] { return Target().size() == messages.size() && Waiting() == 0; },
                                 std::chrono::seconds(150)))
      << Log();
  const std::vector<TargetMessage> delivered = Target();
  const size_t junk = CountIn(delivered, "Junk");
  ASSERT_GE(junk, 3u) << Log();
  ASSERT_GE(CountIn(delivered, "INBOX"), 1u) << Log();

  const std::string account = TargetName(server_->ImapPort());
  const std::string list = Tool("spam list");
  EXPECT_EQ(testing::Occurrences(list, "\tJunk of " + account + "\n"), junk) << list;
  EXPECT_NE(list.find("0 stored, " + std::to_string(junk) + " in IMAP Junk folders"), std::string::npos) << list;
  const size_t at = list.find("\nimap-") + 1;
  const std::string first = list.substr(at, list.find('\t', at) - at);
  const std::string released = Tool("spam release " + first);
  EXPECT_NE(released.find("to INBOX of " + account + " and learned it as ham"), std::string::npos) << released;
  const std::vector<TargetMessage> afterRelease = Target();
  EXPECT_EQ(CountIn(afterRelease, "Junk"), junk - 1);
  size_t releasedInInbox = 0;
  for (const TargetMessage& m : afterRelease) {
    if (m.folder != "INBOX" || !IsReleased(m)) continue;
    ++releasedInInbox;
    EXPECT_FALSE(m.info.HasFlag("$Junk")) << m.text.substr(0, 300);
  }
  EXPECT_EQ(releasedInInbox, 1u);
  const testing::ShellOutput again = RunTool("spam release " + first);
  EXPECT_NE(again.status, 0) << again.out;

  // The user's moves: a clean message into Junk, a spam out of it.
  const TargetMessage* clean = FirstIn(afterRelease, "INBOX", false);
  const TargetMessage* spam = FirstIn(afterRelease, "Junk", true);
  ASSERT_TRUE(clean && spam);
  ASSERT_EQ(TargetUser("move-id INBOX Junk " + ShellQuoted(Trim(FirstHeaderValue(clean->text, "Message-ID")))).status, 0);
  ASSERT_TRUE(WaitForLog("put there by the user: learned as spam", std::chrono::seconds(60))) << Log();
  ASSERT_EQ(TargetUser("move-id Junk INBOX " + ShellQuoted(Trim(FirstHeaderValue(spam->text, "Message-ID")))).status, 0);
  ASSERT_TRUE(WaitForLog("the user moved it back out of Junk: learned as ham", std::chrono::seconds(60))) << Log();
  const std::string log = Log();
  EXPECT_EQ(testing::Occurrences(log, "put there by the user"), 1u) << log;
  EXPECT_EQ(testing::Occurrences(log, "moved it back out of"), 1u) << log;
  // The rescued one is no spam of the target's any more; the one the user put there is not KORVANT's.
  EXPECT_EQ(testing::Occurrences(Tool("spam list"), "\tJunk of " + account + "\n"), junk - 2);
}

// One account per mailbox: an IMAP account filtered in place is also the POP3 account's target.
// What the delivery appends is judged once, when it was fetched, and never by the INBOX watch;
// the user's own mail there is judged as before; the phone sees $Junk and $NotJunk.
class OneAccountDaemon : public DeliverDaemon {
 protected:
  std::string Port() const { return std::to_string(server_->ImapPort()); }
  std::string InPlaceName() const { return TargetName(server_->ImapPort()) + " (IMAP in place): "; }
  // The in-place watch's verdicts ("... (IMAP in place): INBOX UID 7: level 2, index ...").
  size_t WatchVerdicts() const {
    size_t verdicts = 0;
    for (const std::string& line : SplitLines(Log())) {
      const size_t at = line.find(InPlaceName() + "INBOX UID ");
      verdicts += at != std::string::npos && line.find(": level ", at) != std::string::npos;
    }
    return verdicts;
  }
  size_t SkippedAppends() const { return testing::Occurrences(Log(), "appended by KORVANT's delivery (fetched mail was judged when"); }

  // The user's mail program saves a message to INBOX.
  void SaveToInbox(const std::vector<std::string>& lines, const std::string& flags) {
    ImapClient client;
    client.SetAccount(kTargetUser, kTargetPassword, "127.0.0.1", server_->ImapPort());
    client.SetSecurity(AccountSecurity::Plain, false);
    client.Connect(10000);
    client.Append("INBOX", flags, FormatInternalDate(std::time(nullptr)), JoinLines(lines) + "\r\n");
    client.Logout();
  }

  // Waits until every message is in the target and the watch went past the INBOX ones.
  std::vector<TargetMessage> Delivered(size_t count, size_t skippedBefore) {
    EXPECT_TRUE(testing::WaitUntil([&] { return Target().size() == count && Waiting() == 0; },
                                   testing::FirstPassWithin() + std::chrono::seconds(150)))
        << Log();
    const std::vector<TargetMessage> all = Target();
    EXPECT_TRUE(testing::WaitUntil([&] { return SkippedAppends() == skippedBefore + CountIn(all, "INBOX"); },
                                   std::chrono::seconds(60)))
        << Log();
    return all;
  }
};

TEST_F(OneAccountDaemon, ASecondAccountOfTheMailboxIsRefusedOnAddAndEditAndNothingIsSaved) {
  Tool("account add 127.0.0.1 " + Port() + " bob builder --imap");
  AddSource();
  const std::string before = Tool("account list");
  const std::string told = "bob@127.0.0.1:" + Port() +
                           " is already account #1 (IMAP, in place); to bring a POP3 account into it: korvant "
                           "account add HOST PORT USER PASSWORD INTERVAL --deliver-to 1";
  for (const std::string& change :
       {"account add 127.0.0.1 " + Port() + " bob builder --imap --imap-mode deliver --no-check",
        "account add 127.0.0.1 " + Port() + " bob other 60 --no-check",
        "account edit 2 127.0.0.1 " + Port() + " bob builder 60 --imap --imap-mode deliver --no-check"}) {
    const testing::ShellOutput refused = RunTool(change);
    EXPECT_EQ(refused.status, 1) << change << "\n" << refused.out;
    EXPECT_NE(refused.out.find(told), std::string::npos) << change << "\n" << refused.out;
  }
  EXPECT_EQ(Tool("account list"), before);
  // The account's own edit keeps its mailbox: no duplicate.
  Tool("account edit 1 127.0.0.1 " + Port() + " bob builder 60 --no-check");
  EXPECT_NE(Tool("account list").find("delivers to bob@127.0.0.1:" + Port() + " (#1)"), std::string::npos);
}

TEST_F(OneAccountDaemon, TheDeliveryIntoAMailboxFilteredInPlaceIsJudgedOnceAndThePhoneSeesTheKeywords) {
  Settings settings = LocalDaemonSettings();
  settings.EnableBayesianFilter.checked = true;
  SaveDaemonSettings(settings);
  const std::vector<CorpusMessage> messages = CorpusMessages(4);
  Tool("account add 127.0.0.1 " + Port() + " bob builder --imap");
  AddSource();
  StartDaemon();
  ASSERT_TRUE(WaitForLog(InPlaceName() + "watching INBOX (IDLE)", testing::FirstPassWithin() + std::chrono::seconds(30)))
      << Log();
  PutOnSource(messages);
  const std::vector<TargetMessage> delivered = Delivered(messages.size(), 0);
  ASSERT_GE(CountIn(delivered, "Junk"), 2u) << Log();
  ASSERT_GE(CountIn(delivered, "INBOX"), 1u) << Log();
  // Not one of them judged again, moved or taken for the user's move.
  EXPECT_EQ(WatchVerdicts(), 0u) << Log();
  EXPECT_EQ(Log().find("put there by the user"), std::string::npos) << Log();
  for (const TargetMessage& m : delivered) {
    EXPECT_EQ(m.folder, IsSpamStatus(StatusOf(m.text)) ? "Junk" : "INBOX") << StatusOf(m.text);
    EXPECT_EQ(m.info.HasFlag("$Junk"), m.folder == "Junk") << MessageIdOf(m.text);
  }

  // The user's own mail is judged by the watch: a spam saved to INBOX (marked $NotJunk by an
  // earlier mistake) is moved to Junk as $Junk only.
  std::vector<const CorpusMessage*> spam;
  for (const CorpusMessage& message : messages) {
    for (const TargetMessage& m : delivered) {
      if (m.folder == "Junk" && MessageIdOf(m.text) == message.messageId) spam.push_back(&message);
    }
  }
  ASSERT_GE(spam.size(), 2u);
  std::vector<std::string> own = spam[0]->lines;
  own.insert(own.begin(), "X-Saved-By: the user");
  SaveToInbox(own, "$NotJunk");
  ASSERT_TRUE(WaitForLog(": store, moved to Junk", std::chrono::seconds(60))) << Log();
  EXPECT_EQ(WatchVerdicts(), 1u) << Log();
  const auto savedCopy = [&](const std::vector<TargetMessage>& all) -> const TargetMessage* {
    for (const TargetMessage& m : all) {
      if (FirstHeaderValue(m.text, "X-Saved-By") == "the user") return &m;
    }
    return nullptr;
  };
  std::vector<TargetMessage> now = Target();
  const TargetMessage* moved = savedCopy(now);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->folder, "Junk");
  EXPECT_TRUE(moved->info.HasFlag("$Junk"));
  EXPECT_FALSE(moved->info.HasFlag("$NotJunk"));

  // A rescue on the phone: the delivered spam taken out of Junk loses $Junk and gets $NotJunk.
  ASSERT_EQ(TargetUser("move-id Junk INBOX " + ShellQuoted(spam[1]->messageId)).status, 0);
  ASSERT_TRUE(WaitForLog("moved it back out of", std::chrono::seconds(60))) << Log();
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        for (const TargetMessage& m : Target()) {
          if (m.folder == "INBOX" && MessageIdOf(m.text) == spam[1]->messageId)
            return m.info.HasFlag("$NotJunk") && !m.info.HasFlag("$Junk");
        }
        return false;
      },
      std::chrono::seconds(30)))
      << Log();

  // Released: the user's message moved back with $NotJunk; a delivered spam given back with its
  // own subject and the RELEASED status line, its Junk copy gone, and not judged again.
  const std::string list = Tool("spam list");
  std::string ownId, deliveredId;
  for (const std::string& line : SplitLines(list)) {
    if (!line.starts_with("imap-")) continue;
    (line.find("[SPAM") != std::string::npos ? deliveredId : ownId) = line.substr(0, line.find('\t'));
  }
  ASSERT_FALSE(ownId.empty()) << list;
  ASSERT_FALSE(deliveredId.empty()) << list;
  Tool("spam release " + ownId);
  const size_t skipped = SkippedAppends();
  Tool("spam release " + deliveredId);
  ASSERT_TRUE(testing::WaitUntil([&] { return SkippedAppends() == skipped + 1; }, std::chrono::seconds(60))) << Log();
  now = Target();
  moved = savedCopy(now);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->folder, "INBOX");
  EXPECT_TRUE(moved->info.HasFlag("$NotJunk"));
  EXPECT_FALSE(moved->info.HasFlag("$Junk"));
  size_t releasedCount = 0;
  for (const TargetMessage& m : now) {
    if (!IsReleased(m)) continue;
    ++releasedCount;
    EXPECT_EQ(m.folder, "INBOX");
    EXPECT_TRUE(m.info.HasFlag("$NotJunk"));
    const auto original = std::find_if(messages.begin(), messages.end(),
                                       [&](const CorpusMessage& c) { return c.messageId == MessageIdOf(m.text); });
    ASSERT_NE(original, messages.end());
    EXPECT_EQ(FirstHeaderValue(m.text, "Subject"), FirstHeaderValue(JoinLines(original->lines), "Subject"));
    for (const TargetMessage& other : now) {
      if (other.folder == "Junk") {
        EXPECT_NE(MessageIdOf(other.text), original->messageId);
      }
    }
  }
  EXPECT_EQ(releasedCount, 1u);
  EXPECT_EQ(WatchVerdicts(), 1u) << Log();
}

// A data folder from before: the mailbox as an account in place and again as a delivery target.
// It keeps working as it was set up, and the watch in place no longer judges the delivery's mail.
TEST_F(OneAccountDaemon, AnOlderFolderWithTwoAccountsOfOneMailboxKeepsWorking) {
  Settings settings = LocalDaemonSettings();
  Account inPlace{"127.0.0.1", Port(), kTargetUser, kTargetPassword, 60};
  inPlace.kind = AccountKind::Imap;
  Account target = inPlace;
  target.imapMode = ImapMode::Deliver;
  settings.Accounts = {inPlace, target};
  SaveDaemonSettings(settings);
  Tool("account add 127.0.0.1 " + std::to_string(server_->Port()) + " alice wonderland 30 --deliver-to 2");
  const std::string list = Tool("account list");
  EXPECT_NE(list.find("delivers to bob@127.0.0.1:" + Port() + " (#1)"), std::string::npos) << list;
  Tool("account edit 2 127.0.0.1 " + Port() + " bob builder 60 --no-check");  // no new duplicate
  const std::vector<CorpusMessage> messages = CorpusMessages(2);
  StartDaemon();
  ASSERT_TRUE(WaitForLog(InPlaceName() + "watching INBOX (IDLE)", testing::FirstPassWithin() + std::chrono::seconds(30)))
      << Log();
  ASSERT_TRUE(WaitForLog(TargetName(server_->ImapPort()) + " (IMAP delivery target): watching INBOX (IDLE)",
                         std::chrono::seconds(30)))
      << Log();
  PutOnSource(messages);
  ASSERT_TRUE(testing::WaitUntil([&] { return Target().size() == messages.size() && Waiting() == 0; },
                                 testing::FirstPassWithin() + std::chrono::seconds(150)))
      << Log();
  for (const TargetMessage& m : Target()) EXPECT_EQ(m.folder, IsSpamStatus(StatusOf(m.text)) ? "Junk" : "INBOX");
  // Both watches share the INBOX's mark, so either may be the one that goes past the appends.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_EQ(WatchVerdicts(), 0u) << Log();
  EXPECT_EQ(server_->MessageCount(), 0);
  // To one account: the deliver-mode one goes, and the source delivers to the one in place.
  Tool("account remove 2");
  const std::string after = Tool("account list");
  EXPECT_NE(after.find("delivers to bob@127.0.0.1:" + Port() + " (#1)"), std::string::npos) << after;
}

// The target signed in with OAuth (the device flow at the local token server, whom Dovecot asks
// whether a token is good), over STARTTLS: the fetched mail is appended all the same, and the
// target's watch logs in by token too.
class DeliverDaemonOAuth : public DeliverDaemon {
 protected:
  void SetUp() override {
    if (!testing::OAuthTokenServer::Available()) GTEST_SKIP() << "needs python3 and openssl";
    ASSERT_TRUE(tokens_.Running());
    DeliverDaemon::SetUp();
    Settings settings = LocalDaemonSettings();
    settings.ExtraCaFiles = testing::TestCertificates::Get().File("ca.pem");
    SaveDaemonSettings(settings);
  }

  DovecotServer::Options ServerOptions() override {
    DovecotServer::Options options = DeliverDaemon::ServerOptions();
    options.tlsCertificate = testing::TestCertificates::Get().File("loopback.pem");
    options.tlsKey = testing::TestCertificates::Get().File("loopback.key");
    options.oauth2Url = tokens_.IntrospectionUrl();
    return options;
  }

  testing::OAuthTokenServer tokens_{kTargetUser};
};

TEST_F(DeliverDaemonOAuth, TheTargetSignsInWithOAuthAndTakesTheMail) {
  const std::string added =
      Tool("account add 127.0.0.1 " + std::to_string(server_->ImapPort()) + " " + kTargetUser +
               " --imap --imap-mode deliver --security starttls --oauth generic --client-id korvant-test"
               " --device-url " + tokens_.Url("/device") + " --token-url " + tokens_.Url("/token") +
               " --client-secret -",
           "not-so-secret\n");
  ASSERT_NE(added.find("Signed in;"), std::string::npos) << added;
  AddSource();
  const std::vector<CorpusMessage> messages = CorpusMessages(3);
  PutOnSource(messages);
  StartDaemon();
  ASSERT_TRUE(testing::WaitUntil([&] { return Target().size() == messages.size() && Waiting() == 0; },
                                 testing::FirstPassWithin() + std::chrono::seconds(120)))
      << Log();
  EXPECT_EQ(server_->MessageCount(), 0);
  ASSERT_TRUE(WaitForLog("delivery target: watching INBOX and Junk", std::chrono::seconds(30))) << Log();
  const std::regex byToken("imap-login: Info: Login: user=<bob>, method=(OAUTHBEARER|XOAUTH2)");
  const std::string serverLog = server_->Log();
  const auto logins = std::distance(std::sregex_iterator(serverLog.begin(), serverLog.end(), byToken), std::sregex_iterator());
  EXPECT_GE(logins, 2) << serverLog;  // the delivery and the watch
  EXPECT_EQ(Log().find("not-so-secret"), std::string::npos);
}

}  // namespace
}  // namespace korvant
