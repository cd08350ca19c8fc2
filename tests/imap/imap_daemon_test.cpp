// The daemon with an IMAP account added by the account tool: the real filter judges what
// arrives, each level's action is carried out on the server, the user's moves are learned by
// the real learning filter, and three kill -9 in the middle of 500 messages lose nothing,
// move nothing twice and leave a ledger that agrees with the server; kills during a first
// scan of the last days never let it judge older mail.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include "app/worker_slots.h"
#include "base/digest.h"
#include "base/files.h"
#include "base/text.h"
#include "imap_daemon_fixture.h"
#include "imap/imap_ledger.h"
#include "shell.h"

namespace korvant {
namespace {

namespace fs = std::filesystem;
using testing::DovecotServer;
using testing::FirstPassWithin;
using testing::RunShell;
using testing::ShellQuoted;

class ImapDaemon : public testing::ImapDaemonFixture {
 protected:
  ImapDaemon() : ImapDaemonFixture("korvant-imapd-") {}

  // The shared tool run with words instead of a list, its output and errors together.
  testing::ShellOutput Tool(const std::string& arguments) const {
    const testing::ToolResult run = Run(arguments);
    return {run.status, run.out + run.err};
  }

  void AddAccount(const std::string& options = {}) {
    const testing::ShellOutput added =
        Tool("account add 127.0.0.1 " + std::to_string(server_->ImapPort()) + " alice wonderland --imap " + options);
    ASSERT_EQ(added.status, 0) << added.out;
  }

  bool WaitForLog(const std::string& part, std::chrono::seconds limit) {
    return testing::WaitUntil([&] { return Log().find(part) != std::string::npos; }, limit);
  }

  void StartAndJudge(const std::vector<StringList>& messages);
};

// The HTML fixtures as mail: their lines without the final "." of a stored message.
std::vector<StringList> FixtureMessages() {
  std::vector<std::string> paths;
  for (const auto& entry : fs::directory_iterator(std::string(KORVANT_SOURCE_DIR) + "/tests/fixtures/html")) {
    if (entry.path().extension() == ".eml") paths.push_back(entry.path().string());
  }
  std::sort(paths.begin(), paths.end());
  std::vector<StringList> messages;
  for (const std::string& path : paths) {
    StringList lines = SplitLines(ReadFileBytes(path).value_or(""));
    if (!lines.empty() && lines.back() == ".") lines.pop_back();
    messages.push_back(std::move(lines));
  }
  return messages;
}

// Dovecot keeps a message it saves itself (a copy, a move) with bare LF line ends.
std::string WithoutCr(std::string text) {
  std::erase(text, '\r');
  return text;
}

std::multiset<std::string> Texts(const std::vector<std::string>& texts) {
  std::multiset<std::string> set;
  for (const std::string& text : texts) set.insert(WithoutCr(text));
  return set;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The daemon started, the messages delivered once it watches INBOX, and each of them judged.
void ImapDaemon::StartAndJudge(const std::vector<StringList>& messages) {
  StartDaemon();
  ASSERT_TRUE(WaitForLog("watching INBOX (IDLE)", FirstPassWithin() + std::chrono::seconds(30))) << Log();
  server_->Deliver(messages);
  ASSERT_TRUE(testing::WaitUntil([&] { return Count(Log(), ": INBOX UID ") == messages.size(); },
                                 std::chrono::seconds(90)))
      << Log();
}

// Every message is judged once, where the log says its level sent it; none is lost or doubled.
// (The verdicts are the daemon's own: its reputation database learns as the messages pass.)
TEST_F(ImapDaemon, TheRealFilterJudgesNewMailAndEachLevelsActionIsDoneOnTheServer) {
  Settings settings = LocalDaemonSettings();
  settings.Levels[3].action = FilterAction::Delete;
  SaveDaemonSettings(settings);
  AddAccount();
  const testing::ShellOutput list = Tool("account list");
  EXPECT_NE(list.out.find("\tplain\tIMAP, filtered in place, Junk folder found on the server\n"), std::string::npos)
      << list.out;
  server_->Deliver({{"Subject: already there", "", "left alone"}});
  std::multiset<std::string> all{"Subject: already there\n\nleft alone\n"};
  std::vector<std::vector<std::string>> messages;
  for (StringList& lines : FixtureMessages()) {
    all.insert(WithoutCr(JoinLines(lines)));
    messages.push_back(std::move(lines));
  }

  ASSERT_NO_FATAL_FAILURE(StartAndJudge(messages));
  const std::string log = Log();
  const std::vector<std::string> junk = server_->FolderTexts("Junk");
  const std::vector<std::string> trash = server_->FolderTexts("Trash");
  const std::vector<std::string> inbox = server_->MessageTexts();
  EXPECT_EQ(junk.size(), Count(log, ": store, moved to Junk")) << log;
  EXPECT_EQ(trash.size(), Count(log, ": delete, moved to Trash")) << log;
  EXPECT_EQ(inbox.size(), 1 + Count(log, ": deliver, left in INBOX")) << log;
  EXPECT_EQ(Count(log, "level 2, index"), junk.size());
  EXPECT_EQ(Count(log, "level 3, index"), trash.size());
  std::multiset<std::string> found = Texts(junk);
  for (const auto* folder : {&trash, &inbox}) found.merge(Texts(*folder));
  EXPECT_EQ(found, all);
  EXPECT_FALSE(junk.empty());

  // Nothing was stored for the local mail client: the mail stays where the user reads it.
  EXPECT_TRUE(StoredMails().empty());
  EXPECT_TRUE(ScanTree(dir_.Folder() + "SPAM", "*.ZOK").empty());
  EXPECT_EQ(fs::status(dir_.Path() / "IMAP.DB").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  ImapLedger ledger(dir_.Folder() + "IMAP.DB");
  const std::vector<MoveRecord> moved = ledger.Moved();
  EXPECT_EQ(moved.size(), junk.size() + trash.size());
  for (const MoveRecord& row : moved) EXPECT_TRUE(row.headers.starts_with("X-KORVANT-")) << row.headers;
}

// What the server holds, as the user's own IMAP program sees it.
struct ServerMessage {
  std::string folder;
  uint32_t uid = 0;
  std::string messageId;
  std::string digest;
};

std::vector<ServerMessage> ServerMessages(int port, const std::vector<std::string>& folders) {
  std::vector<ServerMessage> all;
  for (const std::string& folder : folders) {
    const testing::ShellOutput run =
        RunShell("python3 " + ShellQuoted(std::string(KORVANT_SOURCE_DIR) + "/tests/imap/imap_user.py") + " " +
                 std::to_string(port) + " digests " + ShellQuoted(folder) + " 2>&1");
    EXPECT_EQ(run.status, 0) << run.out;
    for (const std::string& line : SplitLines(run.out)) {
      StringList fields;
      for (size_t start = 0, tab = 0; tab != std::string::npos; start = tab + 1) {
        tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      }
      if (fields.size() != 3) continue;
      all.push_back({folder, static_cast<uint32_t>(std::stoul(fields[0])), fields[1], fields[2]});
    }
  }
  return all;
}

// The INBOX UIDs the log says were handled: judged and acted on, or moved by a run a kill
// ended before its ledger said so.
std::set<uint32_t> HandledUids(const std::string& log) {
  static const std::regex line(": (?:INBOX UID (\\d+): level |the move of INBOX UID (\\d+) to .* left unfinished was done)");
  std::set<uint32_t> uids;
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
    uids.insert(static_cast<uint32_t>(std::stoul((*it)[1].matched ? (*it)[1] : (*it)[2])));
  return uids;
}

// Three kill -9 while 500 new messages are judged and moved: afterwards each message is in
// exactly one folder, every move the ledger records is where it says with the bytes it says,
// every message in Junk and Trash is one the ledger knows, and none was taken for the user's.
TEST_F(ImapDaemon, ThreeKillsDuringFiveHundredMovesLoseNothingAndTheLedgerAgreesWithTheServer) {
  constexpr int kMessages = 500;
  Settings settings = LocalDaemonSettings();
  settings.Levels[3].action = FilterAction::Delete;
  SaveDaemonSettings(settings);
  AddAccount();
  const std::vector<StringList> fixtures = FixtureMessages();
  std::vector<std::vector<std::string>> messages;
  for (int i = 1; i <= kMessages; ++i) {
    StringList lines = fixtures[static_cast<size_t>(i) % fixtures.size()];
    lines.insert(lines.begin(), "Message-ID: <crash-" + std::to_string(i) + "@korvant.test>");
    messages.push_back(std::move(lines));
  }

  // A part of the messages arrives before each kill, which comes once a few of them are
  // handled: the daemon judges them faster than a whole delivery could be watched.
  constexpr size_t kParts = 3, kPart = kMessages / kParts + 1;
  StartDaemon();
  ASSERT_TRUE(WaitForLog("watching INBOX (IDLE)", FirstPassWithin() + std::chrono::seconds(30))) << Log();
  for (size_t part = 0; part < kParts; ++part) {
    const auto begin = messages.begin() + static_cast<std::ptrdiff_t>(part * kPart);
    const auto end = messages.begin() + static_cast<std::ptrdiff_t>(std::min((part + 1) * kPart, messages.size()));
    const size_t before = HandledUids(Log()).size();
    server_->Deliver({begin, end});
    ASSERT_TRUE(testing::WaitUntil([&] { return HandledUids(Log()).size() >= before + 20; },
                                   FirstPassWithin() + std::chrono::seconds(180)))
        << HandledUids(Log()).size() << " handled before kill " << part + 1 << "\n" << Log();
    ::kill(static_cast<pid_t>(daemon_.processId()), SIGKILL);
    ASSERT_TRUE(daemon_.waitForFinished(20000));
    EXPECT_LT(HandledUids(Log()).size(), before + static_cast<size_t>(end - begin)) << "kill " << part + 1 << " came late";
    StartDaemon();
  }
  // A kill between a finished move and its log line leaves that message unlogged for good,
  // so the end is every message logged or, short of that, a log that stopped growing. Each
  // kill can cost at most the lines of the filters in flight.
  constexpr size_t kFiltersAtOnce = WorkerSlots::kLimit;
  size_t handled = 0;
  auto lastNews = std::chrono::steady_clock::now();
  const bool settled = testing::WaitUntil(
      [&] {
        const size_t now = HandledUids(Log()).size();
        if (now != handled) lastNews = std::chrono::steady_clock::now();
        handled = now;
        return handled == kMessages || std::chrono::steady_clock::now() - lastNews > std::chrono::seconds(30);
      },
      FirstPassWithin() + std::chrono::seconds(240));
  ASSERT_TRUE(settled) << handled << " handled\n" << Log();
  ASSERT_GE(handled + kParts * kFiltersAtOnce, static_cast<size_t>(kMessages)) << Log();
  ::kill(static_cast<pid_t>(daemon_.processId()), SIGTERM);
  ASSERT_TRUE(daemon_.waitForFinished(20000));

  const std::vector<ServerMessage> onServer = ServerMessages(server_->ImapPort(), {"INBOX", "Junk", "Trash"});
  std::map<std::string, int> copies;
  for (const ServerMessage& m : onServer) ++copies[m.messageId];
  for (int i = 1; i <= kMessages; ++i) {
    const std::string id = "<crash-" + std::to_string(i) + "@korvant.test>";
    EXPECT_EQ(copies[id], 1) << id << " is in " << copies[id] << " folders";
  }
  EXPECT_EQ(onServer.size(), static_cast<size_t>(kMessages));

  ImapLedger ledger(dir_.Folder() + "IMAP.DB");
  const std::string account = "alice@127.0.0.1:" + std::to_string(server_->ImapPort());
  EXPECT_TRUE(ledger.Unfinished(account).empty());
  std::map<std::pair<std::string, uint32_t>, const ServerMessage*> byPlace;
  for (const ServerMessage& m : onServer) byPlace[{m.folder, m.uid}] = &m;
  const std::vector<MoveRecord> moved = ledger.Moved(account);
  std::set<std::pair<std::string, uint32_t>> recorded;
  for (const MoveRecord& row : moved) {
    auto found = byPlace.find({row.toFolder, row.toUid});
    // A kill between the server's answer and the ledger's leaves the new UID unknown (0)
    // when nothing shows it later; the message must still be in that folder.
    if (row.toUid == 0) {
      found = std::find_if(byPlace.begin(), byPlace.end(), [&](const auto& entry) {
        return entry.first.first == row.toFolder && entry.second->digest == row.digest;
      });
    }
    ASSERT_NE(found, byPlace.end()) << row.messageId << " is not at " << row.toFolder << " UID " << row.toUid;
    EXPECT_EQ(found->second->digest, row.digest) << row.messageId;
    EXPECT_EQ(found->second->messageId, row.messageId);
    EXPECT_TRUE(recorded.insert(found->first).second) << "two rows for " << row.messageId;
  }
  size_t junkAndTrash = 0;
  for (const ServerMessage& m : onServer) junkAndTrash += m.folder != "INBOX" ? 1 : 0;
  EXPECT_EQ(moved.size(), junkAndTrash);
  EXPECT_GT(junkAndTrash, 0u);
  const std::string log = Log();
  EXPECT_EQ(log.find("put there by the user"), std::string::npos) << log;
  EXPECT_EQ(log.find("moved it back out of Junk"), std::string::npos) << log;
}

// A first scan of the last 7 days, cut short by two kill -9 and a SIGTERM: each start goes on
// with the scan's own window, so the old mail among the recent is never judged.
TEST_F(ImapDaemon, AFirstScanCutShortKeepsItsWindowAcrossKills) {
  constexpr int kMessages = 150, kEvery = 5;  // UIDs 5, 10, ... arrived 400 days ago
  SaveDaemonSettings(LocalDaemonSettings());
  AddAccount("--scan-existing 7");
  ASSERT_EQ(RunShell("python3 " + ShellQuoted(std::string(KORVANT_SOURCE_DIR) + "/tests/imap/imap_user.py") + " " +
                     std::to_string(server_->ImapPort()) + " append-series INBOX " + std::to_string(kMessages) + " " +
                     std::to_string(kEvery) + " 400")
                .status,
            0);
  StartDaemon();
  for (const int signal : {SIGKILL, SIGKILL, SIGTERM}) {
    const size_t before = HandledUids(Log()).size();
    ASSERT_TRUE(testing::WaitUntil([&] { return HandledUids(Log()).size() > before || Log().find("watching INBOX") != std::string::npos; },
                                   FirstPassWithin() + std::chrono::seconds(180)))
        << Log();
    ::kill(static_cast<pid_t>(daemon_.processId()), signal);
    ASSERT_TRUE(daemon_.waitForFinished(20000));
    StartDaemon();
  }
  ASSERT_TRUE(WaitForLog("watching INBOX (IDLE)", FirstPassWithin() + std::chrono::seconds(240))) << Log();
  ::kill(static_cast<pid_t>(daemon_.processId()), SIGTERM);
  ASSERT_TRUE(daemon_.waitForFinished(20000));

  const std::string log = Log();
  EXPECT_NE(log.find("the first scan was cut short"), std::string::npos) << log;
  const std::set<uint32_t> handled = HandledUids(log);
  for (uint32_t uid = kEvery; uid <= kMessages; uid += kEvery) EXPECT_EQ(handled.count(uid), 0u) << "old UID " << uid;
  EXPECT_GT(handled.size(), static_cast<size_t>(kMessages / 2)) << log;
  const std::vector<ServerMessage> onServer = ServerMessages(server_->ImapPort(), {"INBOX"});
  size_t oldInInbox = 0;
  for (const ServerMessage& m : onServer) oldInInbox += m.uid % kEvery == 0 ? 1 : 0;
  EXPECT_EQ(oldInInbox, static_cast<size_t>(kMessages / kEvery));
}

// Folders the user sorted on the server teach the learning filter; nothing there changes
// (no message is marked read), and a wrong folder or account is said plainly.
TEST_F(ImapDaemon, LearnsFromTheFoldersOfAnImapAccountWithoutChangingThem) {
  SaveDaemonSettings(LocalDaemonSettings());
  AddAccount();
  const testing::ShellOutput pop3 = Tool("account add 127.0.0.1 " + std::to_string(server_->Port()) + " alice wonderland 300");
  ASSERT_EQ(pop3.status, 0) << pop3.out;
  auto message = [](const std::string& subject, const std::string& body) {
    return std::vector<std::string>{"From: someone@example.test", "Subject: " + subject, "", body};
  };
  server_->DeliverTo("Junk", {message("cheap pills", "buy cheap pills now"), message("casino", "win big at the casino")});
  server_->DeliverTo("Archive", {message("minutes", "the minutes of the meeting")});
  // Saved by the user's program with the day it arrived: ten days ago.
  ASSERT_EQ(RunShell("python3 " + ShellQuoted(std::string(KORVANT_SOURCE_DIR) + "/tests/imap/imap_user.py") + " " +
                     std::to_string(server_->ImapPort()) + " append Archive 10 'last year' 'the minutes of the old meeting'")
                .status,
            0);
  server_->Deliver({message("lunch", "lunch on friday?")});
  server_->DeliverTo("Sent", {{"From: alice@home.test", "To: Friend <friend@example.test>", "Cc: other@example.test",
                               "Message-ID: <sent-1@home.test>", "Subject: plans", "", "private"}});

  struct Row {
    std::string arguments;
    int status;
    std::string output;
  } rows[] = {
      {"--account 1 --spam Junk --ham Archive INBOX --since 3", 0, "learned 4, moved to the other class 0, already known 0"},
      {"--account 1 --spam Junk --ham Archive INBOX", 0, "learned 1, moved to the other class 0, already known 4"},
      {"--account 1 --ham Nowhere", 1, "the server has no folder Nowhere"},
      {"--account 2 --ham INBOX", 255, "account 2 is a POP3 account"},
      {"--account 3 --ham INBOX", 255, "there is no account 3"},
      // Of sent mail only the header fields that name recipients are fetched.
      {"--account 1 --sent Sent", 0, "sent messages: 1 counted, 0 already known"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.arguments);
    const testing::ShellOutput run = Tool("learn " + row.arguments);
    EXPECT_EQ(run.status, row.status) << run.out;
    EXPECT_NE(run.out.find(row.output), std::string::npos) << run.out;
  }
  const testing::ShellOutput status = Tool("learn --status");
  EXPECT_NE(status.out.find("learned spam: 2 "), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("learned ham: 3 "), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("known correspondents: 2 (from 1 sent messages known)"), std::string::npos) << status.out;
  const testing::ShellOutput flags =
      RunShell("python3 " + ShellQuoted(std::string(KORVANT_SOURCE_DIR) + "/tests/imap/imap_user.py") + " " +
               std::to_string(server_->ImapPort()) + " list INBOX");
  EXPECT_NE(flags.out.find("lunch"), std::string::npos) << flags.out;
  EXPECT_EQ(flags.out.find("\\Seen"), std::string::npos) << flags.out;
}

// The running program reads the account's Sent folder while learning is on: whom the user
// wrote to is known in LEARNING.DB without anything marked read on the server.
TEST_F(ImapDaemon, TheSentFolderTellsTheRunningProgramWhomTheUserWritesTo) {
  SaveDaemonSettings(LocalDaemonSettings());
  ASSERT_EQ(Tool("config set EnableBayesianFilter 1").status, 0);
  AddAccount();
  server_->DeliverTo("Sent", {{"From: alice@home.test", "To: Friend <friend@example.test>, other@example.test",
                               "Message-ID: <sent-1@home.test>", "Subject: plans", "", "private"}});
  StartDaemon();
  ASSERT_TRUE(WaitForLog("read the newest 1 of 1 messages in Sent for your correspondents", std::chrono::seconds(60)))
      << Log();
  const testing::ShellOutput status = Tool("learn --status");
  EXPECT_NE(status.out.find("known correspondents: 2 (from 1 sent messages known)"), std::string::npos) << status.out;
  const testing::ShellOutput flags =
      RunShell("python3 " + ShellQuoted(std::string(KORVANT_SOURCE_DIR) + "/tests/imap/imap_user.py") + " " +
               std::to_string(server_->ImapPort()) + " list Sent");
  EXPECT_NE(flags.out.find("plans"), std::string::npos) << flags.out;
  EXPECT_EQ(flags.out.find("\\Seen"), std::string::npos) << flags.out;
}

// What KORVANT moved to Junk is listed with the stored spam; a release moves it back to
// INBOX without $Junk, learns it as ham, and the account's watch leaves it there; deleting
// it is left to the user's mail program.
TEST_F(ImapDaemon, SpamInTheJunkFolderIsListedAndReleasedToTheInbox) {
  Settings settings = LocalDaemonSettings();
  settings.Levels[3].action = FilterAction::Store;
  SaveDaemonSettings(settings);
  AddAccount();
  const std::vector<StringList> messages = FixtureMessages();
  ASSERT_NO_FATAL_FAILURE(StartAndJudge(messages));
  const size_t junk = server_->FolderTexts("Junk").size();
  ASSERT_GE(junk, 2u) << Log();

  const std::string account = "alice@127.0.0.1:" + std::to_string(server_->ImapPort());
  const testing::ShellOutput list = Tool("spam list");
  EXPECT_EQ(list.status, 0) << list.out;
  EXPECT_EQ(Count(list.out, "\tJunk of " + account + "\n"), junk) << list.out;
  EXPECT_NE(list.out.find("0 stored, " + std::to_string(junk) + " in IMAP Junk folders"), std::string::npos) << list.out;
  const size_t id = list.out.find("\nimap-") + 1;
  const std::string first = list.out.substr(id, list.out.find('\t', id) - id);

  const testing::ShellOutput refused = Tool("spam delete " + first);
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_NE(refused.out.find("delete it there with your mail program"), std::string::npos) << refused.out;

  const testing::ShellOutput released = Tool("spam release " + first);
  ASSERT_EQ(released.status, 0) << released.out;
  EXPECT_NE(released.out.find("to INBOX of " + account + " and learned it as ham"), std::string::npos) << released.out;
  EXPECT_EQ(server_->FolderTexts("Junk").size(), junk - 1);
  ASSERT_TRUE(WaitForLog("given back to INBOX before, left alone", std::chrono::seconds(60))) << Log();
  EXPECT_EQ(server_->FolderTexts("Junk").size(), junk - 1) << "the watch moved it back";
  EXPECT_EQ(Log().find("moved it back out of Junk"), std::string::npos) << Log();
  const testing::ShellOutput inbox =
      RunShell("python3 " + ShellQuoted(std::string(KORVANT_SOURCE_DIR) + "/tests/imap/imap_user.py") + " " +
               std::to_string(server_->ImapPort()) + " list INBOX");
  EXPECT_EQ(inbox.out.find("$Junk"), std::string::npos) << inbox.out;
  EXPECT_EQ(Count(Tool("spam list").out, "\tJunk of "), junk - 1);
  const testing::ShellOutput again = Tool("spam release " + first);
  EXPECT_NE(again.status, 0) << again.out;
}

}  // namespace
}  // namespace korvant
