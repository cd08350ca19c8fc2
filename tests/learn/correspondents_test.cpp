#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "learn/correspondents.h"
#include "learn/learner.h"
#include "temp_dir.h"

namespace korvant {
namespace {

using Strings = std::vector<std::string>;

int64_t Today() {
  using namespace std::chrono;
  return duration_cast<days>(system_clock::now().time_since_epoch()).count();
}

SentMessage Sent(Strings recipients, std::string messageId, int64_t day = 0) {
  return {std::move(recipients), std::move(messageId), day};
}

TEST(Correspondents, AddressesAreLowerCasedAndNothingElseIsFolded) {
  struct Case {
    const char* address;
    const char* normalized;
  } cases[] = {
      {"Friend@Example.COM", "friend@example.com"},
      {"  friend@example.com  ", "friend@example.com"},
      {"friend@example.com.evil.test", "friend@example.com.evil.test"},  // stays another address
      {"fr1end@example.com", "fr1end@example.com"},
      {"friend@exampIe.com", "friend@exampie.com"},  // a capital I is an i, not an l
      {"fri\xc3\xa9nd@example.com", "fri\xc3\xa9nd@example.com"},  // non-ASCII kept as it is
      {"friend", ""},
      {"@example.com", ""},
      {"friend@", ""},
      {"fri end@example.com", ""},
      {"friend@exa\x01mple.com", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizedAddress(c.address), c.normalized) << c.address;
}

TEST(Correspondents, ASentMessageNamesEveryRecipientOnceWhateverTheSyntax) {
  const std::string header =
      "From: Me <me@home.test>\r\n"
      "To: \"Doe, Jane\" <Jane@Example.com>, bob@example.org (Bob),\r\n"
      "\tCarol <carol@example.net>\r\n"
      "Cc: team: dave@example.com, erin@example.com;, jane@example.com\r\n"
      "Bcc: <frank@example.com>\r\n"
      "Bcc: grace@example.com\r\n"
      "Message-ID: <abc.123@home.test>\r\n"
      "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\n"
      "Subject: To: nobody@example.com\r\n"
      "\r\n"
      "To: body@example.com\r\n";
  const SentMessage sent = ReadSentMessage(header);
  EXPECT_EQ(sent.recipients, (Strings{"jane@example.com", "bob@example.org", "carol@example.net", "dave@example.com",
                                      "erin@example.com", "frank@example.com", "grace@example.com"}));
  EXPECT_EQ(sent.messageId, "abc.123@home.test");
  EXPECT_EQ(sent.day, 20801);  // 2026-12-14
}

TEST(Correspondents, AMessageToTenThousandKeepsTheFirstThousand) {
  std::string header = "To: ";
  for (int i = 0; i < 10000; ++i) header += (i ? ", r" : "r") + std::to_string(i) + "@example.com";
  header += "\r\nMessage-ID: <crowd@home.test>\r\n\r\n";
  const SentMessage sent = ReadSentMessage(header);
  ASSERT_EQ(sent.recipients.size(), 1000u);
  EXPECT_EQ(sent.recipients.front(), "r0@example.com");
  EXPECT_EQ(sent.messageId, "crowd@home.test");

  // A field beyond the bound ends at its last whole address, never at a part of one.
  CorrespondentLimits small;
  small.maxFieldBytes = 40;  // inside the second address
  const SentMessage cut = ReadSentMessage("To: aaaaaaaaaa@example.com, bbbbbbbbbb@example.com, cccccccccc@example.com\r\n\r\n", small);
  EXPECT_EQ(cut.recipients, (Strings{"aaaaaaaaaa@example.com"}));
}

TEST(Correspondents, AnAnswerNamesWhatItAnswersInReplyToFirstThenTheNewestReferences) {
  const std::string header =
      "In-Reply-To: <b@x> (comment)\r\n"
      "References: <old@x> <mid@x>\r\n <b@x>\r\n"
      "\r\n";
  EXPECT_EQ(AnsweredMessageIds(header), (Strings{"b@x", "b@x", "mid@x", "old@x"}));
  CorrespondentLimits two;
  two.maxReferencesPerMessage = 2;
  EXPECT_EQ(AnsweredMessageIds(header, two), (Strings{"b@x", "b@x"}));
  EXPECT_TRUE(AnsweredMessageIds("Subject: hi\r\n\r\nIn-Reply-To: <b@x>\r\n").empty());
}

TEST(Correspondents, StrengthGrowsWithHowOftenTheUserWrote) {
  EXPECT_EQ(CorrespondentStrength(0), 0.0);
  EXPECT_DOUBLE_EQ(CorrespondentStrength(1), 0.25);
  EXPECT_DOUBLE_EQ(CorrespondentStrength(2), 0.5);
  EXPECT_DOUBLE_EQ(CorrespondentStrength(4), 0.75);
  EXPECT_DOUBLE_EQ(CorrespondentStrength(8), 1.0);
  EXPECT_DOUBLE_EQ(CorrespondentStrength(1000), 1.0);
}

TEST(CorrespondentStore, CountsEachSentMessageOnceAndKnowsItsAnswers) {
  TempDir dir;
  const std::string path = dir.File("L.DB");
  TokenStore tables(path);
  CorrespondentStore store(path);
  EXPECT_EQ(store.TimesWritten("friend@example.com"), 0u) << "no key yet: nobody is known";
  EXPECT_FALSE(store.AnswersSent({"s1@home.test"}));

  SentReport report = store.RecordSent({Sent({"friend@example.com", "other@example.org"}, "s1@home.test"),
                                        Sent({"friend@example.com"}, "s2@home.test"), Sent({"friend@example.com"}, "")});
  EXPECT_EQ(report.messages, 3u);
  EXPECT_EQ(report.recipients, 4u);
  report = store.RecordSent({Sent({"friend@example.com"}, "s1@home.test")});
  EXPECT_EQ(report.messages, 0u);
  EXPECT_EQ(report.alreadyKnown, 1u);

  EXPECT_EQ(store.TimesWritten("Friend@Example.com"), 3u);
  EXPECT_EQ(store.TimesWritten("other@example.org"), 1u);
  EXPECT_EQ(store.TimesWritten("friend@example.com.evil.test"), 0u);
  EXPECT_TRUE(store.AnswersSent({"unknown@x", "s2@home.test"}));
  EXPECT_FALSE(store.AnswersSent({"S2@home.test"}));
  EXPECT_EQ(store.Totals().correspondents, 2u);
  EXPECT_EQ(store.Totals().sentMessages, 2u);

  // Another process sees the same, under the same key.
  CorrespondentStore other(path);
  EXPECT_EQ(other.TimesWritten("friend@example.com"), 3u);

  // Nothing of the user's mail stands in the file in plain text.
  std::ifstream file(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), {});
  std::ifstream wal(path + "-wal", std::ios::binary);
  bytes.append(std::istreambuf_iterator<char>(wal), {});
  for (const char* secret : {"friend", "example", "home.test"}) EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
}

// The filter keeps its look-ups prepared between messages: a store that found nobody must
// see what another process records later, and a row it read must not hold its view of the
// file at that moment.
TEST(CorrespondentStore, AReaderSeesWhatAnotherProcessRecordsLater) {
  TempDir dir;
  const std::string path = dir.File("L.DB");
  TokenStore tables(path);
  CorrespondentStore reader(path);
  CorrespondentStore writer(path);
  EXPECT_FALSE(reader.KnowsAnyone());
  EXPECT_EQ(reader.TimesWritten("friend@example.com"), 0u);
  EXPECT_FALSE(reader.AnswersSent({"s1@home.test"}));

  writer.RecordSent({Sent({"friend@example.com"}, "s1@home.test")});
  EXPECT_TRUE(reader.KnowsAnyone()) << "the key written by another process";
  EXPECT_EQ(reader.TimesWritten("friend@example.com"), 1u);
  EXPECT_TRUE(reader.AnswersSent({"s1@home.test"}));

  writer.RecordSent({Sent({"friend@example.com"}, "s2@home.test")});
  EXPECT_EQ(reader.TimesWritten("friend@example.com"), 2u);
  EXPECT_TRUE(reader.AnswersSent({"s2@home.test"}));
  EXPECT_FALSE(reader.AnswersSent({"s3@home.test"}));
}

TEST(CorrespondentStore, EachDatabaseHasItsOwnKey) {
  TempDir dir;
  std::vector<std::unique_ptr<TokenStore>> tables;
  std::vector<std::unique_ptr<CorrespondentStore>> stores;
  for (const char* name : {"A.DB", "B.DB"}) {
    tables.push_back(std::make_unique<TokenStore>(dir.File(name)));
    stores.push_back(std::make_unique<CorrespondentStore>(dir.File(name)));
    stores.back()->RecordSent({Sent({"friend@example.com"}, "s1@home.test")});
  }
  const std::string a = dir.File("A.DB"), b = dir.File("B.DB");
  ASSERT_EQ(std::system(("test \"$(sqlite3 '" + a + "' 'SELECT hash FROM correspondents')\" != "
                         "\"$(sqlite3 '" + b + "' 'SELECT hash FROM correspondents')\"").c_str()),
            0);
  ASSERT_EQ(std::system(("test \"$(sqlite3 '" + a + "' 'SELECT length(key) FROM correspondent_key')\" = 64").c_str()), 0);
}

TEST(CorrespondentStore, StaysWithinItsLimits) {
  TempDir dir;
  const std::string path = dir.File("L.DB");
  TokenStore tables(path);
  CorrespondentLimits limits;
  limits.keptSentMessages = 3;
  limits.maxCorrespondents = 4;
  limits.staleDays = 100;
  CorrespondentStore store(path, limits);
  const int64_t today = Today();
  std::vector<SentMessage> batch;
  for (int i = 0; i < 6; ++i)
    batch.push_back(Sent({"p" + std::to_string(i) + "@example.com"}, "s" + std::to_string(i) + "@home.test", today - 6 + i));
  batch.push_back(Sent({"ancient@example.com"}, "old@home.test", today - 500));
  store.RecordSent(batch);
  EXPECT_EQ(store.Totals().sentMessages, 3u);
  EXPECT_EQ(store.Totals().correspondents, 4u);
  EXPECT_EQ(store.TimesWritten("ancient@example.com"), 0u) << "not written to for longer than staleDays";
  EXPECT_EQ(store.TimesWritten("p0@example.com"), 0u) << "the least recent go first";
  EXPECT_EQ(store.TimesWritten("p5@example.com"), 1u);
  EXPECT_TRUE(store.AnswersSent({"s5@home.test"}));
  EXPECT_FALSE(store.AnswersSent({"s2@home.test"})) << "only the newest sent Message-IDs are kept";
  EXPECT_EQ(store.Prune(today + 98), 2u) << "p2 and p3 grew stale";

  // The table is full: what is older than every kept sent message may have been counted and
  // forgotten, so it is not counted again; newer mail is.
  const SentReport again = store.RecordSent({Sent({"p0@example.com"}, "s0@home.test", today - 6),
                                             Sent({"p9@example.com"}, "s9@home.test", today)});
  EXPECT_EQ(again.older, 1u);
  EXPECT_EQ(again.messages, 1u);
  EXPECT_EQ(store.TimesWritten("p0@example.com"), 0u);
  EXPECT_EQ(store.TimesWritten("p9@example.com"), 1u);
}

// Whose From counts: the address the user wrote to, and only with authentication or as an
// answer to the user's own mail.
TEST(Learner, AKnownCorrespondentNeedsAuthenticationOrAnAnswer) {
  TempDir dir;
  Learner learner(dir.File("L.DB"));
  for (int i = 0; i < 8; ++i)
    learner.Correspondents().RecordSent({Sent({"friend@example.com"}, "s" + std::to_string(i) + "@home.test")});
  learner.Correspondents().RecordSent({Sent({"once@example.com"}, "once@home.test")});
  struct Case {
    const char* name;
    const char* from;
    const char* header;
    bool authenticated;
    double strength;
  } cases[] = {
      {"authenticated", "friend@example.com", "", true, 1.0},
      {"neither authenticated nor an answer", "friend@example.com", "", false, 0},
      {"an answer", "friend@example.com", "In-Reply-To: <s3@home.test>\r\n", false, 1.0},
      {"an answer by its References", "friend@example.com", "References: <x@y> <s7@home.test>\r\n", false, 1.0},
      {"an answer to something else", "friend@example.com", "In-Reply-To: <s3@other.test>\r\n", false, 0},
      {"written to once", "once@example.com", "", true, 0.25},
      {"a stranger, authenticated", "stranger@example.com", "", true, 0},
      {"a stranger answering", "stranger@example.com", "In-Reply-To: <s3@home.test>\r\n", false, 0},
      {"other domain", "friend@example.org", "", true, 0},
      {"subdomain trick", "friend@example.com.evil.test", "", true, 0},
      {"other local part", "friend2@example.com", "In-Reply-To: <s3@home.test>\r\n", false, 0},
  };
  for (const Case& c : cases) {
    const std::string text = std::string("From: ") + c.from + "\r\n" + c.header + "Subject: hi\r\n\r\nbody\r\n";
    EXPECT_DOUBLE_EQ(learner.KnownCorrespondent(text, c.from, c.authenticated), c.strength) << c.name;
  }
}

// The schema of the release before known correspondents, with one learned message and its inputs.
constexpr const char* kVersion3Database =
    "CREATE TABLE totals(id INTEGER PRIMARY KEY CHECK(id = 1), spam INTEGER NOT NULL, ham INTEGER NOT NULL,"
    " last_learned INTEGER NOT NULL DEFAULT 0, last_source INTEGER, last_pruned_day INTEGER NOT NULL DEFAULT 0);"
    "INSERT INTO totals(id, spam, ham) VALUES(1, 0, 1);"
    "CREATE TABLE tokens(hash INTEGER PRIMARY KEY, spam INTEGER NOT NULL, ham INTEGER NOT NULL,"
    " last_seen INTEGER NOT NULL);"
    "INSERT INTO tokens VALUES(12345, 0, 1, 20000);"
    "CREATE TABLE messages(digest TEXT PRIMARY KEY, class INTEGER NOT NULL, learned_day INTEGER NOT NULL,"
    " tokens BLOB NOT NULL, learned_at INTEGER NOT NULL DEFAULT 0, source INTEGER NOT NULL DEFAULT 0,"
    " seq INTEGER NOT NULL DEFAULT 0) WITHOUT ROWID;"
    "CREATE INDEX messages_seq ON messages(seq);"
    "INSERT INTO messages VALUES('d1', 0, 20000, x'', 0, 0, 1);"
    "CREATE TABLE lists(digest TEXT PRIMARY KEY, tokens BLOB NOT NULL);"
    "CREATE TABLE inputs(digest TEXT PRIMARY KEY, rules TEXT NOT NULL, facts INTEGER NOT NULL,"
    " indicators INTEGER NOT NULL, learner_before REAL) WITHOUT ROWID;"
    "INSERT INTO inputs VALUES('d1', 'linking image from external source\t2\n', 3, 1, 0.2);"
    "CREATE TABLE weights(name TEXT PRIMARY KEY, weight REAL NOT NULL);"
    "INSERT INTO weights VALUES('(learning filter log-odds)', 1.5);"
    "CREATE TABLE weighting(id INTEGER PRIMARY KEY CHECK(id = 1), fitted_at INTEGER NOT NULL,"
    " spam INTEGER NOT NULL, ham INTEGER NOT NULL, printed_wrong INTEGER NOT NULL);"
    "INSERT INTO weighting VALUES(1, 1765000000, 30, 30, 2);"
    "PRAGMA user_version=3;";

TEST(CorrespondentStore, ADatabaseOfTheReleaseBeforeIsUpgradedInPlaceWithNothingLost) {
  TempDir dir;
  const std::string path = dir.File("L.DB");
  ASSERT_EQ(std::system(("sqlite3 '" + path + "' \"" + kVersion3Database + "\"").c_str()), 0);
  {
    Learner learner(path);
    EXPECT_EQ(learner.Totals().hamMessages, 1u);
    EXPECT_EQ(learner.Correspondents().Totals().correspondents, 0u);
    learner.Correspondents().RecordSent({Sent({"friend@example.com"}, "s1@home.test")});
  }
  ASSERT_EQ(std::system(("test \"$(sqlite3 '" + path + "' 'PRAGMA user_version')\" = 4").c_str()), 0);
  TokenStore reopened(path);
  EXPECT_EQ(reopened.CountsOf({12345})[0].ham, 1u);
  EXPECT_EQ(reopened.KnownAs("d1"), MessageClass::Ham);
  EXPECT_TRUE(reopened.Weights()->Fitted());
  EXPECT_EQ(reopened.Weights()->Weight(kLearnerInput), 1.5);
  EXPECT_EQ(reopened.Weights()->Weight(kCorrespondentInput), kCorrespondentStartingWeight);
  const std::vector<TrainingRow> rows = reopened.TrainingRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].inputs.fromAuthenticated);
  EXPECT_TRUE(rows[0].inputs.mailingList);
  EXPECT_EQ(rows[0].inputs.knownCorrespondent, 0.0);
  EXPECT_EQ(CorrespondentStore(path).TimesWritten("friend@example.com"), 1u);
}

TEST(WeightStore, TheCorrespondentsStrengthIsKeptWithTheInputs) {
  TempDir dir;
  const std::string path = dir.File("L.DB");
  TokenStore store(path);
  WeightInputs inputs;
  inputs.fromAuthenticated = true;
  inputs.knownCorrespondent = 0.75;
  store.Learn("d1", {1, 2}, MessageClass::Ham);
  store.RememberInputs("d1", inputs, std::nullopt);
  const std::vector<TrainingRow> rows = store.TrainingRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].inputs.fromAuthenticated);
  EXPECT_FALSE(rows[0].inputs.mailingList);
  EXPECT_DOUBLE_EQ(rows[0].inputs.knownCorrespondent, 0.75);
}

}  // namespace
}  // namespace korvant
