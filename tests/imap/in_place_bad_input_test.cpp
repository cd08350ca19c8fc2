// An in-place account against servers that misbehave: a 100 MB literal, a line without end,
// a connection that stalls mid-literal, a malformed response, unsolicited responses, an
// unknown capability, a million messages, UIDs that go backwards. Each ends with a clear
// log line, bounded memory, nothing moved that should not be, and the account tried again.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include "fake_imap_server.h"
#include "fetch_test_support.h"
#include "imap/imap_ledger.h"
#include "imap/in_place_filter.h"

namespace korvant {
namespace {

using testing::FakeImapServer;

class InPlaceBadInput : public ::testing::Test {
 protected:
  void TearDown() override { Stop(); }

  // Starts the thread with INBOX marked as handled up to `handled` (nothing: a first start).
  void Start(int port, std::optional<uint32_t> handled = 0) {
    if (handled) {
      ImapLedger ledger(dir_.Folder() + "IMAP.DB");
      ledger.SetMark(Account(port), "INBOX", {7, *handled});
    }
    thread_ = std::make_unique<TImapInPlaceFilter>();
    TImapInPlaceFilter& t = *thread_;
    t.Username = "alice";
    t.Password = "wonderland";
    t.Host = "127.0.0.1";
    t.Port = port;
    t.AccountName = Account(port);
    t.LedgerPath = dir_.Folder() + "IMAP.DB";
    t.IntervalSeconds = 2;
    t.FirstRetrySeconds = 1;
    t.ReadTimeoutMs = 1500;
    t.MessageKeep = size_t{1} << 20;
    t.Debug = [this](const std::string& line) { logs_.push_back(line); };
    t.Filter = [this](const std::string& text, TImapInPlaceFilter::VerdictCallback done) {
      judgedBytes_.push_back(text.size());
      InPlaceVerdict verdict;
      verdict.judged = true;
      verdict.level = SpamLevel::MostLikely;
      verdict.spamIndex = "20.00";
      done(verdict);
    };
    t.CurrentSettings = [] {
      InPlaceSettings settings;
      settings.actions = {FilterAction::Deliver, FilterAction::Deliver, FilterAction::Store, FilterAction::Store};
      return settings;
    };
    t.start();
  }

  void Stop() {
    if (!thread_) return;
    thread_->Stop();
    testing::WaitUntil([&] { return thread_->isFinished(); }, std::chrono::seconds(30));
    thread_->wait();
    thread_.reset();
  }

  static std::string Account(int port) { return "alice@127.0.0.1:" + std::to_string(port); }

  size_t LogCount(const std::string& part) const {
    size_t count = 0;
    for (const std::string& line : logs_) count += line.find(part) != std::string::npos;
    return count;
  }
  bool WaitForLog(const std::string& part, size_t times = 1) {
    return testing::WaitUntil([&] { return LogCount(part) >= times; }, std::chrono::seconds(30));
  }
  std::string AllLogs() const {
    std::string all;
    for (const std::string& line : logs_) all += line + "\n";
    return all;
  }
  bool Moved(const FakeImapServer& server) const {
    for (const std::string& command : server.Commands()) {
      if (command.find("UID MOVE") != std::string::npos) return true;
    }
    return false;
  }

  testing::TempDir dir_{"kvbadimap"};
  std::unique_ptr<TImapInPlaceFilter> thread_;
  std::vector<std::string> logs_;
  std::vector<size_t> judgedBytes_;
};

long PeakRssKb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The server ignores the partial fetch and sends 100 MB: the message is judged by its first
// MiB and moved; the rest is read past without being kept.
TEST_F(InPlaceBadInput, AHundredMegabyteLiteralIsJudgedByItsBeginning) {
  FakeImapServer::Script script;
  script.sendTexts = [](FakeImapServer&, int fd) {
    const size_t size = size_t{100} << 20;
    FakeImapServer::Send(fd, "* 1 FETCH (UID 1 FLAGS () RFC822.SIZE " + std::to_string(size) + " BODY[]<0> {" +
                                 std::to_string(size) + "}\r\nSubject: big\r\n\r\n");
    FakeImapServer::SendRepeated(fd, 'x', size - 16);  // after "Subject: big" CR LF CR LF
    FakeImapServer::Send(fd, ")\r\n");
  };
  FakeImapServer server(script);
  const long before = PeakRssKb();
  Start(server.Port());
  ASSERT_TRUE(WaitForLog("INBOX UID 1: level 2, index 20.00 (judged by its first 1 MiB): store, moved to Junk"))
      << AllLogs();
  ASSERT_EQ(judgedBytes_.size(), 1u);
  EXPECT_LT(judgedBytes_[0], size_t{2} << 20);
  EXPECT_LT(PeakRssKb() - before, 60 * 1024) << "kB more at the peak";
}

TEST_F(InPlaceBadInput, BrokenResponsesEndTheSessionWithALineAndTheAccountIsTriedAgain) {
  struct Row {
    const char* name;
    std::function<void(FakeImapServer&, int)> texts;
    const char* line;
  } rows[] = {
      {"a line without end",
       [](FakeImapServer&, int fd) { FakeImapServer::SendRepeated(fd, 'y', size_t{4} << 20); },
       "EImapLineTooLong"},
      {"a stall mid-literal",
       [](FakeImapServer&, int fd) {
         FakeImapServer::Send(fd, "* 1 FETCH (UID 1 BODY[]<0> {1000}\r\nonly the start");
         std::this_thread::sleep_for(std::chrono::seconds(3));
       },
       "EImapReadTimeout: No reply within 1500 ms."},
      {"a malformed response",
       [](FakeImapServer&, int fd) { FakeImapServer::Send(fd, "* 1 FETCH (UID 1 BODY[]<0> {abc}\r\n"); },
       "EImapProtocolError: Unreadable response (a literal without its length)"},
      {"a reply to a command never sent",
       [](FakeImapServer&, int fd) { FakeImapServer::Send(fd, "Z999 OK what?\r\n"); },
       "EImapProtocolError: A reply to a command never sent: Z999"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    logs_.clear();
    FakeImapServer::Script script;
    script.sendTexts = row.texts;
    FakeImapServer server(script);
    Start(server.Port());
    ASSERT_TRUE(WaitForLog(row.line)) << AllLogs();
    EXPECT_TRUE(WaitForLog("connecting again in", 2)) << AllLogs();
    EXPECT_GE(server.Connections(), 2);
    EXPECT_FALSE(Moved(server));
    Stop();
  }
}

// Unsolicited news between the answers, an unknown capability and an alert change nothing.
TEST_F(InPlaceBadInput, UnsolicitedResponsesAreTakenInStride) {
  FakeImapServer::Script script;
  script.sendTexts = [](FakeImapServer&, int fd) {
    FakeImapServer::Send(fd,
                         "* 3 EXISTS\r\n* 2 FETCH (FLAGS (\\Seen))\r\n* OK [ALERT] Maintenance tonight\r\n"
                         "* 1 FETCH (UID 1 FLAGS () RFC822.SIZE 31 BODY[]<0> {31}\r\nSubject: x\r\nX-Test-Level: 2\r\n\r\n)\r\n"
                         "* 1 RECENT\r\n* XYZZY whatever (this is) \"new\"\r\n");
  };
  FakeImapServer server(script);
  Start(server.Port());
  ASSERT_TRUE(WaitForLog("INBOX UID 1: level 2, index 20.00: store, moved to Junk")) << AllLogs();
  EXPECT_TRUE(WaitForLog("the server says: Maintenance tonight")) << AllLogs();
  EXPECT_EQ(LogCount("connecting again"), 0u) << AllLogs();
}

// A million messages at the first start are left alone without a listing of them; UIDs that
// go backwards start the count again instead of waiting for a UID that may never come.
TEST_F(InPlaceBadInput, AMillionMessagesAndUidsThatGoBackwards) {
  {
    FakeImapServer::Script script;
    script.exists = 1000000;
    script.uidNext = 1000001;
    FakeImapServer server(script);
    Start(server.Port(), std::nullopt);
    ASSERT_TRUE(WaitForLog("first start: the 1000000 messages in INBOX are left alone")) << AllLogs();
    Stop();
    for (const std::string& command : server.Commands()) EXPECT_EQ(command.find(" 1:*"), std::string::npos) << command;
  }
  FakeImapServer::Script script;
  script.uidNext = 2;
  FakeImapServer server(script);
  Start(server.Port(), 500);
  ASSERT_TRUE(WaitForLog("the UIDs of INBOX went backwards (next UID 2, 500 seen before)")) << AllLogs();
  EXPECT_FALSE(Moved(server));
}

}  // namespace
}  // namespace korvant
