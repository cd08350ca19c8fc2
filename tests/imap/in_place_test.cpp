// An IMAP account filtered in place against a real Dovecot: IDLE, Junk and Trash moves,
// the user's moves learned, folders without SPECIAL-USE, servers without MOVE and UIDPLUS,
// a renumbered INBOX, a restarted server and moves a crash left unfinished.
#include <gtest/gtest.h>

#include <chrono>
#include <utility>

#include "base/digest.h"
#include "base/text.h"
#include "imap/imap_ledger.h"
#include "in_place_test_support.h"

namespace korvant {
namespace {

using testing::DovecotServer;
using testing::InPlaceFixture;
using testing::LevelledMessage;

using Strings = std::vector<std::string>;

class InPlace : public InPlaceFixture {};

TEST_F(InPlace, LeavesExistingMailAndFiltersNewMailAsSoonAsItArrives) {
  StartServer();
  server_->Deliver({LevelledMessage("old spam", 3), LevelledMessage("old mail", 0)});
  StartThread();
  ASSERT_TRUE(WaitForLog("watching INBOX (IDLE)")) << AllLogs();
  EXPECT_EQ(LogCount("first start: the 2 messages in INBOX are left alone"), 1u) << AllLogs();

  const auto delivered = std::chrono::steady_clock::now();
  server_->Deliver({LevelledMessage("clean", 0), LevelledMessage("maybe", 1), LevelledMessage("spam", 2),
                    LevelledMessage("worst", 3)});
  // The interval is five minutes: only IDLE can bring the news this soon.
  ASSERT_TRUE(WaitFor([&] { return Subjects("Trash").size() == 1 && Subjects("Junk").size() == 1; }, 60)) << AllLogs();
  EXPECT_LT(std::chrono::steady_clock::now() - delivered, std::chrono::seconds(30));
  EXPECT_EQ(Subjects("INBOX"), (Strings{"clean", "maybe", "old mail", "old spam"}));
  EXPECT_EQ(Subjects("Junk"), Strings{"spam"});
  EXPECT_EQ(Subjects("Trash"), Strings{"worst"});
  EXPECT_EQ(judged_, 4);

  // Moved unchanged, unread, with the $Junk keyword.
  const Strings junk = Listing("Junk");
  ASSERT_EQ(junk.size(), 1u);
  EXPECT_NE(junk[0].find("$Junk"), std::string::npos) << junk[0];
  EXPECT_EQ(junk[0].find("\\Seen"), std::string::npos) << junk[0];
  EXPECT_EQ(Body("Junk", "spam"), JoinLines(LevelledMessage("spam", 2)));

  const std::string account = "IMAP alice@127.0.0.1:" + std::to_string(server_->ImapPort()) + ": ";
  EXPECT_EQ(LogCount(account + "INBOX UID 3: level 0, index 0.00: deliver, left in INBOX"), 1u) << AllLogs();
  EXPECT_EQ(LogCount(account + "INBOX UID 5: level 2, index 20.00: store, moved to Junk"), 1u) << AllLogs();
  EXPECT_EQ(LogCount(account + "INBOX UID 6: level 3, index 30.00: delete, moved to Trash"), 1u) << AllLogs();

  StopThread();
  ImapLedger ledger(dir_.Folder() + "IMAP.DB");
  const std::vector<MoveRecord> moved = ledger.Moved();
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_EQ(moved[1].subject, "spam");
  EXPECT_EQ(moved[1].toFolder, "Junk");
  EXPECT_TRUE(moved[1].toJunk);
  EXPECT_FALSE(moved[0].toJunk);  // deleted, not spam kept for a look
  EXPECT_EQ(moved[1].toUid, 1u);
  EXPECT_EQ(moved[1].messageId, "<spam@example.test>");
  EXPECT_EQ(moved[1].headers, "X-KORVANT-Status: level 2");
}

// A wrong password: one line with the server's answer and the remedy instead of an error's
// class name, the next try only after the account's interval (servers lock out an address
// that keeps failing), and the owner told how each log-in went.
TEST_F(InPlace, ARefusedLogInNamesTheAnswerAndTheRemedyAndWaitsForTheInterval) {
  StartServer();
  std::vector<std::pair<LogInResult, std::string>> reports;
  const auto report = [&reports](LogInResult result, const std::string& detail) {
    reports.emplace_back(result, detail);
  };
  StartThread([&](TImapInPlaceFilter& t) {
    t.Password = "not the password";
    t.LogInReport = report;
  });
  ASSERT_TRUE(WaitForLog("the server refused the log-in")) << AllLogs();
  ASSERT_TRUE(WaitFor([&] { return !reports.empty(); }));
  EXPECT_EQ(reports[0].first, LogInResult::Refused);
  EXPECT_TRUE(reports[0].second.starts_with("NO [AUTHENTICATIONFAILED]")) << reports[0].second;
  const std::string account = "IMAP alice@127.0.0.1:" + std::to_string(server_->ImapPort()) + ": ";
  EXPECT_EQ(LogCount(account + "the server refused the log-in: " + reports[0].second +
                     "; check the user name and password (Edit on the window's Accounts page, or korvant account "
                     "edit); next try in 300 s"),
            1u)
      << AllLogs();
  EXPECT_EQ(LogCount("EImap"), 0u) << AllLogs();
  EXPECT_EQ(LogCount("connecting again"), 0u) << AllLogs();
  StopThread();

  reports.clear();
  StartThread([&](TImapInPlaceFilter& t) { t.LogInReport = report; });
  ASSERT_TRUE(WaitForLog("watching INBOX")) << AllLogs();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports[0], std::make_pair(LogInResult::LoggedIn, std::string()));
}

// Out of Junk: ham, and never moved back (it comes back with a new UID); into Junk: spam;
// deleted in Junk or moved from it to Trash: nothing.
TEST_F(InPlace, LearnsFromTheUsersMovesAndNeverMovesARescuedMessageAgain) {
  StartServer();
  StartThread();
  ASSERT_TRUE(WaitForLog("watching INBOX"));
  server_->Deliver({LevelledMessage("wanted", 2), LevelledMessage("unwanted", 0), LevelledMessage("junk a", 2),
                    LevelledMessage("junk b", 2)});
  ASSERT_TRUE(WaitFor([&] { return Subjects("Junk").size() == 3; }, 60)) << AllLogs();

  ASSERT_TRUE(User({"move", "Junk", "INBOX", "wanted"}));
  ASSERT_TRUE(WaitForLog("the user moved it back out of Junk: learned as ham")) << AllLogs();
  ASSERT_TRUE(User({"move", "INBOX", "Junk", "unwanted"}));
  ASSERT_TRUE(WaitForLog("put there by the user: learned as spam")) << AllLogs();
  ASSERT_TRUE(User({"delete", "Junk", "junk a"}));
  ASSERT_TRUE(User({"move", "Junk", "Trash", "junk b"}));
  // A message that arrives after the user's moves shows they were all seen.
  server_->Deliver({LevelledMessage("later", 2)});
  ASSERT_TRUE(WaitFor([&] { return Subjects("Junk") == Strings{"later", "unwanted"}; }, 60)) << AllLogs();

  EXPECT_EQ(learned_, (std::vector<std::pair<std::string, bool>>{{"wanted", false}, {"unwanted", true}}));
  EXPECT_EQ(Subjects("INBOX"), Strings{"wanted"});
  EXPECT_EQ(Subjects("Trash"), Strings{"junk b"});
  EXPECT_EQ(judged_, 5);  // the rescued message was not judged again

  // With the learning filter off a rescue is still never undone, but nothing is learned.
  settings_.learning = false;
  ASSERT_TRUE(User({"move", "Junk", "INBOX", "later"}));
  ASSERT_TRUE(WaitForLog("the user moved it back out of Junk; not learned (the learning filter is off)")) << AllLogs();
  EXPECT_EQ(learned_.size(), 2u);
  EXPECT_EQ(Subjects("INBOX"), (Strings{"later", "wanted"}));
}

TEST_F(InPlace, FindsJunkEmailByItsNameWithoutSpecialUse) {
  DovecotServer::Options options;
  options.imapFolders = "junk-email";
  StartServer(options);
  StartThread();
  ASSERT_TRUE(WaitForLog("watching INBOX"));
  server_->Deliver({LevelledMessage("spam", 2), LevelledMessage("worst", 3)});
  ASSERT_TRUE(WaitFor([&] { return Subjects("Junk Email").size() == 1 && Subjects("Deleted Items").size() == 1; }, 60))
      << AllLogs();
  EXPECT_TRUE(Subjects("INBOX").empty());
  EXPECT_EQ(LogCount("created the folder"), 0u) << AllLogs();
}

// Without MOVE: COPY, \Deleted and UID EXPUNGE of exactly the moved message (UIDPLUS); without
// UIDPLUS too, no EXPUNGE at all. The message the user had marked \Deleted stays either way.
TEST_F(InPlace, WithoutMoveTheUsersDeletedMessageSurvives) {
  const std::string base = "IMAP4rev1 LITERAL+ SASL-IR ID ENABLE IDLE NAMESPACE LIST-EXTENDED SPECIAL-USE";
  struct Row {
    const char* name;
    std::string capability;
    bool expunges;
  } rows[] = {{"no MOVE", base + " UIDPLUS", true}, {"no MOVE, no UIDPLUS", base, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    logs_.clear();
    DovecotServer::Options options;
    options.imapCapability = row.capability;
    StartServer(options);
    server_->Deliver({LevelledMessage("marked by the user", 0)});
    ASSERT_TRUE(User({"mark-deleted", "INBOX", "marked by the user"}));
    StartThread();
    ASSERT_TRUE(WaitForLog("watching INBOX"));
    server_->Deliver({LevelledMessage("spam", 2)});
    ASSERT_TRUE(WaitFor([&] { return Subjects("Junk").size() == 1; }, 60)) << AllLogs();
    StopThread();
    const Strings inbox = Listing("INBOX");
    ASSERT_EQ(inbox.size(), row.expunges ? 1u : 2u) << testing::Joined(inbox);
    EXPECT_NE(inbox[0].find("marked by the user"), std::string::npos);
    EXPECT_NE(inbox[0].find("\\Deleted"), std::string::npos);
    EXPECT_EQ(LogCount("neither MOVE nor UIDPLUS"), row.expunges ? 0u : 1u) << AllLogs();
    server_.reset();
  }
}

TEST_F(InPlace, ARenumberedInboxIsLeftAloneAndFilteringGoesOnWithNewMail) {
  StartServer();
  StartThread();
  ASSERT_TRUE(WaitForLog("watching INBOX"));
  server_->Deliver({LevelledMessage("first", 2)});
  ASSERT_TRUE(WaitFor([&] { return Subjects("Junk").size() == 1; }, 60));
  StopThread();
  server_->Deliver({LevelledMessage("before the change", 2)});
  server_->SetUidValidity("INBOX", 4242);
  StartThread();
  ASSERT_TRUE(WaitForLog("the server renumbered INBOX")) << AllLogs();
  server_->Deliver({LevelledMessage("after the change", 2)});
  ASSERT_TRUE(WaitFor([&] { return Subjects("Junk").size() == 2; }, 60)) << AllLogs();
  EXPECT_EQ(Subjects("Junk"), (Strings{"after the change", "first"}));
  EXPECT_EQ(Subjects("INBOX"), Strings{"before the change"});
}

TEST_F(InPlace, AServerRestartedDuringIdleIsConnectedAgain) {
  StartServer();
  StartThread();
  ASSERT_TRUE(WaitForLog("watching INBOX"));
  ASSERT_TRUE(server_->Restart());
  ASSERT_TRUE(WaitForLog("connecting again in")) << AllLogs();
  server_->Deliver({LevelledMessage("after the restart", 2)});
  ASSERT_TRUE(WaitFor([&] { return Subjects("Junk").size() == 1; }, 60)) << AllLogs();
  EXPECT_EQ(LogCount("watching INBOX"), 1u);
}

// A crash between the ledger's "moving" and the server's answer: a move that did not happen is
// judged again, one that did is recorded, and KORVANT's own copy in Junk is not taken for the
// user's.
TEST_F(InPlace, MovesACrashLeftUnfinishedAreCheckedAtTheNextStart) {
  StartServer();
  StartThread();
  ASSERT_TRUE(WaitForLog("watching INBOX"));
  StopThread();
  server_->Deliver({LevelledMessage("not moved", 2)});
  server_->DeliverTo("Junk", {LevelledMessage("moved", 2)});
  const std::string account = "alice@127.0.0.1:" + std::to_string(server_->ImapPort());
  {
    ImapLedger ledger(dir_.Folder() + "IMAP.DB");
    std::vector<MoveRecord> rows(2);
    for (MoveRecord& row : rows) {
      row.account = account;
      row.fromFolder = "INBOX";
      row.toFolder = "Junk";
      row.fromValidity = ledger.Mark(account, "INBOX")->uidValidity;
      row.level = 2;
    }
    rows[0].fromUid = 1;  // still in INBOX
    rows[0].digest = Md5Hex(JoinLines(LevelledMessage("not moved", 2)));
    rows[1].fromUid = 99;  // gone from INBOX: it reached Junk
    rows[1].digest = Md5Hex(JoinLines(LevelledMessage("moved", 2)));
    ledger.BeginMoves(rows);
  }
  StartThread();
  ASSERT_TRUE(WaitFor([&] { return Subjects("Junk").size() == 2; }, 60)) << AllLogs();
  EXPECT_EQ(LogCount("did not happen; the message is judged again"), 1u) << AllLogs();
  EXPECT_EQ(LogCount("was done"), 1u) << AllLogs();
  EXPECT_TRUE(learned_.empty());
  StopThread();
  ImapLedger ledger(dir_.Folder() + "IMAP.DB");
  EXPECT_TRUE(ledger.Unfinished(account).empty());
  EXPECT_EQ(ledger.Moved(account).size(), 2u);
}

TEST_F(InPlace, ADryRunOnlySaysWhatItWouldMove) {
  StartServer();
  StartThread([](TImapInPlaceFilter& t) { t.DryRun = true; });
  ASSERT_TRUE(WaitForLog("watching INBOX"));
  server_->Deliver({LevelledMessage("spam", 2)});
  ASSERT_TRUE(WaitForLog("store, would be moved to Junk (dry run)")) << AllLogs();
  EXPECT_EQ(Subjects("INBOX"), Strings{"spam"});
  EXPECT_TRUE(Subjects("Junk").empty());
}

TEST_F(InPlace, ScanExistingFiltersTheRecentMailAtTheFirstStart) {
  StartServer();
  server_->Deliver({LevelledMessage("recent spam", 2), LevelledMessage("recent mail", 0)});
  StartThread([](TImapInPlaceFilter& t) { t.ScanExistingDays = 7; });
  ASSERT_TRUE(WaitForLog("first start: filtering the 2 messages of the last 7 days")) << AllLogs();
  ASSERT_TRUE(WaitFor([&] { return Subjects("Junk").size() == 1; }, 60)) << AllLogs();
  EXPECT_EQ(Subjects("INBOX"), Strings{"recent mail"});
}

// The same bytes twice (a sender that sent one message two times): the second copy is spam
// like the first, not a message the user took out of Junk; a rescue of either is a rescue.
TEST_F(InPlace, ASecondCopyOfAMovedMessageIsJudgedNotTakenForARescue) {
  StartServer();
  StartThread();
  ASSERT_TRUE(WaitForLog("watching INBOX"));
  server_->Deliver({LevelledMessage("twice", 2)});
  ASSERT_TRUE(WaitFor([&] { return Subjects("Junk").size() == 1; }, 60)) << AllLogs();
  server_->Deliver({LevelledMessage("twice", 2)});
  ASSERT_TRUE(WaitFor([&] { return Subjects("Junk").size() == 2; }, 60)) << AllLogs();
  EXPECT_TRUE(Subjects("INBOX").empty());
  EXPECT_TRUE(learned_.empty());
  EXPECT_EQ(LogCount("which is still there; judged anew"), 1u) << AllLogs();
  ASSERT_TRUE(User({"move", "Junk", "INBOX", "twice"}));
  ASSERT_TRUE(WaitForLog("the user moved it back out of Junk: learned as ham")) << AllLogs();
  server_->Deliver({LevelledMessage("later", 2)});
  ASSERT_TRUE(WaitFor([&] { return Subjects("Junk") == Strings{"later", "twice"}; }, 60)) << AllLogs();
  EXPECT_EQ(Subjects("INBOX"), Strings{"twice"});
}

// Mail without a Message-ID is told apart by its text alone: each is moved, rescued and
// learned as itself, and the ledger keeps its row without an id.
TEST_F(InPlace, MessagesWithoutMessageIdAreMovedAndRecognisedByTheirText) {
  auto withoutId = [](const std::string& subject, int level) {
    std::vector<std::string> lines = LevelledMessage(subject, level);
    std::erase_if(lines, [](const std::string& line) { return line.starts_with("Message-ID:"); });
    return lines;
  };
  StartServer();
  StartThread();
  ASSERT_TRUE(WaitForLog("watching INBOX"));
  server_->Deliver({withoutId("no id a", 2), withoutId("no id b", 2), withoutId("no id c", 0)});
  ASSERT_TRUE(WaitFor([&] { return Subjects("Junk").size() == 2; }, 60)) << AllLogs();
  EXPECT_EQ(Subjects("INBOX"), Strings{"no id c"});

  ASSERT_TRUE(User({"move", "Junk", "INBOX", "no id a"}));
  ASSERT_TRUE(WaitForLog("the user moved it back out of Junk: learned as ham")) << AllLogs();
  ASSERT_TRUE(User({"move", "INBOX", "Junk", "no id c"}));
  ASSERT_TRUE(WaitForLog("put there by the user: learned as spam")) << AllLogs();
  server_->Deliver({withoutId("later", 2)});
  ASSERT_TRUE(WaitFor([&] { return Subjects("Junk").size() == 3; }, 60)) << AllLogs();

  EXPECT_EQ(Subjects("INBOX"), Strings{"no id a"});
  EXPECT_EQ(Subjects("Junk"), (Strings{"later", "no id b", "no id c"}));
  EXPECT_EQ(learned_, (std::vector<std::pair<std::string, bool>>{{"no id a", false}, {"no id c", true}}));
  EXPECT_EQ(judged_, 4);  // the rescued one was not judged again
  StopThread();
  ImapLedger ledger(dir_.Folder() + "IMAP.DB");
  const std::vector<MoveRecord> moved = ledger.Moved();
  ASSERT_EQ(moved.size(), 2u);
  for (const MoveRecord& row : moved) {
    EXPECT_EQ(row.messageId, "") << row.subject;
    EXPECT_EQ(row.digest, Md5Hex(JoinLines(withoutId(row.subject, 2)))) << row.subject;
  }
  const std::string account = "alice@127.0.0.1:" + std::to_string(server_->ImapPort());
  const std::optional<MoveRecord> rescued = ledger.FindByDigest(account, Md5Hex(JoinLines(withoutId("no id a", 2))));
  ASSERT_TRUE(rescued.has_value());
  EXPECT_EQ(rescued->subject, "no id a");
  EXPECT_EQ(rescued->state, MoveState::Rescued);
}

// A first scan cut short goes on with its own window: the old mail stays in INBOX however often
// the scan was interrupted, and new mail is filtered after it.
TEST_F(InPlace, AnInterruptedScanKeepsItsWindow) {
  StartServer();
  for (const char* subject : {"old spam a", "old spam b", "old spam c"})
    ASSERT_TRUE(User({"append", "INBOX", "400", subject, "from long ago", "2"}));
  for (const char* subject : {"recent spam a", "recent spam b"})
    ASSERT_TRUE(User({"append", "INBOX", "0", subject, "from today", "2"}));
  bool interrupted = false;
  StartThread([&](TImapInPlaceFilter& t) {
    t.ScanExistingDays = 7;
    const TImapInPlaceFilter::FilterCallback judge = t.Filter;
    t.Filter = [&, judge](std::string text, TImapInPlaceFilter::VerdictCallback done) {
      if (!std::exchange(interrupted, true)) thread_->Stop();  // as if killed before the mark moved
      judge(std::move(text), std::move(done));
    };
  });
  ASSERT_TRUE(WaitFor([&] { return thread_->isFinished(); }, 60)) << AllLogs();
  StopThread();
  const std::string account = "alice@127.0.0.1:" + std::to_string(server_->ImapPort());
  {
    ImapLedger ledger(dir_.Folder() + "IMAP.DB");
    const std::optional<FolderMark> mark = ledger.Mark(account, "INBOX");
    ASSERT_TRUE(mark.has_value());
    EXPECT_EQ(mark->scanEnd, 5u);
    EXPECT_LT(mark->lastUid, mark->scanEnd);
  }
  for (size_t restart = 1; restart <= 2; ++restart) {
    StartThread([](TImapInPlaceFilter& t) { t.ScanExistingDays = 7; });
    ASSERT_TRUE(WaitFor([&] { return LogCount("watching INBOX") == restart; })) << AllLogs();
    StopThread();
  }
  EXPECT_EQ(LogCount("the first scan was cut short"), 1u) << AllLogs();
  StartThread();
  ASSERT_TRUE(WaitForLog("watching INBOX")) << AllLogs();
  server_->Deliver({LevelledMessage("new spam", 2)});
  ASSERT_TRUE(WaitFor([&] { return Subjects("Junk").size() == 3; }, 60)) << AllLogs();
  EXPECT_EQ(Subjects("Junk"), (Strings{"new spam", "recent spam a", "recent spam b"}));
  EXPECT_EQ(Subjects("INBOX"), (Strings{"old spam a", "old spam b", "old spam c"}));
  ImapLedger ledger(dir_.Folder() + "IMAP.DB");
  EXPECT_EQ(ledger.Mark(account, "INBOX")->scanEnd, 0u);
}

// Taken out of Junk, a message stays in INBOX whoever had put it there: mail in Junk before
// the first start, the user's own move while learning was off, the provider's filing. The
// provider's filing is not learned as the user's word.
TEST_F(InPlace, RescuesHoldWhoeverFiledTheMessage) {
  StartServer();
  server_->DeliverTo("Junk", {LevelledMessage("in junk before", 2)});
  settings_.learning = false;
  StartThread();
  ASSERT_TRUE(WaitForLog("watching INBOX")) << AllLogs();
  server_->Deliver({LevelledMessage("mine", 0)});
  ASSERT_TRUE(WaitForLog("INBOX UID 1: level 0, index 0.00: deliver, left in INBOX")) << AllLogs();
  ASSERT_TRUE(User({"move", "INBOX", "Junk", "mine"}));
  server_->DeliverTo("Junk", {LevelledMessage("filed by the provider", 3)});
  server_->Deliver({LevelledMessage("news", 0)});
  ASSERT_TRUE(WaitForLog("put there by the user; not learned (the learning filter is off)")) << AllLogs();
  ASSERT_TRUE(WaitForLog("filed there without passing through INBOX")) << AllLogs();

  for (const char* subject : {"in junk before", "mine", "filed by the provider"})
    ASSERT_TRUE(User({"move", "Junk", "INBOX", subject})) << subject;
  server_->Deliver({LevelledMessage("later", 2)});
  ASSERT_TRUE(WaitFor([&] { return Subjects("Junk") == Strings{"later"}; }, 60)) << AllLogs();
  EXPECT_EQ(Subjects("INBOX"), (Strings{"filed by the provider", "in junk before", "mine", "news"}));
  EXPECT_TRUE(Subjects("Trash").empty());
  EXPECT_EQ(LogCount("the user moved it back out of Junk; not learned (the learning filter is off)"), 3u) << AllLogs();
  EXPECT_TRUE(learned_.empty());

  // With learning on, the rescues kept while it was off are learned as ham (the user's move of
  // "mine" into Junk went with its message); a rescue of the provider's filing is learned as
  // ham, its filing never as spam.
  settings_.learning = true;
  server_->DeliverTo("Junk", {LevelledMessage("filed again", 2)});
  server_->Deliver({LevelledMessage("news 2", 0)});
  ASSERT_TRUE(WaitFor([&] { return LogCount("filed there without passing through INBOX") == 2; }, 60)) << AllLogs();
  EXPECT_EQ(LogCount("learned 3 of the 4 moves kept while the learning filter was off; 1 dropped"), 1u) << AllLogs();
  ASSERT_TRUE(User({"move", "Junk", "INBOX", "filed again"}));
  ASSERT_TRUE(WaitForLog("the user moved it back out of Junk: learned as ham")) << AllLogs();
  const std::vector<std::pair<std::string, bool>> kept{{"in junk before", false}, {"mine", false},
                                                       {"filed by the provider", false}};
  using Lessons = std::vector<std::pair<std::string, bool>>;
  const auto after = [&] { return Lessons(learned_.begin() + static_cast<std::ptrdiff_t>(kept.size()), learned_.end()); };
  ASSERT_GE(learned_.size(), kept.size());
  EXPECT_EQ(Lessons(learned_.begin(), learned_.begin() + static_cast<std::ptrdiff_t>(kept.size())), kept);
  EXPECT_EQ(after(), (Lessons{{"filed again", false}}));
  EXPECT_EQ(LogCount("put there by the user: learned as spam"), 0u) << AllLogs();

  // The user changes their mind twice: each move is their word again.
  ASSERT_TRUE(User({"move", "INBOX", "Junk", "filed again"}));
  ASSERT_TRUE(WaitForLog("put there by the user: learned as spam")) << AllLogs();
  ASSERT_TRUE(User({"move", "Junk", "INBOX", "filed again"}));
  ASSERT_TRUE(WaitFor([&] { return LogCount("the user moved it back out of Junk: learned as ham") == 2; })) << AllLogs();
  EXPECT_EQ(after(), (Lessons{{"filed again", false}, {"filed again", true}, {"filed again", false}}));
}

// A server that does not say where a moved message went (no UIDPLUS): the copy is looked for
// in its folder by Message-ID and bytes, so a second copy of spam sent to Trash is judged like
// the first, and a rescue of one of two copies is still a rescue.
TEST_F(InPlace, WithoutANewUidASecondCopyIsNotTakenForARescue) {
  StartServer();
  StartThread();
  ASSERT_TRUE(WaitForLog("watching INBOX"));
  server_->Deliver({LevelledMessage("twice", 3)});
  ASSERT_TRUE(WaitFor([&] { return Subjects("Trash").size() == 1; }, 60)) << AllLogs();
  StopThread();
  const std::string account = "alice@127.0.0.1:" + std::to_string(server_->ImapPort());
  {
    ImapLedger ledger(dir_.Folder() + "IMAP.DB");
    std::vector<MoveRecord> rows = ledger.Moved(account);
    ASSERT_EQ(rows.size(), 1u);
    rows[0].toValidity = 0;  // as a server without COPYUID leaves it
    rows[0].toUid = 0;
    ledger.FinishMoves(rows);
  }
  StartThread();
  ASSERT_TRUE(WaitForLog("watching INBOX"));
  server_->Deliver({LevelledMessage("twice", 3)});
  ASSERT_TRUE(WaitFor([&] { return Subjects("Trash").size() == 2; }, 60)) << AllLogs();
  EXPECT_TRUE(Subjects("INBOX").empty());
  EXPECT_TRUE(learned_.empty());
  EXPECT_EQ(LogCount("which is still there; judged anew"), 1u) << AllLogs();

  ASSERT_TRUE(User({"move", "Trash", "INBOX", "twice"}));
  ASSERT_TRUE(WaitForLog("the user moved it back out of Trash: learned as ham")) << AllLogs();
  server_->Deliver({LevelledMessage("later", 2)});
  ASSERT_TRUE(WaitFor([&] { return Subjects("Junk") == Strings{"later"}; }, 60)) << AllLogs();
  EXPECT_EQ(Subjects("INBOX"), Strings{"twice"});
  EXPECT_EQ(Subjects("Trash"), Strings{"twice"});
}

// The user empties and removes the Junk folder KORVANT was told to use, after taking a message
// out of it: the rescue holds, the ledger's rows for the folder are closed with one line, the
// folder is made again and later mail is filtered, all in the same session.
TEST_F(InPlace, AFolderThatIsGoneCostsOneLine) {
  StartServer();
  StartThread([](TImapInPlaceFilter& t) { t.JunkFolder = "Quarantine"; });
  ASSERT_TRUE(WaitForLog("watching INBOX"));
  server_->Deliver({LevelledMessage("spam 1", 2)});
  ASSERT_TRUE(WaitFor([&] { return Subjects("Quarantine").size() == 1; }, 60)) << AllLogs();
  ASSERT_TRUE(User({"create", "Keep"}));
  ASSERT_TRUE(User({"move", "Quarantine", "Keep", "spam 1"}));
  ASSERT_TRUE(User({"delete-folder", "Quarantine"}));
  ASSERT_TRUE(User({"move", "Keep", "INBOX", "spam 1"}));
  ASSERT_TRUE(WaitForLog("the user moved it back out of Quarantine: learned as ham")) << AllLogs();
  ASSERT_TRUE(WaitFor([&] { return LogCount("created the folder Quarantine") == 2; })) << AllLogs();
  EXPECT_EQ(LogCount("the Junk folder Quarantine is gone"), 1u) << AllLogs();
  server_->Deliver({LevelledMessage("spam 2", 2), LevelledMessage("worst", 3)});
  ASSERT_TRUE(WaitFor([&] { return Subjects("Quarantine").size() == 1 && Subjects("Trash").size() == 1; }, 60))
      << AllLogs();
  EXPECT_EQ(Subjects("Quarantine"), Strings{"spam 2"});
  EXPECT_EQ(Subjects("INBOX"), Strings{"spam 1"});
  // Its ledger rows are closed with one line at most: when the folder is made again before
  // they are looked at, they are found there and nothing needs saying (seen on a busy machine).
  EXPECT_LE(LogCount("the folder Quarantine cannot be opened"), 1u) << AllLogs();
  EXPECT_EQ(LogCount("connecting again"), 0u) << AllLogs();
}

// Folder names with an unmatched bracket are legal atoms of a LIST answer.
TEST_F(InPlace, FolderNamesWithBracketsDoNotStopTheAccount) {
  StartServer();
  for (const char* folder : {"[x", "a]b", "[Archive]"}) ASSERT_TRUE(User({"create", folder})) << folder;
  StartThread();
  ASSERT_TRUE(WaitForLog("watching INBOX")) << AllLogs();
  server_->Deliver({LevelledMessage("spam", 2)});
  ASSERT_TRUE(WaitFor([&] { return Subjects("Junk") == Strings{"spam"}; }, 60)) << AllLogs();
  EXPECT_EQ(LogCount("connecting again"), 0u) << AllLogs();
}

// The user empties Junk: at the next day's tidying (here: the next start) the moves of those
// messages leave the spam list; the one still there stays, and so does its sighting.
TEST_F(InPlace, MovesOfMessagesTheUserDeletedLeaveTheSpamList) {
  StartServer();
  StartThread();
  ASSERT_TRUE(WaitForLog("watching INBOX (IDLE)")) << AllLogs();
  server_->Deliver({LevelledMessage("spam kept", 2), LevelledMessage("spam deleted", 2)});
  ASSERT_TRUE(WaitFor([&] { return Subjects("Junk").size() == 2; }, 60)) << AllLogs();
  StopThread();
  {
    ImapLedger ledger(dir_.Folder() + "IMAP.DB");
    ASSERT_EQ(ledger.Moved().size(), 2u);
  }
  ASSERT_TRUE(User({"delete", "Junk", "spam deleted"}));
  StartThread();
  ASSERT_TRUE(WaitForLog("ledger tidied: 1 moved message(s) no longer where they were put")) << AllLogs();
  ASSERT_TRUE(WaitForLog("watching INBOX (IDLE)")) << AllLogs();
  StopThread();
  ImapLedger ledger(dir_.Folder() + "IMAP.DB");
  const std::vector<MoveRecord> moved = ledger.Moved();
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].subject, "spam kept");
  EXPECT_EQ(Subjects("Junk"), Strings{"spam kept"});
}

}  // namespace
}  // namespace korvant
