// An in-place account against servers that misbehave: a 100 MB literal, a line without end,
// 100,000 folders of every kind of name, a Junk folder renamed while KORVANT works in it, the
// same [ALERT] at every SELECT, hostile header values in a dry run's log,
// a connection that stalls mid-literal, a malformed response, unsolicited responses, an
// unknown capability, a million messages, UIDs that go backwards, commands refused for one
// message or for all, a folder that is gone, news with IDLE's go-ahead, sessions that drop.
// Each ends with a clear log line, bounded memory, nothing moved that should not be, and the
// account tried again.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <filesystem>

#include "base/digest.h"
#include "base/text.h"
#include "fake_imap_server.h"
#include "fetch_test_support.h"
#include "imap/imap_ledger.h"
#include "imap/in_place_filter.h"
#include "imap/uid_set.h"

namespace korvant {
namespace {

using testing::FakeImapServer;

class InPlaceBadInput : public ::testing::Test {
 protected:
  void TearDown() override { Stop(); }

  // Starts the thread with INBOX marked as handled up to `handled` (nothing: a first start).
  void Start(int port, std::optional<uint32_t> handled = 0,
             const std::function<void(TImapInPlaceFilter&)>& adjust = nullptr) {
    if (handled) {
      ImapLedger ledger(dir_.Folder() + "IMAP.DB");
      ledger.SetMark(Account(port), "INBOX", {7, *handled});
    }
    thread_ = std::make_unique<TImapInPlaceFilter>();
    TImapInPlaceFilter& t = *thread_;
    testing::ScriptedInPlaceAccount(
        t, port, dir_.Folder() + "IMAP.DB", [this](const std::string& line) { logs_.push_back(line); },
        [this](const std::string& text) { judgedBytes_.push_back(text.size()); });
    t.MessageKeep = size_t{1} << 20;
    if (adjust) adjust(t);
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
  bool WaitFor(const std::function<bool()>& done) { return testing::WaitUntil(done, std::chrono::seconds(30)); }
  std::string AllLogs() const {
    std::string all;
    for (const std::string& line : logs_) all += line + "\n";
    return all;
  }
  std::optional<FolderMark> InboxMark(int port) {
    ImapLedger ledger(dir_.Folder() + "IMAP.DB");
    return ledger.Mark(Account(port), "INBOX");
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

// The phone's mail program sees what KORVANT did: $Junk set and $NotJunk taken off before
// the move; a server that keeps no keywords gets the move alone and the log one line.
TEST_F(InPlaceBadInput, SpamIsMovedWithTheJunkKeywordsOrWithOneLineWhereTheServerKeepsNone) {
  struct Row {
    const char* permanentFlags;
    bool keywords;
  } rows[] = {{"(\\Deleted \\Seen \\*)", true}, {"(\\Deleted \\Seen)", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.permanentFlags);
    logs_.clear();
    for (const char* file : {"IMAP.DB", "IMAP.DB-wal", "IMAP.DB-shm"}) std::filesystem::remove(dir_.Folder() + file);
    FakeImapServer::Script script;
    script.exists = 2;
    script.uidNext = 3;
    script.sendListing = [](FakeImapServer&, int fd) {
      FakeImapServer::Send(fd, "* 1 FETCH (UID 1 FLAGS () INTERNALDATE \"01-Jan-2026 00:00:00 +0000\" RFC822.SIZE 30)\r\n"
                               "* 2 FETCH (UID 2 FLAGS () INTERNALDATE \"01-Jan-2026 00:00:00 +0000\" RFC822.SIZE 30)\r\n");
    };
    script.sendTexts = [](FakeImapServer&, int fd) {
      FakeImapServer::Send(fd, "* 1 FETCH (UID 1 FLAGS () RFC822.SIZE 27 BODY[]<0> {27}\r\nSubject: one\r\nX-Test: 2\r\n\r\n)\r\n"
                               "* 2 FETCH (UID 2 FLAGS () RFC822.SIZE 27 BODY[]<0> {27}\r\nSubject: two\r\nX-Test: 2\r\n\r\n)\r\n");
    };
    script.permanentFlags = row.permanentFlags;
    FakeImapServer server(script);
    Start(server.Port());
    ASSERT_TRUE(WaitForLog("INBOX UID 2: level 2, index 20.00: store, moved to Junk")) << AllLogs();
    Stop();
    std::vector<std::string> stores;
    for (const std::string& command : server.Commands()) {
      if (command.find("UID STORE") != std::string::npos) stores.push_back(command.substr(command.find(' ') + 1));
      if (command.find("UID MOVE") != std::string::npos) break;
    }
    const std::vector<std::string> expected =
        row.keywords ? std::vector<std::string>{"UID STORE 1:2 +FLAGS.SILENT ($Junk)", "UID STORE 1:2 -FLAGS.SILENT ($NotJunk)"}
                     : std::vector<std::string>{};
    EXPECT_EQ(stores, expected);
    EXPECT_EQ(LogCount("keeps no keywords"), row.keywords ? 0u : 1u) << AllLogs();
    EXPECT_TRUE(Moved(server));
  }
}

// A message the delivery appended, on a server that did not say its UID (no UIDPLUS): the watch
// knows it by its bytes, judges it not, and its mark moves on.
TEST_F(InPlaceBadInput, AMessageTheDeliveryAppendedWithoutAUidIsKnownByItsBytesAndNotJudged) {
  FakeImapServer::Script script;
  script.capabilities = "IMAP4rev1 IDLE MOVE";
  FakeImapServer server(script);
  {
    ImapLedger ledger(dir_.Folder() + "IMAP.DB");
    ledger.RecordAppend(Account(server.Port()), Md5Hex("Subject: x\r\nX-Test-Level: 2\r\n\r\n"), 31);
  }
  Start(server.Port());
  ASSERT_TRUE(WaitForLog("INBOX UID 1: appended by KORVANT's delivery (fetched mail was judged when it was fetched); left alone")) << AllLogs();
  ASSERT_TRUE(WaitFor([&] { return InboxMark(server.Port())->lastUid == 1; })) << AllLogs();
  Stop();
  EXPECT_TRUE(judgedBytes_.empty());
  EXPECT_FALSE(Moved(server));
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

// The scripted answers of a server with INBOX messages 1..count of these texts.
std::string TextOf(uint32_t uid) { return "Subject: message " + std::to_string(uid) + "\r\nX-Test-Level: 2\r\n\r\n"; }

void SendListing(int fd, const std::vector<uint32_t>& uids) {
  for (const uint32_t uid : uids) {
    FakeImapServer::Send(fd, "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) +
                                 " FLAGS () INTERNALDATE \"01-Jan-2026 00:00:00 +0000\" RFC822.SIZE " +
                                 std::to_string(TextOf(uid).size()) + ")\r\n");
  }
}

// The UIDs of "K0007 UID FETCH 1:2 (...)" or "... UID FETCH 2 (...)".
std::vector<uint32_t> RequestedUids(const std::string& command) {
  const size_t at = command.find("UID FETCH ") + 10;
  const std::string set = command.substr(at, command.find(' ', at) - at);
  return ParseUidSet(set, 100).value_or(std::vector<uint32_t>{});
}

void SendTexts(int fd, const std::vector<uint32_t>& uids) {
  for (const uint32_t uid : uids) {
    const std::string text = TextOf(uid);
    FakeImapServer::Send(fd, "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) + " FLAGS () RFC822.SIZE " +
                                 std::to_string(text.size()) + " BODY[]<0> {" + std::to_string(text.size()) + "}\r\n" +
                                 text + ")\r\n");
  }
}

// A NO for one message's move costs that message and one line; the next one is moved and the
// mark passes both. A server that refuses everything after the log-in, or everything from
// the move on, is an outage: one line per session, nothing moved, the mark where it was, and
// the account tried again.
TEST_F(InPlaceBadInput, ARefusalCostsOneMessageAndAnOutageCostsNothing) {
  struct Row {
    const char* name;
    std::function<std::string(const std::string&)> refuse;
    const char* refusedLine;  // nullptr: an outage
  } rows[] = {
      {"a quota for one message",
       [](const std::string& command) {
         return command.starts_with("UID MOVE 1") ? "NO [OVERQUOTA] Quota exceeded (mailbox for user is full)" : "";
       },
       "INBOX UID 1: level 2, index 20.00: store, left in INBOX: the server refused to move it "
       "(NO [OVERQUOTA] Quota exceeded (mailbox for user is full))"},
      {"a message the server will not give",
       [](const std::string& command) {
         const bool refused = command.starts_with("UID FETCH 1") && command.find("BODY.PEEK") != std::string::npos;
         return refused ? "NO [SERVERBUG] Internal error occurred" : "";
       },
       "INBOX UID 1: the server refused to give it (NO [SERVERBUG] Internal error occurred); left in INBOX"},
      {"NO to everything after the log-in", [](const std::string&) { return std::string("NO [UNAVAILABLE] Try later"); },
       nullptr},
      {"NO from the move on",
       [](const std::string& command) {
         const bool refused = command.starts_with("UID MOVE") || command.starts_with("NOOP") ||
                              command.starts_with("UID STORE") || command.starts_with("IDLE");
         return refused ? "NO [SERVERBUG] Internal error occurred" : "";
       },
       nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    logs_.clear();
    FakeImapServer::Script script;
    script.exists = 2;
    script.uidNext = 3;
    script.sendListing = [](FakeImapServer&, int fd) { SendListing(fd, {1, 2}); };
    script.sendTexts = [](FakeImapServer& server, int fd) { SendTexts(fd, RequestedUids(server.Commands().back())); };
    script.refuse = row.refuse;
    FakeImapServer server(script);
    Start(server.Port());
    if (!row.refusedLine) {
      ASSERT_TRUE(WaitForLog("connecting again in", 3)) << AllLogs();
      Stop();
      EXPECT_EQ(InboxMark(server.Port())->lastUid, 0u);
      EXPECT_EQ(LogCount("moved to"), 0u) << AllLogs();
      for (const std::string& line : logs_) {
        if (line.find("watching INBOX") != std::string::npos) continue;
        EXPECT_NE(line.find("connecting again in"), std::string::npos) << line;
      }
      ImapLedger ledger(dir_.Folder() + "IMAP.DB");
      EXPECT_TRUE(ledger.Moved(Account(server.Port())).empty());
    } else {
      ASSERT_TRUE(WaitForLog("INBOX UID 2: level 2, index 20.00: store, moved to Junk")) << AllLogs();
      // A stop right after the move may come before the mark is written (harmless: message 1
      // is asked for again); on a busy machine the test would otherwise win that race.
      EXPECT_TRUE(WaitFor([&] { return InboxMark(server.Port())->lastUid == 2; })) << AllLogs();
      Stop();
      EXPECT_EQ(LogCount(row.refusedLine), 1u) << AllLogs();
      EXPECT_EQ(LogCount("INBOX UID 1"), 1u) << AllLogs();
      EXPECT_EQ(LogCount("connecting again"), 0u) << AllLogs();
      EXPECT_EQ(InboxMark(server.Port())->lastUid, 2u);
      ImapLedger ledger(dir_.Folder() + "IMAP.DB");
      const std::vector<MoveRecord> moved = ledger.Moved(Account(server.Port()));
      ASSERT_EQ(moved.size(), 1u);
      EXPECT_EQ(moved[0].fromUid, 2u);
      EXPECT_TRUE(ledger.Unfinished(Account(server.Port())).empty());
    }
  }
}

// The ledger's last word on a message is a folder the server no longer has: the message back
// in INBOX is the user's rescue, the folder's rows are closed with one line, and the session
// goes on.
TEST_F(InPlaceBadInput, AMoveIntoAFolderThatIsGoneIsClosedNotRetried) {
  FakeImapServer::Script script;
  script.sendListing = [](FakeImapServer&, int fd) { SendListing(fd, {1}); };
  script.sendTexts = [](FakeImapServer&, int fd) { SendTexts(fd, {1}); };
  script.refuse = [](const std::string& command) {
    return command.starts_with("EXAMINE ") && command.find("OLD") != std::string::npos
               ? "NO [NONEXISTENT] Mailbox doesn't exist: Old"
               : "";
  };
  FakeImapServer server(script);
  {
    ImapLedger ledger(dir_.Folder() + "IMAP.DB");
    std::vector<MoveRecord> rows(1);
    rows[0].account = Account(server.Port());
    rows[0].digest = Md5Hex(TextOf(1));
    rows[0].fromFolder = "INBOX";
    rows[0].toFolder = "Old";
    rows[0].toValidity = 9;
    rows[0].toUid = 5;
    ledger.BeginMoves(rows);
    rows[0].state = MoveState::Moved;
    ledger.FinishMoves(rows);
  }
  Start(server.Port());
  ASSERT_TRUE(WaitForLog("INBOX UID 1: the user moved it back out of Old; not learned")) << AllLogs();
  EXPECT_TRUE(WaitFor([&] { return InboxMark(server.Port())->lastUid == 1; }));
  Stop();
  EXPECT_EQ(LogCount("the folder Old cannot be opened (NO [NONEXISTENT] Mailbox doesn't exist: Old)"), 1u) << AllLogs();
  EXPECT_EQ(LogCount("connecting again"), 0u) << AllLogs();
  EXPECT_FALSE(Moved(server));
  ImapLedger ledger(dir_.Folder() + "IMAP.DB");
  EXPECT_TRUE(ledger.Moved(Account(server.Port())).empty());
}

// "* 2 EXISTS" comes with IDLE's go-ahead: the news is acted on at once, not after the
// five-minute interval.
TEST_F(InPlaceBadInput, NewsWithIdlesGoAheadIsActedOnAtOnce) {
  FakeImapServer::Script script;
  script.exists = 2;
  script.uidNext = 3;
  auto idles = std::make_shared<std::atomic<int>>(0);
  script.beforeGoAhead = [idles] { return ++*idles == 1 ? std::string("* 2 EXISTS\r\n") : std::string(); };
  script.sendListing = [idles](FakeImapServer&, int fd) { SendListing(fd, {*idles > 0 ? 2u : 1u}); };
  script.sendTexts = [](FakeImapServer&, int fd) { SendTexts(fd, {2}); };
  FakeImapServer server(script);
  Start(server.Port(), 1, [](TImapInPlaceFilter& t) { t.IntervalSeconds = 300; });
  ASSERT_TRUE(WaitForLog("INBOX UID 2: level 2, index 20.00: store, moved to Junk")) << AllLogs();
}

// The reconnect wait starts again after a session that handled mail, and keeps growing
// while sessions drop before doing anything.
TEST_F(InPlaceBadInput, TheReconnectWaitShrinksAfterASessionThatWorked) {
  struct Row {
    const char* name;
    bool handsOutMail;
  } rows[] = {{"each session handles a message, then drops", true}, {"each session drops at once", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    logs_.clear();
    FakeImapServer::Script script;
    FakeImapServer* serving = nullptr;
    const auto current = [&serving] { return static_cast<uint32_t>(serving->Connections()); };
    if (row.handsOutMail) {
      script.sendListing = [current](FakeImapServer&, int fd) { SendListing(fd, {current()}); };
      script.sendTexts = [current](FakeImapServer&, int fd) { SendTexts(fd, {current()}); };
    }
    script.duringIdle = [](FakeImapServer&, int) { return false; };
    FakeImapServer server(script);
    serving = &server;
    Start(server.Port(), 0, [](TImapInPlaceFilter& t) { t.IntervalSeconds = 300; });
    if (row.handsOutMail) {
      ASSERT_TRUE(WaitForLog("connecting again in 1 s", 4)) << AllLogs();
      EXPECT_EQ(LogCount("connecting again in 2 s"), 0u) << AllLogs();
      EXPECT_GE(LogCount(": store, moved to Junk"), 3u) << AllLogs();
    } else {
      ASSERT_TRUE(WaitForLog("connecting again in 4 s")) << AllLogs();
      EXPECT_EQ(LogCount("connecting again in 1 s"), 1u) << AllLogs();
    }
    Stop();
  }
}

// The alert a server repeats at every SELECT is logged once, a new one once more; Junk is only
// looked at, so it is EXAMINEd (\Recent and the flags stay as the user's client knows them).
TEST_F(InPlaceBadInput, AnAlertIsLoggedOnceAndJunkIsOnlyExamined) {
  FakeImapServer::Script script;
  script.selectExtra = [](FakeImapServer& server) {
    return std::string("* OK [ALERT] ") + (server.Connections() < 3 ? "Maintenance tonight" : "Quota \x01 almost full") +
           "\r\n";
  };
  // Junk has news since the mark: KORVANT opens it to see what the user put there.
  script.status = [](const std::string&) { return std::string("* STATUS Junk (UIDNEXT 5 UIDVALIDITY 7 MESSAGES 1)\r\n"); };
  script.duringIdle = [](FakeImapServer&, int) { return false; };  // every session drops: SELECT again
  FakeImapServer server(script);
  {
    ImapLedger ledger(dir_.Folder() + "IMAP.DB");
    ledger.SetMark(Account(server.Port()), "Junk", {7, 2});
  }
  Start(server.Port(), 1);
  ASSERT_TRUE(WaitForLog("connecting again in", 4)) << AllLogs();
  Stop();
  EXPECT_EQ(LogCount("the server says: Maintenance tonight"), 1u) << AllLogs();
  EXPECT_EQ(LogCount("the server says: Quota \\x01 almost full"), 1u) << AllLogs();
  size_t examined = 0;
  for (const std::string& command : server.Commands()) {
    EXPECT_EQ(UpperCase(command).find("SELECT \"JUNK\""), std::string::npos) << command;
    examined += UpperCase(command).find("EXAMINE \"JUNK\"") != std::string::npos;
  }
  EXPECT_GE(examined, 1u);
}

// A dry run names each message by sender, subject and Message-ID; values made to break the log
// (control characters, an escape sequence, quotes, a 100,000-byte subject) stay on one bounded line.
TEST_F(InPlaceBadInput, ADryRunNamesTheMessageOnOneBoundedLine) {
  static const std::string text = "From: \"Evil\"\x07 <e@x.test>\x1b[2J\r\nSubject: " + std::string(100000, 'S') +
                                  "\r\nMessage-ID: <a\x01\"b\\c@x.test>\r\nX-Test-Level: 2\r\n\r\nbody\r\n";
  FakeImapServer::Script script;
  script.sendTexts = [](FakeImapServer&, int fd) {
    FakeImapServer::Send(fd, "* 1 FETCH (UID 1 FLAGS () RFC822.SIZE " + std::to_string(text.size()) + " BODY[]<0> {" +
                                 std::to_string(text.size()) + "}\r\n" + text + ")\r\n");
  };
  FakeImapServer server(script);
  Start(server.Port(), 0, [](TImapInPlaceFilter& t) { t.DryRun = true; });
  ASSERT_TRUE(WaitForLog("store, would be moved to Junk (dry run)")) << AllLogs();
  Stop();
  std::string line;
  for (const std::string& logged : logs_) {
    if (logged.find("(dry run)") != std::string::npos) line = logged;
  }
  EXPECT_NE(line.find("; From \"\\\"Evil\\\"\\x07 <e@x.test>\\x1B[2J\", Subject \"SSS"), std::string::npos) << line;
  EXPECT_NE(line.find("...\", Message-ID \"<a\\x01\\\"b\\\\c@x.test>\""), std::string::npos) << line;
  EXPECT_LT(line.size(), 1000u);
  for (const char c : line) EXPECT_GE(static_cast<unsigned char>(c), 0x20u) << line;
  EXPECT_FALSE(Moved(server));
}

// 100,000 folders whose names take every form a LIST may give (quoted with escapes, literals,
// 8-bit bytes, broken modified UTF-7, no delimiter, very long, several marked \Junk): the
// account finds its Junk in bounded memory and says nothing about the rest.
TEST_F(InPlaceBadInput, AHundredThousandFoldersOfEveryKindOfName) {
  FakeImapServer::Script script;
  script.sendList = [](FakeImapServer&, int fd) {
    std::string batch = "* LIST (\\HasNoChildren) \"/\" INBOX\r\n* LIST (\\HasNoChildren \\Junk) \"/\" Junk\r\n";
    for (int i = 0; i < 99998; ++i) {
      const std::string n = std::to_string(i);
      switch (i % 8) {
        case 0: batch += "* LIST () \"/\" \"quoted \\\"name\\\" " + n + "\"\r\n"; break;
        case 1: batch += "* LIST () \".\" {" + std::to_string(8 + n.size()) + "}\r\nliteral " + n + "\r\n"; break;
        case 2: batch += "* LIST () NIL \"\xe9\xff 8-bit " + n + "\"\r\n"; break;
        case 3: batch += "* LIST () \"/\" \"&AB-broken&-utf7&" + n + "\"\r\n"; break;
        case 4: batch += "* LIST (\\Noselect \\HasChildren) \"/\" " + std::string(1000, 'L') + n + "\r\n"; break;
        case 5: batch += "* LIST (\\Junk) \"/\" \"Other junk " + n + "\"\r\n"; break;
        case 6: batch += "* LIST (\\X-Unknown-Attribute) \"/\" \"INBOX/Spam/" + n + "\"\r\n"; break;
        default: batch += "* LIST () \"/\" \"\"\r\n"; break;
      }
      if (batch.size() > (size_t{1} << 20)) {
        if (!FakeImapServer::Send(fd, batch)) return false;
        batch.clear();
      }
    }
    return FakeImapServer::Send(fd, batch);
  };
  FakeImapServer server(script);
  const long before = PeakRssKb();
  Start(server.Port());
  // A few seconds on an idle machine (the account's thread runs at the lowest priority, so a
  // busy one stretches it); the time goal itself belongs to a benchmark.
  ASSERT_TRUE(testing::WaitUntil([&] { return LogCount("INBOX UID 1: level 2, index 20.00: store, moved to Junk") > 0; },
                                 std::chrono::seconds(180)))
      << AllLogs();
  EXPECT_LT(PeakRssKb() - before, 300 * 1024) << "kB more at the peak";
  Stop();
  EXPECT_LE(logs_.size(), 3u) << AllLogs();
  EXPECT_EQ(LogCount("connecting again"), 0u) << AllLogs();
}

// The user renames Junk while KORVANT moves into it: one line, the message stays in INBOX, and
// the next session finds the folder under its new name (the server still marks it \Junk) and
// moves the message there, once.
TEST_F(InPlaceBadInput, AJunkFolderRenamedMeanwhileIsFoundAgain) {
  FakeImapServer::Script script;
  script.sendList = [](FakeImapServer& server, int fd) {
    const std::string junk = server.Connections() == 1 ? "Junk" : "Junk.old";
    return FakeImapServer::Send(fd, "* LIST (\\HasNoChildren) \"/\" INBOX\r\n* LIST (\\HasNoChildren \\Junk) \"/\" " +
                                        junk + "\r\n");
  };
  script.refuse = [](const std::string& command) {
    return command.starts_with("UID MOVE") && command.ends_with(" \"JUNK\"") ? "NO [TRYCREATE] Mailbox doesn't exist: Junk"
                                                                        : "";
  };
  FakeImapServer server(script);
  Start(server.Port());
  ASSERT_TRUE(WaitForLog("INBOX UID 1: level 2, index 20.00: store, moved to Junk.old")) << AllLogs();
  Stop();
  EXPECT_EQ(LogCount("the folder Junk is gone (NO [TRYCREATE] Mailbox doesn't exist: Junk); the messages stay in "
                     "INBOX"), 1u) << AllLogs();
  EXPECT_EQ(LogCount("moved to"), 1u) << AllLogs();
  EXPECT_EQ(LogCount("left in INBOX"), 0u) << AllLogs();
  ImapLedger ledger(dir_.Folder() + "IMAP.DB");
  const std::vector<MoveRecord> moved = ledger.Moved(Account(server.Port()));
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].toFolder, "Junk.old");
}

}  // namespace
}  // namespace korvant
