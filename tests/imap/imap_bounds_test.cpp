// Servers that send more than was asked, or send it too slowly: texts for UIDs nobody asked
// for (or asked and already answered) read past without being kept, the byte bound of a fetch
// kept on what arrives, a text that trickles given up with one line naming the server, and a
// slow but steady text still taken. For the client alone and for both kinds of IMAP account.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "fake_imap_server.h"
#include "fetch_test_support.h"
#include "imap/imap_client.h"
#include "imap/imap_fetcher.h"
#include "imap/imap_ledger.h"
#include "imap/in_place_filter.h"

namespace korvant {
namespace {

using testing::FakeImapServer;
using namespace std::chrono_literals;

constexpr size_t kMiB = size_t{1} << 20;
constexpr const char* kUnasked = "which it was not asked for or had sent already";

// One answer to a fetch of texts, its UID before the text or (as a server may put it) after.
bool SendText(int fd, uint32_t uid, size_t size, bool uidFirst = true) {
  const std::string id = std::to_string(uid);
  const std::string start = ("Subject: " + id + "\r\n\r\n").substr(0, size);
  return FakeImapServer::Send(fd, "* " + id + " FETCH (" + (uidFirst ? "UID " + id + " " : "") + "FLAGS () BODY[]<0> {" +
                                      std::to_string(size) + "}\r\n" + start) &&
         FakeImapServer::SendRepeated(fd, 'x', size - start.size()) &&
         FakeImapServer::Send(fd, (uidFirst ? "" : " UID " + id) + ")\r\n");
}

size_t LinesWith(const std::vector<std::string>& lines, const std::string& part) {
  size_t count = 0;
  for (const std::string& line : lines) count += line.find(part) != std::string::npos;
  return count;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  return all;
}

TEST(ImapFetchBounds, OnlyAskedTextsAreTakenEachOnceAndWithinTheBound) {
  struct Sent {
    uint32_t uid;
    size_t size;
    bool uidFirst = true;
  };
  using Taken = std::vector<std::pair<uint32_t, size_t>>;
  struct Row {
    const char* name;
    std::string set;
    uint64_t maxBytes;
    std::vector<Sent> sent;
    Taken taken;
    std::string log;  // the one line told; empty: none
  };
  const Row rows[] = {
      {"asked texts", "5:6", ImapClient::kNoByteBound, {{5, 100}, {6, 200}}, {{5, 100}, {6, 200}}, ""},
      {"unasked, UID before the text", "5", ImapClient::kNoByteBound, {{6, kMiB}, {5, 100}, {7, kMiB}}, {{5, 100}},
       "answered UID FETCH 5 with a text for UID 6, " + std::string(kUnasked)},
      {"unasked, UID after the text", "5", ImapClient::kNoByteBound,
       {{6, kMiB, false}, {5, 100, false}, {7, kMiB, false}}, {{5, 100}},
       "answered UID FETCH 5 with a text for UID 6, " + std::string(kUnasked)},
      {"the asked UID again", "5", ImapClient::kNoByteBound, {{5, 100}, {5, kMiB}, {5, kMiB, false}}, {{5, 100}},
       "with a text for UID 5, " + std::string(kUnasked)},
      {"past the byte bound", "5:7", 100000, {{5, 60000}, {6, 60000}, {7, 30000}}, {{5, 60000}, {7, 30000}},
       "sent more message text than the 100000 bytes fetched at once (UID 6)"},
      {"the first text always fits", "5", 1000, {{5, 60000}}, {{5, 60000}}, ""},
      {"a set open to the last UID", "5:*", ImapClient::kNoByteBound, {{3, 100}, {9, 100}}, {{3, 100}, {9, 100}}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeImapServer::Script script;
    script.sendTexts = [&row](FakeImapServer&, int fd) {
      for (const Sent& sent : row.sent) {
        if (!SendText(fd, sent.uid, sent.size, sent.uidFirst)) return;
      }
    };
    FakeImapServer server(script);
    ImapClient client;
    std::vector<std::string> logs;
    client.SetAccount("alice", "wonderland", "127.0.0.1", server.Port());
    client.SetReadTimeout(5000);
    client.SetLog([&](const std::string& line) { logs.push_back(line); });
    client.Connect(5000);
    Taken taken;
    client.FetchMessages(
        row.set, [&](ImapMessage&& message) { taken.emplace_back(message.info.uid, message.text.size()); },
        row.maxBytes);
    EXPECT_EQ(taken, row.taken);
    if (row.log.empty()) {
      EXPECT_TRUE(logs.empty()) << Joined(logs);
    } else {
      EXPECT_EQ(logs.size(), 1u) << Joined(logs);
      EXPECT_EQ(LinesWith(logs, row.log), 1u) << Joined(logs);
      EXPECT_EQ(LinesWith(logs, "127.0.0.1 on port " + std::to_string(server.Port())), 1u) << Joined(logs);
    }
    EXPECT_NO_THROW(client.Noop()) << "the exchange stays in step";
    client.Logout();
  }
}

// An account filtered in place, against a scripted server; its verdicts recorded.
class InPlaceRun {
 public:
  explicit InPlaceRun(int port, const std::function<void(TImapInPlaceFilter&)>& adjust = nullptr) {
    ImapLedger(dir_.Folder() + "IMAP.DB").SetMark(Account(port), "INBOX", {7, 99});
    TImapInPlaceFilter& t = thread_;
    testing::ScriptedInPlaceAccount(
        t, port, dir_.Folder() + "IMAP.DB", [this](const std::string& line) { logs.push_back(line); },
        [this](const std::string& text) { judged.push_back(text); });
    if (adjust) adjust(t);
    t.start();
  }
  ~InPlaceRun() { Stop(); }

  void Stop() {
    thread_.Stop();
    testing::WaitUntil([&] { return thread_.isFinished(); }, 30s);
    thread_.wait();
  }
  bool WaitForLog(const std::string& part, std::chrono::milliseconds limit = 30s) {
    return testing::WaitUntil([&] { return LinesWith(logs, part) > 0; }, limit);
  }
  static std::string Account(int port) { return "alice@127.0.0.1:" + std::to_string(port); }

  std::vector<std::string> logs;
  std::vector<std::string> judged;

 private:
  testing::TempDir dir_{"kvimapbounds"};
  TImapInPlaceFilter thread_;
};

// UID 100 is new in INBOX; its fetch is answered with a hundred other texts of 8 MiB first.
FakeImapServer::Script HundredUnaskedTexts(bool uidFirst) {
  FakeImapServer::Script script;
  script.uidNext = 101;
  script.sendListing = [](FakeImapServer&, int fd) {
    FakeImapServer::Send(fd, "* 1 FETCH (UID 100 FLAGS () INTERNALDATE \"01-Jan-2026 00:00:00 +0000\" RFC822.SIZE 31)\r\n");
  };
  script.sendTexts = [uidFirst](FakeImapServer&, int fd) {
    for (uint32_t uid = 1; uid <= 101; ++uid) {
      if (uid != 100 && !SendText(fd, uid, 8 * kMiB, uidFirst)) return;
    }
    FakeImapServer::Send(fd, "* 1 FETCH (UID 100 FLAGS () RFC822.SIZE 31 BODY[]<0> {31}\r\nSubject: x\r\nX-Test-Level: 2\r\n\r\n)\r\n");
  };
  return script;
}

long PeakRssKb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Runs in a process of its own, so the peak is this scenario's alone.
[[noreturn]] void InPlaceAgainstHundredUnaskedTexts(bool uidFirst) {
  int failures = 0;
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) std::fprintf(stderr, "FAILED: %s\n", what.c_str());
    failures += ok ? 0 : 1;
  };
  {
    FakeImapServer server(HundredUnaskedTexts(uidFirst));
    InPlaceRun run(server.Port(), [](TImapInPlaceFilter& t) { t.MessageKeep = ImapClient::kDefaultMessageKeep; });
    check(run.WaitForLog("INBOX UID 100: level 2, index 20.00: store, moved to Junk"), "UID 100 judged");
    run.Stop();
    check(run.judged.size() == 1 && run.judged[0].find("Subject: x") != std::string::npos,
          "only UID 100 judged, not " + std::to_string(run.judged.size()) + " texts");
    check(LinesWith(run.logs, kUnasked) == 1,
          "one line for the unasked texts, not " + std::to_string(LinesWith(run.logs, kUnasked)));
    size_t moves = 0;
    for (const std::string& command : server.Commands()) moves += command.find("UID MOVE") != std::string::npos;
    check(moves == 1, "one move, of UID 100");
  }
  const long peak = PeakRssKb();
  check(peak < 100 * 1024, "peak RSS " + std::to_string(peak) + " kB, over 100 MB");
  if (failures == 0) std::fprintf(stderr, "all bounds kept\n");
  std::fflush(stderr);
  std::_Exit(0);
}

// The child's stderr is the verdict: the regular expression shows it when a check failed.
TEST(ImapBoundsDeathTest, AHundredUnaskedTextsOf8MiBAreNeitherKeptNorJudged) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(InPlaceAgainstHundredUnaskedTexts(true), ::testing::ExitedWithCode(0), "all bounds kept")
      << "UID before the text";
  EXPECT_EXIT(InPlaceAgainstHundredUnaskedTexts(false), ::testing::ExitedWithCode(0), "all bounds kept")
      << "UID after the text";
}

// Fetched like POP3: a text for another UID is not handed over in place of the one asked for
// (whose removal follows the hand-over).
TEST(ImapFetchBounds, TheFetcherHandsOverTheAskedMessageOnly) {
  FakeImapServer::Script script;
  script.sendTexts = [](FakeImapServer&, int fd) {
    FakeImapServer::Send(fd, "* 1 FETCH (UID 1 FLAGS () BODY[]<0> {16}\r\nSubject: one\r\n\r\n)\r\n"
                             "* 2 FETCH (UID 2 FLAGS () BODY[]<0> {16}\r\nSubject: two\r\n\r\n)\r\n");
  };
  FakeImapServer server(script);
  TImapFetcher fetcher;
  fetcher.FreeOnTerminate = false;
  fetcher.Username = "alice";
  fetcher.Password = "wonderland";
  fetcher.Host = "127.0.0.1";
  fetcher.Port = server.Port();
  fetcher.MinStartDelayMs = 0;
  fetcher.MaxStartDelayMs = 1;
  std::vector<std::string> logs, handed;
  fetcher.Debug = [&](const std::string& line) { logs.push_back(line); };
  fetcher.Message = [&](const std::string& text) {
    handed.push_back(FirstHeaderValue(text, "Subject"));
    return true;
  };
  testing::RunToEnd(fetcher, 30s);
  EXPECT_EQ(handed, std::vector<std::string>{"one"});
  EXPECT_EQ(LinesWith(logs, "with a text for UID 2, " + std::string(kUnasked)), 1u) << Joined(logs);
}

// Sends `total` text bytes in pieces of `piece` every `every`, while the client reads.
std::function<void(FakeImapServer&, int)> PacedText(size_t total, size_t piece, std::chrono::milliseconds every) {
  return [=](FakeImapServer& server, int fd) {
    const std::string start = "Subject: slow\r\nX-Test-Level: 2\r\n\r\n";
    if (!FakeImapServer::Send(fd, "* 1 FETCH (UID 100 FLAGS () BODY[]<0> {" + std::to_string(total) + "}\r\n" + start))
      return;
    for (size_t sent = start.size(); sent < total; sent += piece) {
      if (server.Stopping()) return;
      std::this_thread::sleep_for(every);
      if (!FakeImapServer::Send(fd, std::string(std::min(piece, total - sent), 'x'))) return;
    }
    FakeImapServer::Send(fd, ")\r\n");
  };
}

// The minimum rate is shortened to 1 KiB/s over 2 s here; the product's is 1 KiB/s over a minute.
TEST(ImapLiteralRate, ATrickleEndsTheSessionWithOneLineAndASlowSteadyTextArrives) {
  struct Row {
    const char* name;
    std::function<void(FakeImapServer&, int)> texts;
    bool arrives;
  } rows[] = {
      {"100 bytes a second of 2 GB", PacedText(2000000000, 10, 100ms), false},
      {"4 KiB a second, steadily", PacedText(20 << 10, 512, 125ms), true},
      {"3 KiB bursts each second", PacedText(15 << 10, 3 << 10, 1000ms), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeImapServer::Script script;
    script.uidNext = 101;
    script.sendListing = [](FakeImapServer&, int fd) {
      FakeImapServer::Send(fd, "* 1 FETCH (UID 100 FLAGS () INTERNALDATE \"01-Jan-2026 00:00:00 +0000\" RFC822.SIZE 30)\r\n");
    };
    script.sendTexts = row.texts;
    FakeImapServer server(script);
    const auto start = std::chrono::steady_clock::now();
    InPlaceRun run(server.Port(), [](TImapInPlaceFilter& t) {
      t.LiteralRate = {1024, 2000};
      t.ReadTimeoutMs = 3000;
    });
    const std::string server_named = "The server 127.0.0.1 on port " + std::to_string(server.Port());
    if (row.arrives) {
      ASSERT_TRUE(run.WaitForLog("INBOX UID 100: level 2")) << Joined(run.logs);
      EXPECT_EQ(LinesWith(run.logs, "slower than"), 0u) << Joined(run.logs);
      ASSERT_EQ(run.judged.size(), 1u);
      EXPECT_NE(run.judged[0].find("Subject: slow"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(run.WaitForLog("sends a message text slower than 1024 bytes per second", 15s)) << Joined(run.logs);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    run.Stop();
    EXPECT_EQ(LinesWith(run.logs, server_named), 1u) << Joined(run.logs);
    EXPECT_EQ(LinesWith(run.logs, "EImapReadTimeout"), 1u) << Joined(run.logs);
    EXPECT_TRUE(run.judged.empty());
  }
}

// A keep-alive may come at any moment of the server's interval (Dovecot aligns it per
// address), so it must neither end the wait early nor count as a change.
TEST(ImapIdle, AKeepAliveNeitherEndsTheWaitNorCountsAsAChange) {
  struct Row {
    const char* name;
    std::string afterKeepAlive;  // sent 300 ms after the keep-alive
    bool changed;
  } rows[] = {
      {"a delivery after the keep-alive", "* 2 EXISTS\r\n* 1 RECENT\r\n", true},
      {"nothing after it", "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeImapServer::Script script;
    script.duringIdle = [&row](FakeImapServer&, int fd) {
      if (!FakeImapServer::Send(fd, "* OK Still here\r\n")) return false;
      std::this_thread::sleep_for(300ms);
      return row.afterKeepAlive.empty() || FakeImapServer::Send(fd, row.afterKeepAlive);
    };
    FakeImapServer server(script);
    ImapClient client;
    client.SetAccount("alice", "secret", "127.0.0.1", server.Port());
    client.SetReadTimeout(10000);
    client.Connect(10000);
    client.Select("INBOX");
    client.StartIdle();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.WaitInIdle(1500), row.changed);
    const auto waited = std::chrono::steady_clock::now() - start;
    if (!row.changed) EXPECT_GE(waited, 1400ms);
    client.EndIdle();
    client.Logout();
  }
}

}  // namespace
}  // namespace korvant
