// An IMAP account in fetch mode against a real Dovecot: every INBOX message handed over and
// only then removed (UID EXPUNGE of exactly it), a journal that keeps a broken-off session
// from storing a message twice, a server without UIDPLUS, a message too large to fetch.
#include <gtest/gtest.h>

#include <fstream>

#include "fetch/fetch_journal.h"
#include "fetch_test_support.h"
#include "imap/imap_fetcher.h"
#include "in_place_test_support.h"

namespace korvant {
namespace {

using testing::DovecotServer;
using testing::LevelledMessage;
using Strings = std::vector<std::string>;

class ImapFetch : public testing::InPlaceFixture {
 protected:
  // One pass of a fetcher; returns the subjects handed over.
  Strings Pass(const std::function<bool(const std::string&)>& take = nullptr, size_t maxBytes = 0) {
    Strings handed;
    TImapFetcher fetcher;
    fetcher.FreeOnTerminate = false;
    fetcher.Username = "alice";
    fetcher.Password = password_;
    fetcher.Host = "127.0.0.1";
    fetcher.Port = server_->ImapPort();
    fetcher.MinStartDelayMs = 0;
    fetcher.MaxStartDelayMs = 1;
    fetcher.JournalFile = journal_;
    if (maxBytes > 0) fetcher.MaxMessageBytes = maxBytes;
    fetcher.Debug = [this](const std::string& line) { logs_.push_back(line); };
    fetcher.LogInReport = [this](LogInResult result, const std::string&) { logIns_.push_back(result); };
    fetcher.Message = [&](const std::string& text) {
      if (take && !take(text)) return false;
      handed.push_back(FirstHeaderValue(text, "Subject"));
      EXPECT_TRUE(text.starts_with("X-KORVANT-Received: from 127.0.0.1\r\n")) << text;
      return true;
    };
    testing::RunToEnd(fetcher, std::chrono::seconds(60));
    return handed;
  }

  std::string journal_ = dir_.Folder() + "JOURNAL/imap.UID";
  std::string password_ = "wonderland";
  std::vector<LogInResult> logIns_;
};

TEST_F(ImapFetch, HandsEveryMessageOverAndRemovesOnlyWhatWasTaken) {
  StartServer();
  server_->Deliver({LevelledMessage("one", 0), LevelledMessage("two", 0), LevelledMessage("three", 0)});
  ASSERT_TRUE(User({"mark-deleted", "INBOX", "three"}));  // the user's: neither fetched nor expunged
  const Strings handed = Pass([](const std::string& text) { return text.find("Subject: two") == std::string::npos; });
  EXPECT_EQ(handed, Strings{"one"});
  EXPECT_EQ(Subjects("INBOX"), (Strings{"three", "two"}));
  EXPECT_EQ(LogCount("Failed handling message UID 2 (2 of 2)"), 1u) << AllLogs();
  EXPECT_EQ(Pass(), Strings{"two"});
  EXPECT_EQ(Subjects("INBOX"), Strings{"three"});
}

// A wrong password: the line names the account, the server's answer and the remedy, not an
// error's class name; the owner hears that the log-in was refused.
TEST_F(ImapFetch, ARefusedLogInNamesTheAnswerAndTheRemedy) {
  StartServer();
  server_->Deliver({LevelledMessage("one", 0)});
  password_ = "not the password";
  EXPECT_TRUE(Pass().empty());
  EXPECT_EQ(LogCount("IMAP account alice at host 127.0.0.1 on port " + std::to_string(server_->ImapPort()) +
                     ": the server refused the log-in: NO [AUTHENTICATIONFAILED]"),
            1u)
      << AllLogs();
  EXPECT_EQ(LogCount("; check the user name and password (Edit on the window's Accounts page, or korvant account "
                     "edit)"),
            1u)
      << AllLogs();
  EXPECT_EQ(LogCount("EImap"), 0u) << AllLogs();
  EXPECT_EQ(logIns_, std::vector<LogInResult>{LogInResult::Refused});
  password_ = "wonderland";
  EXPECT_EQ(Pass(), Strings{"one"});
  EXPECT_EQ(logIns_.back(), LogInResult::LoggedIn);
}

// A session that broke off after the hand-over: the journal says the message is safe here,
// so the next session removes it without handing it over again.
TEST_F(ImapFetch, AJournalledMessageIsRemovedNotStoredAgain) {
  StartServer();
  server_->Deliver({LevelledMessage("stored before", 0), LevelledMessage("new", 0)});
  std::filesystem::create_directories(dir_.Path() / "JOURNAL");
  {
    ImapClient client;
    client.SetAccount("alice", "wonderland", "127.0.0.1", server_->ImapPort());
    client.Connect(10000);
    FetchJournal(journal_).Add(std::to_string(client.Select("INBOX").uidValidity) + ":1");
    client.Logout();
  }
  EXPECT_EQ(Pass(), Strings{"new"});
  EXPECT_TRUE(Subjects("INBOX").empty());
  EXPECT_EQ(LogCount("1 message(s) on 127.0.0.1 on port"), 1u) << AllLogs();
  EXPECT_EQ(FetchJournal(journal_).Size(), 0u);
}

TEST_F(ImapFetch, WithoutUidplusFetchedMessagesStayMarkedDeletedAndAreNotFetchedAgain) {
  DovecotServer::Options options;
  options.imapCapability = "IMAP4rev1 LITERAL+ SASL-IR IDLE NAMESPACE MOVE";
  StartServer(options);
  server_->Deliver({LevelledMessage("one", 0)});
  EXPECT_EQ(Pass(), Strings{"one"});
  const Strings inbox = Listing("INBOX");
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_NE(inbox[0].find("\\Deleted"), std::string::npos);
  EXPECT_EQ(LogCount("has no UIDPLUS"), 1u) << AllLogs();
  EXPECT_TRUE(Pass().empty());
}

TEST_F(ImapFetch, AMessageTooLargeToFetchStaysOnTheServer) {
  StartServer();
  std::vector<std::string> big = LevelledMessage("big", 0);
  big.push_back(std::string(300000, 'x'));
  server_->Deliver({big, LevelledMessage("small", 0)});
  EXPECT_EQ(Pass(nullptr, 100000), Strings{"small"});
  EXPECT_EQ(Subjects("INBOX"), Strings{"big"});
  EXPECT_EQ(LogCount("message UID 1 (1 of 2) is larger than 100000 bytes; it stays on the server"), 1u) << AllLogs();
}

}  // namespace
}  // namespace korvant
