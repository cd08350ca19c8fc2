// The fetch thread against a real POP3 server (Dovecot on 127.0.0.1): APOP and its
// fall-back, hand-over order, dot-stuffing and removal on the server.
#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "base/text.h"
#include "fetch/mail_fetcher_pop3.h"
#include "fetch_test_support.h"

namespace korvant {
namespace {

using testing::DovecotServer;

// Records what one fetch did: the messages handed over, the debug lines, and each log-in result
// with its detail.
struct FetchRun {
  std::vector<std::string> handed;
  std::vector<std::string> reports;
  std::vector<std::pair<LogInResult, std::string>> logIns;
};

// Builds and runs a POP3 fetcher for the server's account. With FreeOnTerminate false, the
// unique_ptr keeps ownership. Debug drops the first 11 characters of each line, so reports compare
// as bare text. accept receives the 1-based count of messages handed so far, and its result is
// returned to the fetcher; null accepts every message. A port of 0 means the server's POP3 port.
FetchRun FetchFrom(const DovecotServer& server, const std::string& password,
                   const std::function<bool(size_t)>& accept = nullptr, int port = 0) {
  FetchRun run;
  auto fetcher = std::make_unique<TMailFetcherPOP3>();
  fetcher->FreeOnTerminate = false;
  fetcher->Username = server.Account().user;
  fetcher->Password = password;
  fetcher->Host = "127.0.0.1";
  fetcher->Port = port != 0 ? port : server.Port();
  fetcher->Debug = [&run](const std::string& line) { run.reports.push_back(line.substr(11)); };
  fetcher->LogInReport = [&run](LogInResult result, const std::string& detail) {
    run.logIns.emplace_back(result, detail);
  };
  fetcher->Message = [&run, &accept](const std::string& text) {
    run.handed.push_back(text);
    return accept ? accept(run.handed.size()) : true;
  };
  testing::RunToEnd(*fetcher, std::chrono::seconds(60));
  return run;
}

// The second body holds a line of a single "." so that dot-stuffing on the wire is exercised.
const std::vector<std::vector<std::string>> kThreeMessages = {
    {"From: a@example.test", "Subject: first", "", "one"},
    {"From: b@example.test", "Subject: second", "", "a line with only a dot follows", ".", "end"},
    {"From: c@example.test", "Subject: third", "", "three"},
};

class DovecotFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!DovecotServer::Available()) GTEST_SKIP() << "needs dovecot and root";
  }
};

TEST_F(DovecotFetch, ApopLogInHandsOverThreeMessagesInOrderAndEmptiesTheMailbox) {
  DovecotServer server;
  ASSERT_TRUE(server.Running());
  server.Deliver(kThreeMessages);
  ASSERT_EQ(server.MessageCount(), 3);

  const FetchRun run = FetchFrom(server, "wonderland");
  EXPECT_TRUE(run.reports.empty()) << run.reports.front();
  ASSERT_EQ(run.handed.size(), 3u);
  const char* subjects[] = {"Subject: first", "Subject: second", "Subject: third"};
  for (size_t i = 0; i < 3; ++i) {
    const StringList lines = SplitLines(run.handed[i]);
    // The fetcher prepends an X-KORVANT-Received line and its tab-indented continuation, which
    // moves From to index 2 and Subject to index 3. The final "." terminator stays in the handed
    // text.
    EXPECT_EQ(lines.at(0), "X-KORVANT-Received: from 127.0.0.1");
    EXPECT_TRUE(lines.at(1).starts_with("\tby KORVANT; "));
    EXPECT_EQ(lines.at(3), subjects[i]);
    EXPECT_EQ(lines.back(), ".");
  }
  // The stored "." line travels stuffed as ".." and arrives as "." again.
  const StringList second = SplitLines(run.handed[1]);
  // The last three lines: the unstuffed ".", "end" and the terminator.
  const StringList tail(second.end() - 3, second.end());
  EXPECT_EQ(tail, (StringList{".", "end", "."}));
  EXPECT_EQ(server.MessageCount(), 0);
  EXPECT_NE(server.Log().find("method=APOP"), std::string::npos) << server.Log();
}

TEST_F(DovecotFetch, WithoutApopTheFetcherLogsInWithUserAndPass) {
  // With apop off, the server gives no APOP challenge, so the fetcher falls back to USER/PASS,
  // which Dovecot logs as PLAIN.
  DovecotServer server(DovecotServer::Options{.apop = false});
  ASSERT_TRUE(server.Running());
  server.Deliver({kThreeMessages[0]});
  const FetchRun run = FetchFrom(server, "wonderland");
  EXPECT_TRUE(run.reports.empty()) << run.reports.front();
  EXPECT_EQ(run.handed.size(), 1u);
  EXPECT_EQ(server.MessageCount(), 0);
  EXPECT_NE(server.Log().find("method=PLAIN"), std::string::npos) << server.Log();
}

TEST_F(DovecotFetch, AWrongPasswordGivesOneLineAndFetchesNothing) {
  DovecotServer server;
  ASSERT_TRUE(server.Running());
  server.Deliver(kThreeMessages);
  const FetchRun run = FetchFrom(server, "not the password");
  // A refused password gives the same single line as an unreachable host, and no message is
  // touched.
  EXPECT_EQ(run.reports, std::vector<std::string>{"Unable to connect to host 127.0.0.1 on port " +
                                                  std::to_string(server.Port()) + "."});
  EXPECT_TRUE(run.handed.empty());
  EXPECT_EQ(server.MessageCount(), 3);
}

// The owner hears how each log-in went (the window's accounts grid shows it): the report line
// stays the one it always was.
TEST_F(DovecotFetch, TheOwnerIsToldHowTheLogInWent) {
  DovecotServer server;
  ASSERT_TRUE(server.Running());
  struct Row {
    const char* password;
    int port;  // 0: the server's
    LogInResult result;
    const char* detail;
  } rows[] = {
      {"wonderland", 0, LogInResult::LoggedIn, ""},
      {"not the password", 0, LogInResult::Refused, "-ERR [AUTH] Authentication failed."},
      {"wonderland", testing::FreePort(), LogInResult::Unreachable, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.password);
    const FetchRun run = FetchFrom(server, row.password, nullptr, row.port);
    ASSERT_EQ(run.logIns.size(), 1u);
    EXPECT_EQ(run.logIns[0].first, row.result);
    if (row.result != LogInResult::Unreachable) {
      EXPECT_EQ(run.logIns[0].second, row.detail);
    }
  }
}

TEST_F(DovecotFetch, AMessageTheOwnerRefusesStaysOnTheServer) {
  DovecotServer server;
  ASSERT_TRUE(server.Running());
  server.Deliver(kThreeMessages);
  const FetchRun run = FetchFrom(server, "wonderland", [](size_t handOver) {
    // Throwing on the second hand-over leaves message 2 on the server. Messages 1 and 3 are still
    // removed, so the run goes on past the failure.
    if (handOver == 2) throw std::runtime_error("no filter slot");
    return true;
  });
  EXPECT_EQ(run.reports,
            std::vector<std::string>{"Failed handling message 2 of 3 !!! (runtime_error: no filter slot)"});
  const auto left = server.MessageTexts();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(left[0].find("Subject: second"), std::string::npos);
}

}  // namespace
}  // namespace korvant
