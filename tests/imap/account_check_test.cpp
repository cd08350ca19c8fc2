// The first day of an IMAP user: `account add` tries the log-in before it saves, `account
// check` and `account folders` say what the server takes and which folders KORVANT uses.
#include <gtest/gtest.h>

#include <cctype>

#include "imap_daemon_fixture.h"

namespace korvant {
namespace {

using testing::DovecotServer;

class AccountCheck : public testing::ImapDaemonFixture {
 protected:
  AccountCheck() : ImapDaemonFixture("korvant-check-") {}

  size_t Accounts() const {
    const testing::ToolResult list = Run("account list");
    size_t rows = 0;  // after the heading, a line per account beginning with its ID
    for (size_t at = list.out.find('\n'); at != std::string::npos && at + 1 < list.out.size(); at = list.out.find('\n', at + 1))
      rows += std::isdigit(static_cast<unsigned char>(list.out[at + 1])) ? 1 : 0;
    return rows;
  }
};

TEST_F(AccountCheck, ARefusedLogInSavesNothingAnUnreachableServerIsSavedWithAWarning) {
  const std::string imap = std::to_string(server_->ImapPort());
  const std::string pop3 = std::to_string(server_->Port());
  struct Row {
    std::string arguments;
    int status;
    const char* says;  // in its output or errors
    bool saved;
  } rows[] = {
      {"account add 127.0.0.1 " + imap + " alice wrong --imap", 1, "refused the log-in", false},
      {"account add 127.0.0.1 " + pop3 + " alice wrong 300", 1, "refused the log-in", false},
      // Another user of the same server: one mailbox is one account.
      {"account add 127.0.0.1 " + imap + " nobody wrong --imap --no-check", 0, "Added account", true},
      {"account add 127.0.0.1 " + std::to_string(testing::FreePort(2000, 4096)) + " alice wonderland --imap", 0,
       "could not be reached", true},
      {"account add 127.0.0.1 " + imap + " alice wonderland --imap", 0, "Junk folder: Junk (the server marks it as Junk)",
       true},
      {"account add 127.0.0.1 " + pop3 + " alice wonderland 300", 0, "log-in accepted", true},
  };
  size_t expected = 0;
  for (const Row& row : rows) {
    const testing::ToolResult run = Run(row.arguments);
    const std::string said = run.out + run.err;
    EXPECT_EQ(run.status, row.status) << row.arguments << "\n" << said;
    EXPECT_NE(said.find(row.says), std::string::npos) << row.arguments << "\n" << said;
    expected += row.saved ? 1 : 0;
    EXPECT_EQ(Accounts(), expected) << row.arguments;
  }
  // An edit that changes the password is checked the same way; one of the options alone is not.
  EXPECT_EQ(Run("account edit 3 127.0.0.1 " + imap + " alice wrong").status, 1);
  EXPECT_EQ(Run("account edit 3 --dry-run").status, 0);
}

TEST_F(AccountCheck, CheckAndFoldersNameTheServersAnswerAndTheFoldersInUse) {
  const std::string imap = std::to_string(server_->ImapPort());
  ASSERT_EQ(Run("account add 127.0.0.1 " + imap + " alice wonderland --imap --no-check").status, 0);
  ASSERT_EQ(Run("account add 127.0.0.1 " + imap + " nobody wrong --imap --no-check").status, 0);

  const testing::ToolResult good = Run("account check 1");
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_NE(good.out.find("log-in accepted"), std::string::npos) << good.out;
  EXPECT_NE(good.out.find("Junk folder: Junk (the server marks it as Junk)"), std::string::npos) << good.out;
  EXPECT_NE(good.out.find("Trash folder: Trash (the server marks it as Trash)"), std::string::npos) << good.out;
  // The test server has neither a Sent folder nor archives.
  EXPECT_NE(good.out.find("Sent folder: none on the server"), std::string::npos) << good.out;
  EXPECT_NE(good.out.find("Archive folders: none on the server"), std::string::npos) << good.out;

  const testing::ToolResult bad = Run("account check 2");
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("refused the log-in"), std::string::npos) << bad.err;

  const testing::ToolResult folders = Run("account folders 1");
  EXPECT_EQ(folders.status, 0) << folders.err;
  EXPECT_NE(folders.out.find("INBOX"), std::string::npos) << folders.out;
  EXPECT_NE(folders.out.find("Junk  [Junk]  <- KORVANT's Junk"), std::string::npos) << folders.out;

  EXPECT_EQ(Run("account check 9").status, 1);
}

}  // namespace
}  // namespace korvant
