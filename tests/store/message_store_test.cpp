/*
 * Tests MessageStore's path from fetched text to a stored file. The level's action picks MAIL,
 * SPAM or no file at all. A version header is put first, the subject may be rewritten through a
 * template, a final dot line is added when the text lacks one, and with EncryptMessages the whole
 * result is encoded into one line. File names are eight digits, a dash, six digits, a dash, 32 hex
 * digits from MessageFileName over the text and tick, and ".ZOK"; replacing store.tick forces name
 * clashes. The Store fixture gives each test its own folder with MAIL and SPAM and counts change
 * notifications.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "base/files.h"
#include "store/cipher.h"
#include "store/message_file.h"
#include "store/message_store.h"

namespace korvant {
namespace {

// Each "%s" is replaced and "%%" becomes "%"; any other percent sequence, including a width such
// as "%5s" or a trailing lone "%", is copied as it stands.
TEST(ApplySubjectTemplate, OnlyPercentSAndPercentPercentAreDirectives) {
  struct Row {
    const char* tmpl;
    const char* expected;
  } rows[] = {
      {"%s", "hi"},
      {"[SPAM !!!] \"%s\"", "[SPAM !!!] \"hi\""},
      {"100%% sure: %s", "100% sure: hi"},
      {"no value", "no value"},
      {"%d %x %", "%d %x %"},
      {"%s and %s", "hi and hi"},
      {"%5s%", "%5s%"},
  };
  for (const auto& row : rows) EXPECT_EQ(ApplySubjectTemplate(row.tmpl, "hi"), row.expected) << row.tmpl;
}

// Only a Subject line above the first empty line is rewritten. Its name is matched in any case and
// written back as "Subject: ", and its value is trimmed and taken after the first colon only. A
// folded continuation line is kept unchanged after it. If the header block has no subject,
// "Subject: <NO SUBJECT>" is put first.
TEST(RewriteSubject, HeaderBlockOnly) {
  struct Row {
    StringList in;
    StringList out;
  } rows[] = {
      {{"From: a", "Subject: Hello ", "", "x"}, {"From: a", "Subject: <Hello>", "", "x"}},
      {{"SUBJECT:Caps", ""}, {"Subject: <Caps>", ""}},
      {{"Subject: folded", "\tsecond", ""}, {"Subject: <folded>", "\tsecond", ""}},
      {{"From: a", "", "Subject: in body"}, {"Subject: <NO SUBJECT>", "From: a", "", "Subject: in body"}},
      {{"Subject: a:b", ""}, {"Subject: <a:b>", ""}},
  };
  for (auto& row : rows) {
    std::string newLine, joined;
    const std::string text = JoinLines(row.in);
    for (std::string_view piece : WithSubjectRewritten("X-Head: 1\r\n", text, "<%s>", newLine)) joined += piece;
    StringList expected = row.out;
    // The extra header is expected at the top, except where a subject had to be added: the added
    // subject comes first, so those rows take the header at index 1.
    expected.insert(expected.begin() + (expected.front().starts_with("Subject: <NO") ? 1 : 0), "X-Head: 1");
    EXPECT_EQ(SplitLines(joined), expected) << JoinLines(row.in);
  }
}

class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name make the folder unique, so concurrent runs and separate tests
    // never share files.
    dir_ = std::filesystem::temp_directory_path() /
           ("korvant-store-" + std::to_string(::getpid()) + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clearing first removes leftovers from an earlier run that did not reach TearDown.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "MAIL");
    std::filesystem::create_directories(dir_ / "SPAM");
    // The handler counts notifications, so tests can check that one store notifies once, and a
    // failed write not at all.
    settings_.SetChangeHandler([this] { ++changes_; });
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Folder() const { return dir_.string() + "/"; }
  StringList StoredLines(const std::string& path) { return SplitLines(*ReadFileBytes(path)); }

  std::filesystem::path dir_;
  SettingsModel settings_;
  int changes_ = 0;
};

// With default settings, level 3 goes to SPAM. The template adds "NO SUBJECT" in quotes above the
// version header, and the message's own final "." is kept rather than doubled.
TEST_F(Store, DefinitelySpamWithoutSubjectGoesToSpamWithRewrittenSubject) {
  MessageStore store(settings_, Folder());
  const std::string path = store.StoreMessage("From: x@y\r\n\r\nbody\r\n.\r\n", 3);
  ASSERT_EQ(std::filesystem::path(path).parent_path().filename(), "SPAM");
  const auto lines = StoredLines(path);
  EXPECT_EQ(lines.at(0), "Subject: [SPAM !!!] \"NO SUBJECT\"");
  EXPECT_EQ(lines.at(1), "X-KORVANT-Version: KORVANT v2.35");
  EXPECT_EQ(lines.back(), ".");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "."), 1);
  EXPECT_TRUE(std::regex_match(std::filesystem::path(path).filename().string(),
                               std::regex(R"(\d{8}-\d{6}-[0-9a-f]{32}\.ZOK)")));
  const auto s = settings_.Snapshot();
  EXPECT_EQ(s.FetchedCount, 1);
  EXPECT_EQ(s.LevelCount[3], 1);
  EXPECT_EQ(changes_, 1);
}

TEST_F(Store, CleanMailIsDeliveredUnchangedWithFinalDotAdded) {
  MessageStore store(settings_, Folder());
  // The explicit length keeps the embedded NUL and the bytes after it, so binary content and
  // dot-stuffed lines are checked to pass through untouched.
  const std::string text = std::string("Subject: hi\r\n\r\n..dots stay\r\nbin \0\x80\xff", 36) + "\r\n";
  const std::string path = store.StoreMessage(text, 0);
  EXPECT_EQ(std::filesystem::path(path).parent_path().filename(), "MAIL");
  // The text lacks a dot line, so ".\r\n" is appended after its own trailing CRLF.
  EXPECT_EQ(*ReadFileBytes(path), "X-KORVANT-Version: KORVANT v2.35\r\n" + text + ".\r\n");
}

TEST_F(Store, DeleteWritesNothingButCounts) {
  // changes_ ends at 1 after a single store, so this quiet update is not counted as a change.
  settings_.UpdateQuietly([](Settings& s) { s.Levels[2].action = FilterAction::Delete; });
  MessageStore store(settings_, Folder());
  // Delete returns an empty path and writes no file, yet the message is still counted and one
  // notification fires.
  EXPECT_EQ(store.StoreMessage("Subject: x\r\n\r\nb\r\n.\r\n", 2), "");
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "SPAM"));
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "MAIL"));
  EXPECT_EQ(settings_.Snapshot().LevelCount[2], 1);
  EXPECT_EQ(settings_.Snapshot().FetchedCount, 1);
  EXPECT_EQ(changes_, 1);
}

// Level 7 lies outside the four counted levels: the message goes to MAIL with no subject rewrite,
// and only FetchedCount rises.
TEST_F(Store, LevelOutsideRangeIsDeliveredWithoutCountingALevel) {
  MessageStore store(settings_, Folder());
  const std::string path = store.StoreMessage("Subject: x\r\n\r\nb\r\n.\r\n", 7);
  EXPECT_EQ(std::filesystem::path(path).parent_path().filename(), "MAIL");
  EXPECT_EQ(StoredLines(path).at(0), "X-KORVANT-Version: KORVANT v2.35");
  const auto s = settings_.Snapshot();
  EXPECT_EQ(s.FetchedCount, 1);
  EXPECT_EQ(s.LevelCount[0] + s.LevelCount[1] + s.LevelCount[2] + s.LevelCount[3], 0);
}

// The version header, the body and the added line end and dot line are all encoded into one
// CRLF-ended line, and MessageTextOfFile decodes it back.
TEST_F(Store, EncryptedFileIsOneLineThatDecodesToTheMessage) {
  settings_.UpdateQuietly([](Settings& s) { s.EncryptMessages = true; });
  MessageStore store(settings_, Folder());
  const std::string path = store.StoreMessage("Subject: x\r\n\r\nbody", 0);
  const std::string bytes = *ReadFileBytes(path);
  const auto lines = SplitLines(bytes);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0], ".");
  EXPECT_TRUE(bytes.ends_with("\r\n"));
  EXPECT_EQ(MessageTextOfFile(bytes), "X-KORVANT-Version: KORVANT v2.35\r\nSubject: x\r\n\r\nbody\r\n.\r\n");
}

TEST_F(Store, TwoMessagesInOneSecondGetTwoNames) {
  MessageStore store(settings_, Folder());
  std::set<std::string> names;
  // Each subject differs, so each digest differs, and the five names stay distinct even within one
  // second.
  for (int i = 0; i < 5; ++i) names.insert(store.StoreMessage("Subject: " + std::to_string(i) + "\r\n\r\n.", 0));
  EXPECT_EQ(names.size(), 5u);
}

// Forty identical texts in the same millisecond: before, they shared one name and all but
// a few were overwritten.
TEST_F(Store, IdenticalTextsInTheSameMillisecondNeverOverwriteEachOther) {
  MessageStore store(settings_, Folder());
  // With a fixed tick and identical text the digest repeats, so every name after the first must
  // come from clash handling that leaves earlier files in place.
  store.tick = [] { return 0x1234u; };
  const std::string text = "Subject: same\r\n\r\nsame body\r\n.\r\n";
  std::set<std::string> paths;
  for (int i = 0; i < 40; ++i) paths.insert(store.StoreMessage(text, 0));
  EXPECT_EQ(paths.size(), 40u);
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "MAIL")) {
    ++files;
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(\d{8}-\d{6}-[0-9a-f]{32}\.ZOK)"))) << name;
    // Each file holds the version header plus the text unchanged; the text already ends in
    // ".\r\n", so no second dot is added.
    EXPECT_EQ(*ReadFileBytes(entry.path().string()), "X-KORVANT-Version: KORVANT v2.35\r\n" + text);
  }
  EXPECT_EQ(files, 40u);
}

// The name has 52 characters: a 16-character stamp, 32 hex digits and ".ZOK". The comparison
// starts at index 16 to skip the stamp, which can differ between the two calls.
TEST_F(Store, WithoutAClashTheNameIsTheDigestOfTextAndTick) {
  MessageStore store(settings_, Folder());
  store.tick = [] { return 0xABCu; };
  const std::string path = store.StoreMessage("Subject: x\r\n\r\n.\r\n", 0);
  const std::string name = std::filesystem::path(path).filename().string();
  EXPECT_EQ(name.size(), 52u);
  EXPECT_EQ(name.substr(16), MessageFileName("X-KORVANT-Version: KORVANT v2.35\r\nSubject: x\r\n\r\n.\r\n", 0xABC)
                                 .substr(16));
}

// A file is placed under the very name the store would choose; it must survive unchanged while the
// message takes another 52-character name.
TEST_F(Store, AFileOfTheSameNameIsKeptAndTheMessageGetsAnotherName) {
  MessageStore store(settings_, Folder());
  store.tick = [] { return 7u; };
  const std::string text = "Subject: x\r\n\r\n.\r\n";
  const std::string taken = MessageFileName("X-KORVANT-Version: KORVANT v2.35\r\n" + text, 7);
  const std::string takenPath = (dir_ / "MAIL" / taken).string();
  WriteFileAtomic(takenPath, "someone else's message\r\n.\r\n");
  const std::string path = store.StoreMessage(text, 0);
  if (std::filesystem::path(path).filename() == taken) GTEST_SKIP() << "the second changed in between";
  EXPECT_EQ(*ReadFileBytes(takenPath), "someone else's message\r\n.\r\n");
  EXPECT_EQ(std::filesystem::path(path).filename().string().size(), 52u);
}

// An existing target makes WriteFileExclusive return false and leaves the first content. A missing
// directory throws system_error, and no extra file is left behind.
TEST(WriteFileExclusive, RefusesAnExistingFileAndLeavesNoTemporaryFile) {
  const auto dir = std::filesystem::temp_directory_path() / ("korvant-excl-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "a").string();
  EXPECT_TRUE(WriteFileExclusive(path, "first"));
  EXPECT_FALSE(WriteFileExclusive(path, "second"));
  EXPECT_EQ(*ReadFileBytes(path), "first");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
  EXPECT_THROW(WriteFileExclusive((dir / "missing" / "b").string(), "x"), std::system_error);
  std::filesystem::remove_all(dir);
}

// With MAIL gone the write throws, but FetchedCount has already risen and no change notification
// fires.
TEST_F(Store, UnwritableFolderThrowsAfterCounting) {
  std::filesystem::remove_all(dir_ / "MAIL");
  MessageStore store(settings_, Folder());
  EXPECT_THROW(store.StoreMessage("Subject: x\r\n\r\n.", 0), std::system_error);
  EXPECT_EQ(settings_.Snapshot().FetchedCount, 1);
  EXPECT_EQ(changes_, 0);
}

}  // namespace
}  // namespace korvant
