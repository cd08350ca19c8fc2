// The fetch thread against a scripted POP3 server: order of hand-over and removal, the
// report lines of every failure, and servers that misbehave.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPointer>
#include <QThread>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#include "base/files.h"
#include "base/platform.h"
#include "base/text.h"
#include "fetch/mail_fetcher_pop3.h"
#include "fetch_test_support.h"

namespace korvant {
namespace {

using testing::FakeMailbox;
using testing::FakePop3Server;
using testing::RetrReply;

// Collects what one fetch run produced, as the callbacks saw it, so each test checks the
// hand-overs, the report lines and the calling thread together after the thread has ended.
struct FetchRun {
  std::vector<std::string> handed;   // texts given to the Message callback
  std::vector<std::string> reports;  // Debug lines without the thread-id prefix
  bool callbacksOnMainThread = true;
};

using Accept = std::function<bool(size_t handOver)>;  // 1-based count of hand-overs

// Builds a fetcher for the scripted server on the given port, records every callback into a
// FetchRun and returns it once the thread has run to its end. The accept hook decides each
// hand-over's return value, and adjust runs last so a test can override any default set here,
// including the callbacks themselves.
FetchRun Fetch(int port, const std::string& password = "tanstaaf", Accept accept = nullptr,
               const std::function<void(TMailFetcherPOP3&)>& adjust = nullptr) {
  FetchRun run;
  auto fetcher = std::make_unique<TMailFetcherPOP3>();
  // The unique_ptr owns the fetcher, so it must not delete itself when its thread ends as well;
  // FreesItselfWhenDone below covers the other setting.
  fetcher->FreeOnTerminate = false;
  // A start delay of 0 to 1 ms keeps every run from waiting before it connects.
  fetcher->MinStartDelayMs = 0;
  fetcher->MaxStartDelayMs = 1;
  fetcher->Username = "mrose";
  fetcher->Password = password;
  fetcher->Host = "127.0.0.1";
  fetcher->Port = port;
  // Bounded even when another test's listener takes over a port believed free.
  fetcher->ConnectTimeoutMs = 10000;
  // A stalled reply would otherwise hold the run open; tests that want a timeout lower this
  // through adjust.
  fetcher->ReadTimeoutMs = 10000;
  // One callback on a foreign thread flips the flag to false for good, so the flag is true only if
  // every callback of the run came on the main thread.
  auto onMain = [&run] {
    if (QThread::currentThread() != QCoreApplication::instance()->thread()) run.callbacksOnMainThread = false;
  };
  // Each report line must begin with eight upper-case hex digits and " - "; the stored line drops
  // those 11 characters, so "0000ABCD - Unable to connect..." is kept as "Unable to connect...".
  fetcher->Debug = [&run, onMain](const std::string& line) {
    onMain();
    // Static, so the pattern is compiled once for all callbacks of all runs.
    static const std::regex prefix("^[0-9A-F]{8} - ");
    EXPECT_TRUE(std::regex_search(line, prefix)) << line;
    run.reports.push_back(line.size() > 11 ? line.substr(11) : line);
  };
  fetcher->Message = [&run, onMain, accept](const std::string& text) {
    onMain();
    run.handed.push_back(text);
    // The count is taken after the push, so the second hand-over calls accept(2); with no accept
    // hook every hand-over is taken.
    return accept ? accept(run.handed.size()) : true;
  };
  if (adjust) adjust(*fetcher);
  testing::RunToEnd(*fetcher);
  return run;
}

// The message lines between the two receipt lines and the final ".".
StringList Body(const std::string& handed) {
  // A handed text is two receipt lines, the message lines and a final "." line.
  StringList lines = SplitLines(handed);
  // Fewer than three lines cannot hold both receipt lines and the end line, so nothing is
  // returned; an empty message gives exactly three lines and so an empty list as well.
  if (lines.size() < 3) return {};
  // For {receipt, by-line, "Subject: x", "."} this keeps only {"Subject: x"}.
  return StringList(lines.begin() + 2, lines.end() - 1);
}

// Keyed by message number 1 to 3; tests replace one entry to break that message while the other
// two stay good.
std::map<int, std::string> ThreeMessages() {
  return {{1, RetrReply({"Subject: one", "", "first"})},
          {2, RetrReply({"Subject: two", "", "second"})},
          {3, RetrReply({"Subject: three", "", "third"})}};
}

// A clean three-message session: no reports, callbacks on the main thread, each hand-over with its
// receipt lines, and each DELE sent right after its own RETR instead of all at the end.
TEST(MailFetcher, HandsOverThreeMessagesInOrderAndDeletesEachRightAfterItsHandOver) {
  FakeMailbox mailbox;
  mailbox.retr = ThreeMessages();
  FakePop3Server server(mailbox);
  const FetchRun run = Fetch(server.Port());

  // The text after << is only evaluated on failure, so front() is read only when there is a
  // report.
  EXPECT_TRUE(run.reports.empty()) << run.reports.front();
  EXPECT_TRUE(run.callbacksOnMainThread);
  ASSERT_EQ(run.handed.size(), 3u);
  const char* subjects[] = {"Subject: one", "Subject: two", "Subject: three"};
  for (size_t i = 0; i < 3; ++i) {
    const StringList lines = SplitLines(run.handed[i]);
    EXPECT_EQ(lines.at(0), "X-KORVANT-Received: from 127.0.0.1");
    // The second receipt line begins with a tab, so it continues the receipt header instead of
    // starting a header of its own.
    EXPECT_TRUE(lines.at(1).starts_with("\tby KORVANT; ")) << lines.at(1);
    EXPECT_EQ(lines.at(2), subjects[i]);
    EXPECT_EQ(lines.back(), ".");
    // The hand-over keeps CRLF line ends and the terminating dot line of the POP3 reply.
    EXPECT_TRUE(run.handed[i].ends_with("\r\n.\r\n"));
  }
  // RFC 1939's APOP example: digest of "<1896.697170952@dbc.mtview.ca.us>tanstaaf".
  const std::vector<std::string> expected = {"--",     "APOP mrose c4c9334bac560ecc979e58001b3e22fb",
                                             "STAT",   "RETR 1", "DELE 1", "RETR 2", "DELE 2", "RETR 3", "DELE 3",
                                             "QUIT"};
  // The whole command list is compared, so any extra command, or a DELE sent before its message
  // was handed over, fails here.
  EXPECT_EQ(server.Commands(), expected);
  // Removed() is a set, so it shows which messages went but not in what order; the order is
  // checked through the commands above.
  EXPECT_EQ(server.Removed(), (std::set<int>{1, 2, 3}));
}

// Each row is one RETR reply as sent on the wire and the message lines it must yield; every row
// runs in a fresh mailbox and server.
TEST(MailFetcher, LinesArriveUnstuffedWhateverTheirLineEnds) {
  struct Row {
    const char* name;
    std::string wire;  // the RETR reply as sent
    StringList body;
  };
  // A line of exactly 65536 bytes must pass, while the 70000-byte line in a later test is refused,
  // so the limit sits at 65536.
  const std::string longest(65536, 'x');
  const Row rows[] = {
      {"dot-stuffed lines", "+OK\r\n..\r\n..x\r\n...\r\nplain\r\n.\r\n", {".", ".x", "..", "plain"}},
      {"bare LF line ends", "+OK\nSubject: a\n\nbody\n.\n", {"Subject: a", "", "body"}},
      {"mixed line ends", "+OK\r\nA\nB\r\n\r\nC\n.\r\n", {"A", "B", "", "C"}},
      {"CR inside a line stays", "+OK\r\na\rb\r\n.\r\n", {"a\rb"}},
      {"a line at the length limit", "+OK\r\n" + longest + "\r\n.\r\n", {longest}},
      {"empty message", "+OK\r\n.\r\n", {}},
  };
  for (const Row& row : rows) {
    FakeMailbox mailbox;
    mailbox.retr = {{1, row.wire}};
    FakePop3Server server(mailbox);
    const FetchRun run = Fetch(server.Port());
    ASSERT_EQ(run.handed.size(), 1u) << row.name;
    // Everything after the two receipt lines, byte for byte.
    const std::string& text = run.handed[0];
    // Skips both receipt lines: for "R\r\nB\r\nX" the first CRLF is at 1, the search from 3 finds
    // the second at 4, and substr(6) starts at "X".
    const std::string afterReceipt = text.substr(text.find("\r\n", text.find("\r\n") + 2) + 2);
    // The expected bytes are built with JoinLines, so rows sent with bare LF or mixed line ends
    // must come out with the same line ends as the CRLF rows.
    EXPECT_EQ(afterReceipt, JoinLines(row.body) + ".\r\n") << row.name;
    EXPECT_TRUE(run.reports.empty()) << row.name;
  }
}

TEST(MailFetcher, ReplyPiecesArrivingSlowlyMakeWholeLines) {
  FakeMailbox mailbox;
  mailbox.retr = {{1, RetrReply({"Subject: slow", "", "a body that trickles in"})}};
  // With sendChunk at 3, lines reach the fetcher split across several reads, and the body must
  // still come out whole and in order.
  mailbox.sendChunk = 3;
  FakePop3Server server(mailbox);
  const FetchRun run = Fetch(server.Port());
  ASSERT_EQ(run.handed.size(), 1u);
  EXPECT_EQ(Body(run.handed[0]), (StringList{"Subject: slow", "", "a body that trickles in"}));
  EXPECT_EQ(server.Removed(), (std::set<int>{1}));
}

// One broken message among three: it is reported once and stays; the others go on.
TEST(MailFetcher, AMessageThatCannotBeRetrievedStaysAndTheOthersGoOn) {
  struct Row {
    const char* name;
    std::string retr2;
    std::string report;
  };
  const Row rows[] = {
      {"refused", "-ERR message is locked\r\n",
       "Failed retrieving message 2 of 3 !!! (EPop3ReplyError: -ERR message is locked)"},
      {"garbage instead of a status", "what is this\r\n",
       "Failed retrieving message 2 of 3 !!! (EPop3ReplyError: what is this)"},
      {"line over 65536 bytes", RetrReply({"Subject: long", "", std::string(70000, 'y'), "after"}),
       "Failed retrieving message 2 of 3 !!! (EPop3LineTooLong: Message 2 has a line longer than 65536 bytes.)"},
  };
  for (const Row& row : rows) {
    FakeMailbox mailbox;
    mailbox.retr = ThreeMessages();
    // Only message 2 is replaced; messages 1 and 3 keep their good replies.
    mailbox.retr[2] = row.retr2;
    FakePop3Server server(mailbox);
    const FetchRun run = Fetch(server.Port());
    // One report per row: the broken message is named once, as "2 of 3", and nothing else is
    // reported.
    ASSERT_EQ(run.reports.size(), 1u) << row.name;
    EXPECT_EQ(run.reports[0], row.report) << row.name;
    ASSERT_EQ(run.handed.size(), 2u) << row.name;
    EXPECT_EQ(Body(run.handed[0]).front(), "Subject: one") << row.name;
    EXPECT_EQ(Body(run.handed[1]).front(), "Subject: three") << row.name;
    // Only the messages actually handed over are deleted; message 2 stays on the server for a
    // later session.
    EXPECT_EQ(server.Removed(), (std::set<int>{1, 3})) << row.name;
  }
}

TEST(MailFetcher, AConnectionLostInTheMiddleOfAMessageKeepsEverythingOnTheServer) {
  FakeMailbox mailbox;
  mailbox.retr = ThreeMessages();
  // The scripted reply ends at the <CLOSE> marker, which this test treats as the server dropping
  // the connection in the middle of the body.
  mailbox.retr[2] = "+OK\r\nSubject: two\r\n\r\nhalf a bo<CLOSE>";
  FakePop3Server server(mailbox);
  const FetchRun run = Fetch(server.Port());
  ASSERT_EQ(run.handed.size(), 1u);
  const std::vector<std::string> expected = {
      "Failed retrieving message 2 of 3 !!! (EPop3ConnectionClosed: Connection closed by the server.)",
      "Failed retrieving message 3 of 3 !!! (EPop3NotConnected: Not connected.)",
  };
  // The fetch does not stop at the lost connection: message 3 is still tried and gets its own
  // report, now because nothing is connected.
  EXPECT_EQ(run.reports, expected);
  // Without QUIT the server forgets the DELE of message 1 (RFC 1939): it comes again next time.
  EXPECT_TRUE(server.Removed().empty());
}

// The reply stops at the <STALL> marker and never continues, so only the read timeout can end the
// run.
TEST(MailFetcher, AServerThatStopsAnsweringIsGivenUpAfterTheReadTimeout) {
  FakeMailbox mailbox;
  mailbox.retr = {{1, "+OK\r\nSubject: stuck\r\n<STALL>"}};
  FakePop3Server server(mailbox);
  // ReadTimeoutMs is lowered to 300 through adjust, and the report quotes that same number.
  const FetchRun run = Fetch(server.Port(), "tanstaaf", nullptr, [](TMailFetcherPOP3& f) { f.ReadTimeoutMs = 300; });
  EXPECT_TRUE(run.handed.empty());
  ASSERT_EQ(run.reports.size(), 1u);
  EXPECT_EQ(run.reports[0], "Failed retrieving message 1 of 1 !!! (EPop3ReadTimeout: No reply within 300 ms.)");
}

TEST(MailFetcher, AMessageTheOwnerDoesNotTakeStaysOnTheServer) {
  FakeMailbox mailbox;
  mailbox.retr = ThreeMessages();
  FakePop3Server server(mailbox);
  // Hand-over 2 is declined and hand-over 3 throws; both messages were still handed over, so
  // handed holds all three.
  const FetchRun run = Fetch(server.Port(), "tanstaaf", [](size_t handOver) {
    if (handOver == 2) return false;
    // A thrown exception is caught by the fetcher and reported with its type name, runtime_error,
    // in the brackets.
    if (handOver == 3) throw std::runtime_error("filter slot broke");
    return true;
  });
  ASSERT_EQ(run.handed.size(), 3u);
  const std::vector<std::string> expected = {
      "Failed handling message 2 of 3 !!! (EHandOverRefused: The message was neither filtered nor stored.)",
      "Failed handling message 3 of 3 !!! (runtime_error: filter slot broke)",
  };
  EXPECT_EQ(run.reports, expected);
  // Only the accepted first message is removed; neither a declined nor a failed hand-over leads to
  // a DELE.
  EXPECT_EQ(server.Removed(), (std::set<int>{1}));
  const auto commands = server.Commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "DELE 2"), 0);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "DELE 3"), 0);
}

TEST(MailFetcher, UnassignedCallbacksRaiseECallbackUnassigned) {
  FakeMailbox mailbox;
  mailbox.retr = {{1, RetrReply({"Subject: x"})}};
  FakePop3Server server(mailbox);
  // adjust runs after Fetch has set its callbacks, so this removes the Message callback that Fetch
  // installed.
  const FetchRun run = Fetch(server.Port(), "tanstaaf", nullptr, [](TMailFetcherPOP3& f) { f.Message = nullptr; });
  ASSERT_EQ(run.reports.size(), 1u);
  EXPECT_EQ(run.reports[0],
            "Failed handling message 1 of 1 !!! (ECallbackUnassigned: Callback procedure 'Message' unassigned for "
            "TMailFetcher)");
  // The message could not be handed to anyone, so it stays on the server.
  EXPECT_TRUE(server.Removed().empty());

  // Without a Debug callback a failure cannot be told; the thread still ends quietly.
  const FetchRun silent = Fetch(testing::FreePort(), "tanstaaf", nullptr, [](TMailFetcherPOP3& f) { f.Debug = nullptr; });
  EXPECT_TRUE(silent.reports.empty());
}

TEST(MailFetcher, LogInAndSessionFailuresGiveTheirOneLine) {
  struct Row {
    const char* name;
    std::function<void(FakeMailbox&)> setUp;
    std::string password;
    std::string report;  // "{port}" stands for the server's port
  };
  // A wrong password and a refused greeting both give the same unable-to-connect line, and both
  // STAT failures give the same generic line, so these failures are not told apart in the report.
  const Row rows[] = {
      {"wrong password", [](FakeMailbox&) {}, "wrong",
       "Unable to connect to host 127.0.0.1 on port {port}."},
      {"greeting refused", [](FakeMailbox& m) { m.greeting = "-ERR go away"; }, "tanstaaf",
       "Unable to connect to host 127.0.0.1 on port {port}."},
      {"unreadable STAT", [](FakeMailbox& m) { m.statReply = "+OK lots"; }, "tanstaaf",
       "Exception during TMailFetcherPOP3.Execute"},
      {"refused STAT", [](FakeMailbox& m) { m.statReply = "-ERR mailbox busy"; }, "tanstaaf",
       "Exception during TMailFetcherPOP3.Execute"},
      {"refused DELE",
       [](FakeMailbox& m) {
         // The DELE row needs a message to retrieve; the other rows leave the mailbox empty.
         m.retr = {{1, RetrReply({"Subject: x"})}};
         m.deleReply = {{1, "-ERR cannot delete"}};
       },
       "tanstaaf", "Failed removing message 1 of 1 from server !!! (EPop3ReplyError: -ERR cannot delete)"},
  };
  for (const Row& row : rows) {
    FakeMailbox mailbox;
    row.setUp(mailbox);
    FakePop3Server server(mailbox);
    const FetchRun run = Fetch(server.Port(), row.password);
    std::string report = row.report;
    if (const size_t at = report.find("{port}"); at != std::string::npos)
      report.replace(at, 6, std::to_string(server.Port()));
    // Comparing with a one-element vector also checks that no second line was reported.
    EXPECT_EQ(run.reports, std::vector<std::string>{report}) << row.name;
  }
}

TEST(MailFetcher, NoServerAtAllGivesOneUnableToConnectLine) {
  // Nothing listens on this port, so the connection itself fails.
  const int port = testing::FreePort();
  const FetchRun run = Fetch(port);
  EXPECT_EQ(run.reports, std::vector<std::string>{"Unable to connect to host 127.0.0.1 on port " +
                                                  std::to_string(port) + "."});
}

// A greeting with no timestamp offers nothing to digest, so USER and PASS are sent instead of
// APOP, and without any report.
TEST(MailFetcher, AGreetingWithoutTimeStampLogsInWithUserAndPassQuietly) {
  FakeMailbox mailbox;
  mailbox.greeting = "+OK no APOP here";
  mailbox.retr = {{1, RetrReply({"Subject: x"})}};
  FakePop3Server server(mailbox);
  const FetchRun run = Fetch(server.Port());
  EXPECT_TRUE(run.reports.empty());
  EXPECT_EQ(run.handed.size(), 1u);
  // No APOP line appears at all; the log-in goes straight to USER and PASS.
  const std::vector<std::string> expected = {"--", "--", "USER mrose", "PASS tanstaaf", "STAT", "RETR 1", "DELE 1",
                                             "QUIT"};
  EXPECT_EQ(server.Commands(), expected);
}

TEST(MailFetcher, ARefusedApopFallsBackToUserAndPass) {
  FakeMailbox mailbox;
  // The server refuses the APOP digest, so the fetcher must try USER and PASS next on the same
  // connection.
  mailbox.acceptApop = false;
  FakePop3Server server(mailbox);
  const FetchRun run = Fetch(server.Port());
  EXPECT_TRUE(run.reports.empty());
  // The empty mailbox means STAT is followed straight by QUIT, with no RETR.
  const std::vector<std::string> expected = {"--",   "APOP mrose c4c9334bac560ecc979e58001b3e22fb",
                                             "--",   "USER mrose",
                                             "PASS tanstaaf", "STAT", "QUIT"};
  EXPECT_EQ(server.Commands(), expected);
}

TEST(MailFetcher, AnEmptyMailboxEndsWithQuitAndNoReport) {
  // A default mailbox holds no messages.
  FakePop3Server server(FakeMailbox{});
  const FetchRun run = Fetch(server.Port());
  EXPECT_TRUE(run.reports.empty());
  EXPECT_TRUE(run.handed.empty());
  // Even with nothing to fetch the session is closed with QUIT.
  EXPECT_EQ(server.Commands().back(), "QUIT");
}

// For every way TLS can fail, the report names the failure, and no APOP, USER or PASS is ever
// sent, nor is the password ever reported.
TEST(MailFetcher, AnAccountThatAsksForTlsNeverLogsInWithoutIt) {
  struct Row {
    const char* name;
    AccountSecurity mode;
    std::string stlsReply;
    std::string reason;  // the report's text in brackets begins so
  };
  // The second row sends a forged line right after "+OK Begin TLS"; bytes that arrive before the
  // handshake would otherwise be read later as if they had come over TLS.
  const Row rows[] = {
      {"STLS refused", AccountSecurity::StartTls, "-ERR unknown command",
       "EPop3StartTlsRefused: The server does not offer STLS: -ERR unknown command"},
      {"unprotected bytes after the STLS answer", AccountSecurity::StartTls, "+OK Begin TLS\r\n+OK forged\r\n",
       "EPop3TlsError: The server sent more than \"+OK\" before the TLS negotiation."},
      {"a server that speaks no TLS", AccountSecurity::Tls, "", "EPop3TlsError: TLS negotiation failed: "},
  };
  for (const Row& row : rows) {
    FakeMailbox mailbox;
    mailbox.retr = ThreeMessages();
    mailbox.stlsReply = row.stlsReply;
    FakePop3Server server(mailbox);
    const FetchRun run = Fetch(server.Port(), "tanstaaf", nullptr,
                               [&row](TMailFetcherPOP3& fetcher) { fetcher.Security.mode = row.mode; });
    ASSERT_EQ(run.reports.size(), 1u) << row.name;
    // Only the start is compared, since the TLS library's own error text follows the last row's
    // reason.
    const std::string start = "No trusted secure connection to host 127.0.0.1 on port " +
                              std::to_string(server.Port()) + ", not logging in !!! (" + row.reason;
    EXPECT_TRUE(run.reports[0].starts_with(start)) << row.name << ": " << run.reports[0];
    // The password must not leak into the report text.
    EXPECT_EQ(run.reports[0].find("tanstaaf"), std::string::npos) << row.name;
    EXPECT_TRUE(run.handed.empty()) << row.name;
    // Every command sent is checked, so a log-in attempted before TLS, or after TLS failed, is
    // caught here.
    for (const std::string& command : server.Commands()) {
      for (const char* secret : {"APOP", "USER", "PASS"})
        EXPECT_FALSE(command.starts_with(secret)) << row.name << ": " << command;
    }
  }
}

// FreeOnTerminate keeps its default here, so the fetcher must delete itself; the QPointer turns
// null once the object is destroyed, and WaitUntil polls for that.
TEST(MailFetcher, FreesItselfWhenDone) {
  FakePop3Server server(FakeMailbox{});
  QPointer<TMailFetcherPOP3> fetcher = new TMailFetcherPOP3();
  fetcher->MinStartDelayMs = 0;
  fetcher->MaxStartDelayMs = 1;
  fetcher->Host = "127.0.0.1";
  fetcher->Port = server.Port();
  fetcher->Username = "mrose";
  fetcher->Password = "tanstaaf";
  fetcher->Debug = [](const std::string&) {};
  fetcher->Message = [](const std::string&) { return true; };
  fetcher->start();
  EXPECT_TRUE(testing::WaitUntil([&] { return fetcher.isNull(); }));
}

}  // namespace
}  // namespace korvant

namespace korvant {
namespace {

// The nice value of one of this process's threads, from /proc.
int NiceOfThread(const std::string& tidHex) {
  // The prefix of a report line is the thread id in hex, e.g. "0000ABCD" gives 43981.
  const long tid = std::stol(tidHex, nullptr, 16);
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // rfind is used because the thread name in brackets can itself hold spaces or ")"; +2 skips ") "
  // so the stream starts at field 3.
  std::istringstream fields(content.substr(content.rfind(')') + 2));  // after "pid (name) "
  std::string field;
  // Reads fields 3 to 19 one after the other, so field ends up holding field 19, the nice value.
  for (int i = 3; i <= 19 && fields >> field; ++i) {
  }
  return std::stoi(field);  // field 19: nice
}

// No server listens on the port, so the only Debug call is the connection failure, and that call
// reveals the fetch thread's id and its nice value.
TEST(MailFetcher, RunsAtTheLowestPriorityAndReportsWithItsOwnThreadId) {
  const int port = testing::FreePort();
  auto fetcher = std::make_unique<TMailFetcherPOP3>();
  fetcher->FreeOnTerminate = false;
  fetcher->Host = "127.0.0.1";
  fetcher->Port = port;
  std::string prefix;
  int nice = 0;
  fetcher->Debug = [&](const std::string& line) {
    prefix = line.substr(0, 8);
    nice = NiceOfThread(prefix);  // the fetch thread waits for this call, so it still exists
  };
  fetcher->Message = [](const std::string&) { return true; };
  fetcher->start();
  // isFinished is polled first; wait() then joins the thread so that it has ended before the
  // fetcher is destroyed.
  ASSERT_TRUE(testing::WaitUntil([&] { return fetcher->isFinished(); }));
  fetcher->wait();
  // 19 is the highest nice value on Linux, i.e. the lowest priority.
  EXPECT_EQ(nice, 19);
  EXPECT_NE(prefix, ThreadIdHex()) << "the id is the fetch thread's, not the main thread's";
}

// A fetcher run on its owner's own thread calls back directly instead of waiting for itself.
struct InlineFetcher : TMailFetcherPOP3 {
  using TMailFetcherPOP3::run;
};

// run() is called on the test's own thread, so any callback that waited for the owner's thread
// would wait for itself and hang.
TEST(MailFetcher, CallbacksOnTheOwnersOwnThreadDoNotDeadlock) {
  FakeMailbox mailbox;
  mailbox.retr = {{1, RetrReply({"Subject: inline"})}};
  FakePop3Server server(mailbox);
  InlineFetcher fetcher;
  fetcher.FreeOnTerminate = false;
  fetcher.MinStartDelayMs = 0;
  fetcher.MaxStartDelayMs = 1;
  fetcher.Host = "127.0.0.1";
  fetcher.Port = server.Port();
  fetcher.Username = "mrose";
  fetcher.Password = "tanstaaf";
  std::vector<std::string> handed;
  // A successful fetch reports nothing, so any report line at all fails the test.
  fetcher.Debug = [](const std::string& line) { ADD_FAILURE() << line; };
  fetcher.Message = [&](const std::string& text) {
    handed.push_back(text);
    return true;
  };
  // run() returns only after the whole session, so handed and Removed() are final here.
  fetcher.run();
  EXPECT_EQ(handed.size(), 1u);
  EXPECT_EQ(server.Removed(), (std::set<int>{1}));
}

// A session that breaks off before QUIT: the server keeps every message it handed over, and
// the next session used to deliver them all again.
TEST(MailFetcherJournal, HandedOverMessagesAreDeletedWithoutASecondHandOverAfterASessionBrokeOff) {
  // The journal file sits in a subfolder of a fresh temporary directory and persists across the
  // three sessions below.
  testing::TempDir dir("korvant-journal-");
  const std::string journal = dir.Folder() + "JOURNAL/account.UID";
  auto withJournal = [&journal](TMailFetcherPOP3& f) { f.JournalFile = journal; };
  // A missing journal file reads as an empty list of lines.
  auto journalled = [&journal] { return SplitLines(ReadFileBytes(journal).value_or("")); };
  FakeMailbox mailbox;
  mailbox.retr = ThreeMessages();
  mailbox.uidl = {{1, "uid-a"}, {2, "uid-b"}, {3, "uid-c"}};

  // Session one: message 3 breaks off mid-reply, so there is no QUIT and the server deletes
  // nothing, yet messages 1 and 2 were handed over and their UIDs are in the journal.
  FakeMailbox breaking = mailbox;
  breaking.retr[3] = "+OK message follows\r\nSubject: three\r\n<CLOSE>";
  {
    FakePop3Server server(breaking);
    const FetchRun run = Fetch(server.Port(), "tanstaaf", nullptr, withJournal);
    EXPECT_EQ(run.handed.size(), 2u);
    EXPECT_TRUE(server.Removed().empty()) << "no QUIT, so the server deleted nothing";
  }
  EXPECT_EQ(journalled(), (StringList{"uid-a", "uid-b"}));

  // Session two: all three messages are still on the server; journalled ones are deleted without
  // another RETR, and the DELE of message 2 is refused.
  FakeMailbox refusing = mailbox;
  refusing.deleReply[2] = "-ERR message is locked";
  {
    FakePop3Server server(refusing);
    const FetchRun run = Fetch(server.Port(), "tanstaaf", nullptr, withJournal);
    ASSERT_EQ(run.handed.size(), 1u);
    EXPECT_EQ(Body(run.handed[0]).at(0), "Subject: three");
    const auto commands = server.Commands();
    // Neither journalled message is retrieved again, so the owner never receives it a second time.
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "RETR 1"), 0);
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "RETR 2"), 0);
    EXPECT_EQ(server.Removed(), (std::set<int>{1, 3}));
    ASSERT_FALSE(run.reports.empty());
    // Only the presence of "2 message(s)" in the first report is checked.
    EXPECT_NE(run.reports[0].find("2 message(s)"), std::string::npos) << run.reports[0];
  }
  // uid-a leaves the journal once its DELE went through; uid-b stays because its DELE was refused,
  // and uid-c, handed over and deleted in this same session, is not kept.
  EXPECT_EQ(journalled(), StringList{"uid-b"}) << "its DELE was refused, so it is still stored and still there";

  // Session three: only the message with uid-b is left, now as number 1 on the server.
  FakeMailbox rest;
  rest.retr = {{1, RetrReply({"Subject: two", "", "second"})}};
  rest.uidl = {{1, "uid-b"}};
  {
    FakePop3Server server(rest);
    const FetchRun run = Fetch(server.Port(), "tanstaaf", nullptr, withJournal);
    // Its UID is in the journal, so it is only deleted and never handed over again.
    EXPECT_TRUE(run.handed.empty());
    EXPECT_EQ(server.Removed(), std::set<int>{1});
  }
  EXPECT_FALSE(std::filesystem::exists(journal)) << "an empty journal leaves no file";
}

// The mailbox sets no UIDL entries; the fetch then goes on as without a journal and no journal
// file is created.
TEST(MailFetcherJournal, AServerWithoutUidlIsFetchedAsBeforeAndNoJournalIsWritten) {
  testing::TempDir dir("korvant-journal-");
  const std::string journal = dir.Folder() + "JOURNAL/account.UID";
  FakeMailbox mailbox;
  mailbox.retr = ThreeMessages();
  mailbox.retr[3] = "+OK message follows\r\nSubject: three\r\n<CLOSE>";
  FakePop3Server server(mailbox);
  const FetchRun run = Fetch(server.Port(), "tanstaaf", nullptr, [&](TMailFetcherPOP3& f) { f.JournalFile = journal; });
  // Messages 1 and 2 are still handed over before message 3 breaks off.
  EXPECT_EQ(run.handed.size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(journal));
}

}  // namespace
}  // namespace korvant
