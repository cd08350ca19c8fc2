// korvant learn, and korvant filter with the box "Enable bayesian filtering", as a user
// runs them on a data folder.
#include <gtest/gtest.h>

#include <QProcess>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/text.h"
#include "learn/correspondents.h"
#include "learn/learner.h"
#include "learning_cli_fixture.h"

namespace korvant {
namespace {

namespace fs = std::filesystem;

// Every test message is built here with CRLF line ends and fixed From and To headers, so the spam
// and ham texts differ only in subject and body words.
std::string Message(const std::string& subject, const std::string& body) {
  return "From: someone@example.test\r\nTo: me@example.test\r\nSubject: " + subject + "\r\n\r\n" + body + "\r\n";
}
// The number goes into both subject and body, so message i is a distinct message; a repeated
// number would be counted as already known rather than learned again.
std::string SpamText(int i) {
  return Message("Cheap meds winner " + std::to_string(i), "Claim your casino prize now, viagra pharmacy bonus " + std::to_string(i));
}
std::string HamText(int i) {
  return Message("Project meeting " + std::to_string(i), "Agenda for the quarterly planning minutes, see attached " + std::to_string(i));
}

// Adds one shortcut to the shared fixture, which gives each test its own data folder and runs the
// program on it.
class LearnCli : public testing::LearningCliTest {
 protected:
  // Files are named train/spam/0.eml onward and train/ham/0.eml onward, so a second call in the
  // same test rewrites the same names and only the numbers above the earlier counts are new mail.
  void LearnSynthetic(int spam, int ham) { LearnMade(spam, ham, SpamText, HamText); }
};

// The outputs taken first are with the box off, which is the default; every later stage must
// reproduce them byte for byte.
TEST_F(LearnCli, BoxOffTooLittleLearnedOrAnUnusableDatabaseLeaveTheOutputByteIdentical) {
  std::vector<std::string> files;
  for (const char* name : {"html/alternative.eml", "html/html_only.eml", "mime/encoded_subject.eml", "mime/links.eml"})
    files.push_back(std::string(KORVANT_SOURCE_DIR) + "/tests/fixtures/" + name);
  // A synthetic spam is added beside the fixture messages so that at least one sample is mail the
  // learner would call spam.
  files.push_back(Write("spam.eml", SpamText(99)));
  std::vector<std::string> before;
  for (const auto& f : files) before.push_back(Filtered(f));

  ASSERT_EQ(Korvant({"config", "set", "EnableBayesianFilter", "1"}).status, 0);
  // Nineteen of each class is below the minimum of twenty, so the learner must stay silent even
  // with the box ticked.
  LearnSynthetic(19, 19);  // one short of the minimum of each
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(Filtered(files[i]), before[i]) << files[i];

  // The real database is replaced by 4096 bytes that are not a learning database, to check that
  // filtering treats an unusable file as if the box were off.
  fs::remove(Database());
  Write("data/" + std::string(kLearningDatabaseName), std::string(4096, 'Z'));
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(Filtered(files[i]), before[i]) << files[i];
  // Only --debug reveals why the filter is off; the plain filter output above must carry no trace
  // of it.
  const Result debug = Korvant({"filter", files[0].c_str(), "--no-network", "--debug"});
  EXPECT_NE(debug.err.find("Learning filter off:"), std::string::npos) << debug.err;
  EXPECT_NE(debug.err.find("not a learning database"), std::string::npos) << debug.err;
  const Result learn = Korvant({"learn", "--spam", files[0].c_str()});
  // Learning must refuse a file it cannot read as its database, rather than start a new one over
  // it.
  EXPECT_EQ(learn.status, 255);
  EXPECT_NE(learn.err.find("not a learning database"), std::string::npos) << learn.err;
  // The size is unchanged, so the refusal left the foreign file as it was.
  EXPECT_EQ(fs::file_size(Database()), 4096u);
}

// Said first, in plain words: a box that is off, and what the learner still lacks.
TEST_F(LearnCli, LearnAndItsStatusSayWhenTheBoxIsOffAndWhatIsStillLacking) {
  // The expected notice includes its trailing newline, so a partial match of the wording does not
  // pass.
  const std::string off = "The learning filter is off (EnableBayesianFilter 0): what is learned is kept but not used; "
                          "korvant config set EnableBayesianFilter 1 turns it on\n";
  // Each case gives the box value, the mail to learn, whether the off notice must appear, and the
  // line saying what the learner still lacks.
  struct Case {
    const char* box;
    int spam, ham;
    bool saysOff;
    const char* lacking;
  };
  // With the box off only the learner's own minimum of 20 is reported: 25 spam is enough, and 20
  // minus 8 ham gives 12. With the box on, the weighting's 30 is reported: 30 minus 25 gives 5
  // spam and 30 minus 8 gives 22 ham.
  const Case cases[] = {
      {"0", 25, 8, true, "the learner needs 12 more ham before it acts (at least 20 of each)\n"},
      {"1", 25, 8, false, "the learned weighting needs 5 more spam and 22 more ham (at least 30 of each)\n"},
      {"1", 30, 30, false, "the learner acts: it has at least 20 spam and 20 ham\n"},
  };
  // The cases share one data folder and run in order. The second rewrites the same 25 spam and 8
  // ham, which are already known, so its totals stay 25/8. The third adds spam 25 to 29 and ham 8
  // to 29, reaching 30/30.
  for (const Case& c : cases) {
    ASSERT_EQ(Korvant({"config", "set", "EnableBayesianFilter", c.box}).status, 0);
    LearnSynthetic(c.spam, c.ham);
    // Learning the spam folder again changes no totals, since every file in it is known, so both
    // commands must print the same notices.
    for (const QStringList& command : {QStringList{"learn", "--status"},
                                       QStringList{"learn", "--spam", (dir_ / "train/spam").c_str()}}) {
      const Result r = Korvant(command);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out.find(off) != std::string::npos, c.saysOff) << c.box << " " << c.spam << "/" << c.ham << "\n" << r.out;
      EXPECT_NE(r.out.find(c.lacking), std::string::npos) << r.out;
    }
  }
}

// The request to learn the mail already sorted is stored on the account for the running
// korvant's watch to carry out; it is for accounts whose mail stays on the server.
TEST_F(LearnCli, LearnExistingIsARequestOnAnImapAccountThatKeepsItsMail) {
  ASSERT_EQ(Korvant({"account", "add", "imap.example.test", "993", "me", "pw", "--imap", "--no-check",
                     "--learn-existing", "30"})
                .status,
            0);
  // The stored day count is echoed back in the account list.
  EXPECT_NE(Korvant({"account", "list"}).out.find("learns the mail you already sorted of the last 30 days"),
            std::string::npos);
  // The flag without a day count is also accepted on an IMAP account.
  const Result bare = Korvant({"account", "add", "imap2.example.test", "993", "me", "pw", "--imap", "--no-check",
                               "--learn-existing"});
  EXPECT_EQ(bare.status, 0) << bare.err;
  // No --imap makes this a POP account, and the request is refused for it.
  const Result pop = Korvant({"account", "add", "pop.example.test", "995", "me", "pw", "300", "--no-check", "--learn-existing"});
  EXPECT_NE(pop.status, 0);
  EXPECT_NE(pop.err.find("are for IMAP accounts"), std::string::npos) << pop.err;
  // An IMAP account in fetch mode keeps no mail on the server, so there is nothing there to learn
  // from.
  const Result fetched = Korvant({"account", "add", "imap3.example.test", "993", "me", "pw", "--imap", "--imap-mode",
                                  "fetch", "--no-check", "--learn-existing"});
  EXPECT_NE(fetched.status, 0);
  EXPECT_NE(fetched.err.find("a fetched account keeps no mail on the server"), std::string::npos) << fetched.err;
  // A day count that is not a number is refused.
  EXPECT_NE(Korvant({"account", "edit", "1", "--learn-existing", "soon"}).status, 0);
  // Account 1 is the first one added, the only one given a day count, so once its request is
  // removed the wording with a day count must be gone from the list.
  ASSERT_EQ(Korvant({"account", "edit", "1", "--no-learn-existing"}).status, 0);
  EXPECT_EQ(Korvant({"account", "list"}).out.find("learns the mail you already sorted of the last"), std::string::npos);
}

TEST_F(LearnCli, WithEnoughLearnedTheIndicatorShowsAndMovesTheLevel) {
  ASSERT_EQ(Korvant({"config", "set", "EnableBayesianFilter", "1"}).status, 0);
  // Twenty of each class is exactly the minimum at which the learner acts.
  LearnSynthetic(20, 20);
  // Number 500 lies outside the learned range 0 to 19, so these messages are new to the learner
  // while sharing its vocabulary.
  const std::string spam = Write("new-spam.eml", SpamText(500));
  const std::string ham = Write("new-ham.eml", HamText(500));
  const Result spamRun = Korvant({"filter", spam.c_str(), "--no-network", "--summary"});
  const Result hamRun = Korvant({"filter", ham.c_str(), "--no-network", "--summary"});
  EXPECT_NE(spamRun.out.find("Bayesian filter: 100 % spam"), std::string::npos) << spamRun.out;
  EXPECT_NE(hamRun.out.find("Bayesian filter: 0 % spam"), std::string::npos) << hamRun.out;
  // The exit status follows the verdict: the spam run must end at 2 or above, the ham run at 0.
  EXPECT_GE(spamRun.status, 2);
  EXPECT_EQ(hamRun.status, 0);
}

TEST_F(LearnCli, FilesFoldersMboxAndMaildirAreLearnedOnceAndBadInputIsSkippedWithAReason) {
  // The mbox holds two messages. ">From the body" is a quoted line, and "From 2pm to 4pm" lacks
  // the usual From-line form, so neither starts a third message.
  Write("in/mbox", "From a@b Mon Jan  1 00:00:00 2024\n" + SpamText(1) + "\n>From the body\n\nFrom 2pm to 4pm\n\n" +
                       "From c@d Tue Jan  2 00:00:00 2024\n" + SpamText(2));
  Write("in/empty.mbox", "");
  Write("in/maildir/cur/1:2,S", SpamText(3));
  Write("in/maildir/new/2", SpamText(4));
  // Files under a Maildir's tmp are not read; only cur and new count.
  Write("in/maildir/tmp/ignored", SpamText(5));
  std::string binary(70000, '\0');
  // The bytes are not text, so the file is reported as not a mail message.
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 31u % 251u);
  Write("in/picture.bin", binary);
  const std::string unreadable = Write("in/maildir/new/3", SpamText(6));
  // With no permission bits, a reader that is not root cannot open this file.
  fs::permissions(unreadable, fs::perms::none);
  // Root reads the file regardless of its permission bits, so the expected counts depend on who
  // runs the test.
  const bool rootReadsAnyway = ::geteuid() == 0;

  const Result first = Korvant({"learn", "--spam", (dir_ / "in/mbox").c_str(), (dir_ / "in/empty.mbox").c_str(),
                                (dir_ / "in/maildir").c_str(), (dir_ / "in/picture.bin").c_str()});
  // Status 1 means mail was learned but some input was skipped.
  EXPECT_EQ(first.status, 1) << first.err;
  // The mbox gives 2 messages, cur/1 gives 1 and new/2 gives 1, which makes 4. The unreadable
  // new/3 is a fifth only for root; otherwise it is the third skipped item, after the empty mbox
  // and the binary file.
  const int learned = rootReadsAnyway ? 5 : 4;
  EXPECT_NE(first.out.find("learned " + std::to_string(learned) + ","), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("skipped " + std::string(rootReadsAnyway ? "2" : "3")), std::string::npos) << first.out;
  EXPECT_NE(first.err.find("picture.bin: not a mail message"), std::string::npos) << first.err;
  EXPECT_NE(first.err.find("empty.mbox: empty file"), std::string::npos) << first.err;
  EXPECT_EQ(first.err.find("\r"), std::string::npos);  // no progress line when stderr is no terminal

  // The same inputs a second time learn nothing; each message is recognised as already known.
  const Result again = Korvant({"learn", "--spam", (dir_ / "in/mbox").c_str(), (dir_ / "in/maildir").c_str()});
  EXPECT_NE(again.out.find("learned 0, moved to the other class 0, already known " + std::to_string(learned)),
            std::string::npos)
      << again.out;
  // The two mbox messages, learned as spam before, are moved to ham instead of being counted
  // twice.
  const Result moved = Korvant({"learn", "--ham", (dir_ / "in/mbox").c_str()});
  EXPECT_NE(moved.out.find("moved to the other class 2"), std::string::npos) << moved.out;
  // Forgetting drops the two mbox messages, which were the only ham, so the ham total falls back
  // to zero.
  const Result forgot = Korvant({"learn", "--forget", (dir_ / "in/mbox").c_str()});
  EXPECT_NE(forgot.out.find("forgotten 2"), std::string::npos) << forgot.out;
  EXPECT_EQ(Learner(Database()).Totals().hamMessages, 0u);

  // A missing path ends with status 1 and a reason, like any other skipped input.
  const Result missing = Korvant({"learn", "--ham", (dir_ / "nowhere").c_str()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("does not exist"), std::string::npos);
  // Learn with no mail and no action is refused as a usage error.
  EXPECT_EQ(Korvant({"learn"}).status, 255);
}

TEST_F(LearnCli, KilledWhileLearningLeavesADatabaseThatOpensAndScores) {
  // Every file is learned as spam whatever its text; alternating the two texts only varies the
  // words.
  for (int i = 0; i < 3000; ++i) Write("many/" + std::to_string(i) + ".eml", i % 2 ? SpamText(i) : HamText(i));
  QProcess p;
  // The process is started directly rather than through Korvant(), which waits for the end; it
  // therefore needs its own --data-dir.
  p.start(KORVANT_BINARY, {"learn", "--spam", (dir_ / "many").c_str(), "--data-dir", Data().c_str()});
  ASSERT_TRUE(p.waitForStarted(10000));
  // Killed in the middle: once some messages are in, long before all are.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The database is opened for reading while the learner writes it, every 20 ms, until at least 50
  // spam are recorded or 30 seconds pass.
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!fs::exists(Database())) continue;
    if (Learner(Database()).Totals().spamMessages >= 50) break;
  }
  ::kill(static_cast<pid_t>(p.processId()), SIGKILL);
  p.waitForFinished(10000);

  // Opening the database must succeed even though the writer was killed mid-run.
  Learner learner(Database());
  const uint32_t learned = learner.Totals().spamMessages;
  // If all 3000 were learned before the kill, the check below would prove nothing.
  EXPECT_LT(learned, 3000u) << "the learning ended before the kill; nothing was tested";
  const Result rest = Korvant({"learn", "--spam", (dir_ / "many").c_str()});
  EXPECT_EQ(rest.status, 0) << rest.err;
  // The rerun must count as already known exactly what the totals held after the kill, so what was
  // recorded matches what had been committed.
  EXPECT_NE(rest.out.find("already known " + std::to_string(learned)), std::string::npos) << rest.out;
}

}  // namespace
}  // namespace korvant

namespace korvant {
namespace {

// The daemon filters the drop folder's messages with the box ticked, but learns nothing by
// itself from the rules alone: plain English no rule matches (an index of 0) is exactly
// what plain spam looks like to them, and the learner, knowing nothing yet, is silent.
TEST_F(LearnCli, DaemonLearnsNothingByItselfFromTheRulesAlone) {
  ASSERT_EQ(Korvant({"config", "set", "EnableBayesianFilter", "1"}).status, 0);
  ASSERT_EQ(Korvant({"config", "set", "EnableExternalBlacklist", "0"}).status, 0);
  ASSERT_EQ(Korvant({"config", "set", "DnsServers", "127.0.0.1:9"}).status, 0);  // nothing answers: no waits
  // The edit port is derived from the process id to keep parallel runs apart: with pid 12345,
  // 12345 % 2900 is 745, giving port 1845, and every result lies between 1100 and 3999.
  ASSERT_EQ(Korvant({"config", "set", "PortEdit", std::to_string(1100 + ::getpid() % 2900).c_str()}).status, 0);
  ASSERT_EQ(Korvant({"config", "set", "EnableInternalWhitelist", "1"}).status, 0);
  // The whitelisted address appears nowhere in the dropped message, so the whitelist plays no part
  // in its verdict.
  ASSERT_EQ(Korvant({"config", "set", "InternalWhitelist", "colleague@example.test"}).status, 0);
  // Files in data/DEBUG are the drop folder the daemon reads; this message has no From header.
  Write("data/DEBUG/plain.eml",
        "To: me@example.test\r\nSubject: notes from the meeting\r\n\r\nHello, here are the notes from the meeting we had "
        "today. We agreed that the team will finish the report by Friday.\r\n");
  QProcess daemon;
  daemon.start(KORVANT_BINARY, {"--headless", "--data-dir", Data().c_str()});
  ASSERT_TRUE(daemon.waitForStarted(10000));
  // The drop folder is read at the first fetch pass, 15 s after the start.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool filed = false;
  // Every 200 ms the test checks whether data/MAIL exists and holds anything. The error_code
  // overloads keep a missing folder from throwing.
  while (std::chrono::steady_clock::now() < deadline && !filed) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::error_code error;
    filed = fs::exists(dir_ / "data" / "MAIL", error) && !fs::is_empty(dir_ / "data" / "MAIL", error);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // learning follows the filing
  ::kill(static_cast<pid_t>(daemon.processId()), SIGTERM);
  ASSERT_TRUE(daemon.waitForFinished(20000));
  // This is checked only after the daemon is stopped, so a failure here does not leave it running.
  ASSERT_TRUE(filed);
  // If nothing was learned, the database may never have been created; either way no ham may have
  // been added.
  if (fs::exists(Database())) {
    EXPECT_EQ(Learner(Database()).Totals().hamMessages, 0u);
  }
}

}  // namespace
}  // namespace korvant

namespace korvant {
namespace {

TEST_F(LearnCli, AFiftyMegabyteMessageIsLearnedAndAddsOnlyBoundedTokens) {
  std::string big = Message("huge", "");
  // Reserving 51 MiB up front keeps the 50 MiB string from being regrown over and over.
  big.reserve(size_t{51} << 20);
  // Each line is about 25 bytes and carries a different numbered word, so 50 MiB is roughly two
  // million distinct words, and the stored token count must still stay within TokenLimits' default
  // maxTokens.
  for (int i = 0; big.size() < (size_t{50} << 20); ++i) big += "word" + std::to_string(i) + " filler text\r\n";
  Write("big.eml", big);
  const Result r = Korvant({"learn", "--spam", (dir_ / "big.eml").c_str()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("learned 1,"), std::string::npos) << r.out;
  EXPECT_LE(Learner(Database()).Totals().tokens, TokenLimits{}.maxTokens);
}

}  // namespace
}  // namespace korvant

namespace korvant {
namespace {

// From names a prize domain, but Reply-To is the address the test whitelists. The subject and body
// carry money, capital letters and a removal line, and the number makes each message distinct.
std::string ForgedReplyToSpam(int i) {
  return "From: Prize Centre <winner" + std::to_string(i) +
         "@prizes.example>\r\nReply-To: colleague@example.test\r\nTo: me@example.test\r\n"
         "Subject: $$$ You are a WINNER - claim your cash prize now !!!\r\n\r\n"
         "Congratulations!!! You have been selected to receive $1,000,000 CASH. This is not spam.\r\n"
         "Click here to claim your prize: http://claim.prizes.example/win?id=" + std::to_string(i) + "\r\n"
         "To be removed from our mailing list click here to remove. 100% FREE, no obligation.\r\n";
}

// Spam with a forged Reply-To of a whitelisted address is delivered as the whitelist says,
// but teaches the learner nothing: neither the database nor the verdicts of other spam change.
TEST_F(LearnCli, ForgedReplyToSpamInTheDropFolderIsNotLearned) {
  ASSERT_EQ(Korvant({"config", "set", "EnableBayesianFilter", "1"}).status, 0);
  ASSERT_EQ(Korvant({"config", "set", "EnableExternalBlacklist", "0"}).status, 0);
  ASSERT_EQ(Korvant({"config", "set", "DnsServers", "127.0.0.1:9"}).status, 0);
  // The offset of 7 moves this daemon's port away from the one the earlier daemon test derived
  // from the same process id.
  ASSERT_EQ(Korvant({"config", "set", "PortEdit", std::to_string(1100 + (::getpid() + 7) % 2900).c_str()}).status, 0);
  ASSERT_EQ(Korvant({"config", "set", "EnableInternalWhitelist", "1"}).status, 0);
  ASSERT_EQ(Korvant({"config", "set", "InternalWhitelist", "colleague@example.test"}).status, 0);
  // With 20 of each class learned, the learner acts, so its verdicts on the other spam could shift
  // if the forged mail were learned.
  LearnSynthetic(20, 20);
  std::vector<std::string> otherSpam;
  for (int i = 0; i < 3; ++i) otherSpam.push_back(Write("other/" + std::to_string(i) + ".eml", ForgedReplyToSpam(900 + i)));
  std::vector<std::string> before;
  // These outputs are taken before the daemon runs, so any learning from the drop folder would
  // show up as a difference at the end.
  for (const auto& f : otherSpam) before.push_back(Filtered(f));
  // The full store status is saved so that the token total and the automatic ham count can be
  // compared afterwards.
  const StoreStatus learned = Learner(Database()).Status();

  const int kForged = 20;
  for (int i = 0; i < kForged; ++i) Write("data/DEBUG/forged" + std::to_string(i) + ".eml", ForgedReplyToSpam(i));
  QProcess daemon;
  daemon.start(KORVANT_BINARY, {"--headless", "--data-dir", Data().c_str()});
  ASSERT_TRUE(daemon.waitForStarted(10000));
  // The drop folder is read at the first fetch pass, 15 s after the start.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  size_t delivered = 0;
  // Delivered mail is counted from zero on every pass, so the loop ends when all 20 files carry
  // the whitelisted status or 90 seconds pass.
  while (std::chrono::steady_clock::now() < deadline && delivered < kForged) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::error_code error;
    delivered = 0;
    // A delivered file that cannot be read counts as an empty string and is not counted.
    for (fs::directory_iterator it(dir_ / "data" / "MAIL", error), end; !error && it != end; it.increment(error))
      delivered += ReadFileBytes(it->path().string()).value_or("").find("NOT SPAM (WHITELISTED)") != std::string::npos;
  }
  ::kill(static_cast<pid_t>(daemon.processId()), SIGTERM);
  ASSERT_TRUE(daemon.waitForFinished(20000));
  ASSERT_EQ(delivered, static_cast<size_t>(kForged)) << "the whitelist delivers them";

  const StoreStatus after = Learner(Database()).Status();
  EXPECT_EQ(after.totals.hamMessages, learned.totals.hamMessages);
  EXPECT_EQ(after.totals.spamMessages, learned.totals.spamMessages);
  EXPECT_EQ(after.totals.tokens, learned.totals.tokens);
  // Automatic ham must stay at zero: the whitelist verdict alone must not make the daemon learn
  // these messages as ham.
  EXPECT_EQ(after.automaticHam, 0u);
  for (size_t i = 0; i < otherSpam.size(); ++i) EXPECT_EQ(Filtered(otherSpam[i]), before[i]) << otherSpam[i];
}

TEST_F(LearnCli, StatusAndPruneReportTheDatabase) {
  const Result empty = Korvant({"learn", "--status"});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_NE(empty.out.find("learned spam: 0"), std::string::npos) << empty.out;
  // A fresh data folder reports zero counts and no learning time instead of failing.
  EXPECT_NE(empty.out.find("last learning: never"), std::string::npos) << empty.out;
  LearnSynthetic(3, 2);
  const Result status = Korvant({"learn", "--status"});
  EXPECT_NE(status.out.find("learned spam: 3 (0 automatically)"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("learned ham: 2"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("(by hand)"), std::string::npos) << status.out;
  // The size of the database is given in megabytes.
  EXPECT_NE(status.out.find(" MB)"), std::string::npos) << status.out;
  const Result pruned = Korvant({"learn", "--prune"});
  EXPECT_EQ(pruned.status, 0) << pruned.err;
  // Five messages' worth of tokens leaves nothing to prune.
  EXPECT_NE(pruned.out.find("pruned 0 tokens"), std::string::npos) << pruned.out;
  // Only the owner may have any access to the database; every group and others bit must be clear.
  EXPECT_EQ(fs::status(Database()).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
}

// The Message-ID is built from the number, so a reply can name a sent message by its In-Reply-To
// header.
std::string SentText(int i, const std::string& to) {
  return "From: Me <me@example.test>\r\nTo: " + to + "\r\nSubject: note " + std::to_string(i) +
         "\r\nMessage-ID: <sent-" + std::to_string(i) + "@example.test>\r\n\r\nPrivate words " + std::to_string(i) +
         "\r\n";
}

TEST_F(LearnCli, SentMailMakesKnownCorrespondentsOnceAndFilterOnlyReadsThem) {
  ASSERT_EQ(Korvant({"config", "set", "EnableBayesianFilter", "1"}).status, 0);
  Write("sent/mbox", "From me Mon Dec 14 10:00:00 2026\n" + SentText(1, "Friend <Friend@Example.net>") +
                         "\nFrom me Mon Dec 14 10:01:00 2026\n" + SentText(2, "friend@example.net, other@example.org"));
  Write("sent/maildir/cur/1:2,S", SentText(3, "\"Other\" <other@example.org>"));
  const Result first = Korvant({"learn", "--sent", (dir_ / "sent/mbox").c_str(), (dir_ / "sent/maildir").c_str()});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find("sent messages: 3 counted, 0 already known"), std::string::npos) << first.out;
  const Result again = Korvant({"learn", "--sent", (dir_ / "sent/mbox").c_str(), (dir_ / "sent/maildir").c_str()});
  // A second run recognises all three sent messages and counts no recipient again.
  EXPECT_NE(again.out.find("sent messages: 0 counted, 3 already known"), std::string::npos) << again.out;
  const Result status = Korvant({"learn", "--status"});
  EXPECT_NE(status.out.find("known correspondents: 2 (from 3 sent messages known)"), std::string::npos) << status.out;
  // Sent mail only records correspondents; it adds nothing to the ham count.
  EXPECT_NE(status.out.find("learned ham: 0"), std::string::npos) << "sent mail is no ham: " << status.out;

  const std::string reply = Write("reply.eml", "From: friend@example.net\r\nTo: me@example.test\r\n"
                                               "In-Reply-To: <sent-2@example.test>\r\nSubject: Re: note\r\n\r\nYes.\r\n");
  const std::string notReply = Write("plain.eml", "From: friend@example.net\r\nTo: me@example.test\r\n"
                                                  "Subject: hello\r\n\r\nYes.\r\n");
  // The reply is from a known correspondent and answers a sent message, so --explain shows the
  // correspondent term.
  const Result explained = Korvant({"filter", "--explain", reply.c_str(), "--no-network"});
  EXPECT_NE(explained.out.find("-1.0000"), std::string::npos) << "twice written to: half of -2; " << explained.out;
  EXPECT_NE(explained.out.find("known correspondent"), std::string::npos) << explained.out;
  // The same sender without an In-Reply-To link gets no correspondent term, so being known is not
  // enough by itself.
  const Result plain = Korvant({"filter", "--explain", notReply.c_str(), "--no-network"});
  EXPECT_EQ(plain.out.find("known correspondent"), std::string::npos) << plain.out;
  // Filtering changed nothing in the database.
  CorrespondentStore store(Database());
  // The mixed-case recipient was counted under the lower-case address.
  EXPECT_EQ(store.TimesWritten("friend@example.net"), 2u);
  EXPECT_EQ(store.Totals().sentMessages, 3u);
}

// A Sent mbox of many messages and one to a crowd: read message by message in batches.
TEST_F(LearnCli, AManyMessageSentMboxAndAMessageToTenThousandAreBounded) {
  std::string mbox;
  // Recipient p(i % 700) gives 700 distinct addresses. p0 is written to at i = 0, 700, and so on
  // up to 19600, which is 28 steps, so 29 times.
  for (int i = 0; i < 20000; ++i)
    mbox += "From me Mon Dec 14 10:00:00 2026\n" + SentText(i, "p" + std::to_string(i % 700) + "@example.net") + "\n";
  std::string crowd;
  // Ten thousand comma-separated recipients go into the To header of one more message.
  for (int i = 0; i < 10000; ++i) crowd += (i ? ", c" : "c") + std::to_string(i) + "@example.org";
  mbox += "From me Mon Dec 14 10:00:00 2026\n" + SentText(99999, crowd);
  Write("sent.mbox", mbox);
  const Result r = Korvant({"learn", "--sent", (dir_ / "sent.mbox").c_str()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("sent messages: 20001 counted"), std::string::npos) << r.out;
  CorrespondentStore store(Database());
  // Only the first 1000 crowd addresses are kept, c0 to c999, beside the 700 from the loop.
  EXPECT_EQ(store.Totals().correspondents, 700u + 1000u);
  EXPECT_EQ(store.TimesWritten("p0@example.net"), 29u);
  EXPECT_EQ(store.TimesWritten("c999@example.org"), 1u);
  // c1000 is the first address past the limit, so it was never counted.
  EXPECT_EQ(store.TimesWritten("c1000@example.org"), 0u);
}

}  // namespace
}  // namespace korvant
