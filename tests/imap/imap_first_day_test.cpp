// The first day of a user whose mail is all on IMAP servers: two accounts filtered in place
// start together without tripping over the shared ledger, the welcome mail lands in the INBOX
// the user reads (not in MAIL/) and is never judged, and what a dry run says of a message is
// what `korvant filter --explain` says of the same bytes with the same settings.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "base/files.h"
#include "base/text.h"
#include "imap/in_place_filter.h"
#include "imap_daemon_fixture.h"

namespace korvant {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSecondUser = "bob";
constexpr const char* kSecondPassword = "builder";

class ImapFirstDay : public testing::ImapDaemonFixture {
 protected:
  ImapFirstDay() : ImapDaemonFixture("korvant-firstday-", {std::string(kSecondUser) + ":" + kSecondPassword}) {}

  void AddAccount(const std::string& user, const std::string& password, const std::string& options = {}) {
    const testing::ToolResult added =
        Run("account add 127.0.0.1 " + std::to_string(server_->ImapPort()) + " " + user + " " + password + " --imap " +
            options);
    ASSERT_EQ(added.status, 0) << added.out << added.err;
  }

  size_t LogCount(const std::string& part) const {
    const std::string log = Log();
    size_t count = 0;
    for (size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++count;
    return count;
  }
};

TEST_F(ImapFirstDay, TheWelcomeMailOfAnImapOnlyUserIsInHerInboxAndTwoAccountsShareTheLedger) {
  Settings settings = LocalDaemonSettings();
  settings.WelcomeSent = false;
  SaveDaemonSettings(settings);
  AddAccount("alice", "wonderland");
  AddAccount(kSecondUser, kSecondPassword);
  StartDaemon();
  ASSERT_TRUE(testing::WaitUntil([&] { return LogCount("watching INBOX (IDLE)") == 2; }, std::chrono::seconds(90)))
      << Log();
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        const std::vector<std::string> inbox = server_->MessageTexts();
        return std::any_of(inbox.begin(), inbox.end(), [](const std::string& text) {
          return text.find("Subject: [KORVANT] Your installation was succesfull") != std::string::npos;
        });
      },
      std::chrono::seconds(60)))
      << Log();
  // Whether it came before the watch began or after, nothing judged or moved it.
  server_->Deliver({{"From: a@example.test", "Subject: after the welcome", "", "hello"}});
  ASSERT_TRUE(testing::WaitUntil([&] { return LogCount(": deliver, left in INBOX") == 1; }, std::chrono::seconds(60)))
      << Log();
  const std::string log = Log();
  EXPECT_EQ(LogCount(": level "), 1u) << log;
  EXPECT_EQ(server_->MessageTexts().size(), 2u);
  EXPECT_TRUE(StoredMails("").empty()) << "nothing in MAIL/ for a user who never reads it";
  EXPECT_EQ(log.find("database is locked"), std::string::npos) << log;
  EXPECT_EQ(log.find("connecting again"), std::string::npos) << log;
  EXPECT_NE(log.find("The welcome mail goes to the INBOX of alice@127.0.0.1:"), std::string::npos) << log;
}

// The fixture messages as mail, by their subject.
std::map<std::string, StringList> MessagesBySubject() {
  std::map<std::string, StringList> messages;
  for (const auto& entry : fs::directory_iterator(std::string(KORVANT_SOURCE_DIR) + "/tests/fixtures/html")) {
    if (entry.path().extension() != ".eml") continue;
    StringList lines = SplitLines(ReadFileBytes(entry.path().string()).value_or(""));
    if (!lines.empty() && lines.back() == ".") lines.pop_back();
    const std::string subject = FirstHeaderValue(JoinLines(lines), "Subject");
    if (!subject.empty()) messages.emplace(subject, std::move(lines));
  }
  return messages;
}

// With no network (no blacklists, a name server that never answers) and automatic learning off,
// so the learner is the same for both, every dry-run verdict is the one `filter --explain`
// gives the message with the receipt line the account's fetch puts on top.
TEST_F(ImapFirstDay, ADryRunsVerdictIsTheOneFilterExplainGives) {
  Settings settings = LocalDaemonSettings();
  settings.AutoLearn = "0";
  SaveDaemonSettings(settings);
  AddAccount("alice", "wonderland", "--dry-run");
  const std::map<std::string, StringList> messages = MessagesBySubject();
  ASSERT_GE(messages.size(), 3u);
  StartDaemon();
  ASSERT_TRUE(testing::WaitUntil([&] { return LogCount("watching INBOX (IDLE)") == 1; }, std::chrono::seconds(90)))
      << Log();
  std::vector<StringList> delivered;
  for (const auto& [subject, lines] : messages) delivered.push_back(lines);
  server_->Deliver(delivered);
  ASSERT_TRUE(testing::WaitUntil([&] { return LogCount("(dry run); From ") + LogCount(", left in INBOX; From ") ==
                                              messages.size(); },
                                 std::chrono::seconds(120)))
      << Log();
  const std::regex verdict(R"re(INBOX UID \d+: level (\d), index ([^ :]+)[^\n]*; From "[^\n]*", Subject "((?:[^"\\]|\\.)*)", Message-ID)re");
  size_t compared = 0;
  const std::string log = Log();
  for (std::sregex_iterator it(log.begin(), log.end(), verdict), end; it != end; ++it) {
    const std::string level = (*it)[1], index = (*it)[2], subject = (*it)[3];
    const auto message = std::find_if(messages.begin(), messages.end(),
                                      [&](const auto& m) { return LoggableText(m.first) == subject; });
    ASSERT_NE(message, messages.end()) << subject;
    SCOPED_TRACE(message->first);
    const std::string file = dir_.Folder() + "compare.eml";
    std::ofstream(file, std::ios::binary) << JoinLines(message->second);
    const testing::ToolResult explained = Run("filter --explain --received-from 127.0.0.1 " + file);
    EXPECT_EQ(std::to_string(explained.status), level) << explained.out << explained.err;
    EXPECT_NE(explained.out.find("verdict: level " + level + ", "), std::string::npos) << explained.out;
    const bool indexShown = explained.out.find("INDEX=" + index + ")") != std::string::npos ||
                            explained.out.find("(" + index + ")") != std::string::npos;
    EXPECT_TRUE(indexShown) << "the dry run said index " << index << "\n" << explained.out;
    ++compared;
  }
  EXPECT_EQ(compared, messages.size()) << log;
  EXPECT_EQ(LogCount("network results counted"), 0u) << "no network, no network results";
}

}  // namespace
}  // namespace korvant
