/*
 * Tests how quarantined spam is released and how message files are read for learning.
 * UnrewrittenSubject undoes a level's subject template, and ReleasedText uses the current Settings
 * to restore the subject and replace the status header. IsMboxFromLine decides where an mbox
 * message starts. ForEachMessage is fed files through a temporary path and reports each message,
 * or the reason it was skipped, to a callback.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/message_sources.h"
#include "app/spam_folder.h"
#include "learn/learner.h"

namespace korvant {
namespace {

// The template's single %s must match with its fixed text on both sides. "%%" stands for a literal
// "%". Two values, no value, or a subject shorter than the frame give nullopt rather than a guess.
TEST(SpamFolder, TheLevelsTemplateIsUndoneOnlyWhenItFitsExactly) {
  struct Case {
    const char* subject;
    const char* subjectTemplate;
    std::optional<std::string> original;
  } cases[] = {
      {"[SPAM !!!] \"Lunch?\"", "[SPAM !!!] \"%s\"", "Lunch?"},
      {"[SPAM !!!] \"\"", "[SPAM !!!] \"%s\"", ""},
      {"100% off: Lunch", "100%% off: %s", "Lunch"},        // "%%" stood for "%"
      {"Lunch?", "[SPAM !!!] \"%s\"", std::nullopt},         // the user changed it since
      {"[SPAM] a [SPAM] a", "[SPAM] %s [SPAM] %s", std::nullopt},  // two values: ambiguous
      {"fixed text", "fixed text", std::nullopt},           // no value in the template
      {"[S] \"", "[S] \"%s\"", std::nullopt},                // shorter than the template's frame
  };
  for (const Case& c : cases) EXPECT_EQ(UnrewrittenSubject(c.subject, c.subjectTemplate), c.original) << c.subject;
}

TEST(SpamFolder, ReleasedTextRestoresTheSubjectOfItsLevelAndSaysWhen) {
  Settings settings;  // level 3 writes "[SPAM !!!] \"%s\""
  const std::string stored =
      "X-KORVANT-Status: THIS MESSAGE IS DEFINETLY SPAM (INDEX=9.00)\r\nSubject: [SPAM !!!] \"Hi\"\r\n\r\nbody\r\n.\r\n";
  // Default Settings make level 3 rewrite the subject, so releasing strips the frame back to "Hi".
  const std::string released = ReleasedText(stored, settings);
  EXPECT_TRUE(released.starts_with("X-KORVANT-Released: ")) << released;
  EXPECT_NE(released.find("\r\nX-KORVANT-Status: THIS MESSAGE IS NOT SPAM (RELEASED)\r\n"), std::string::npos) << released;
  EXPECT_EQ(released.find("DEFINETLY"), std::string::npos) << released;
  EXPECT_NE(released.find("\r\nSubject: Hi\r\n"), std::string::npos) << released;
  // Everything after the headers, including the closing dot line, is kept as stored.
  EXPECT_TRUE(released.ends_with("\r\nbody\r\n.\r\n")) << released;

  // With subject rewriting off for this level, the stored subject is left exactly as it is.
  settings.Levels[3].alterSubject = false;  // this level never rewrote it: nothing to undo
  EXPECT_NE(ReleasedText(stored, settings).find("Subject: [SPAM !!!] \"Hi\""), std::string::npos);
}

// A From line starts a message only when a sender is followed by a date with a time, with or
// without a zone. Ordinary prose and a "From:" header do not.
TEST(MessageSources, FromLinesStartAMessageOnlyInTheirUsualForm) {
  struct Case {
    const char* line;
    bool starts;
  } cases[] = {
      {"From exmh-workers-admin@redhat.com  Thu Aug 22 16:37:36 2002", true},
      {"From a@b Mon Jan  1 00:00:00 2024", true},
      {"From a@b Mon Jan 1 00:00 +0100 2024", true},
      {"From MAILER-DAEMON Fri Jul  8 12:08:34 2011", true},
      {"From 2pm to 4pm we are out", false},
      {"From here on, text", false},
      {"From a Mon Jan 1 2024", false},  // no time
      {"From: a@b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsMboxFromLine(c.line), c.starts) << c.line;
}

// The path depends only on the process id, so one TempFile may exist at a time; Read makes and
// removes one per call.
struct TempFile {
  explicit TempFile(const std::string& bytes) {
    path = (std::filesystem::temp_directory_path() / ("korvant-sources-" + std::to_string(::getpid()))).string();
    std::ofstream(path, std::ios::binary) << bytes;
  }
  ~TempFile() { std::filesystem::remove(path); }
  std::string path;
};

std::vector<SourceMessage> Read(const std::string& bytes) {
  TempFile file(bytes);
  std::vector<SourceMessage> got;
  // Each message, or each skip with its reason, reaches the callback once, in file order.
  ForEachMessage(file.path, [&](const SourceMessage& m) { got.push_back(m); });
  return got;
}

// The mbox From line is dropped and ">From" is unquoted. Lines are turned to CRLF with a ".\r\n"
// ending, the body's "From 2pm" line does not split the message, and the first message's name ends
// in "#1".
TEST(MessageSources, MboxIsSplitAtFromLinesAfterABlankLineOnly) {
  const auto got = Read(
      "From a@b Mon Jan  1 00:00:00 2024\nSubject: one\n\nFrom 2pm to 4pm we are out\n>From quoted\n\n"
      "From b@c Tue Jan  2 00:00:00 2024\nSubject: two\n\nx\n\n");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name.substr(got[0].name.size() - 2), "#1");
  EXPECT_EQ(got[0].text, "Subject: one\r\n\r\nFrom 2pm to 4pm we are out\r\nFrom quoted\r\n.\r\n");
  EXPECT_EQ(got[1].text, "Subject: two\r\n\r\nx\r\n.\r\n");
  EXPECT_EQ(got[1].digest, MessageDigest(got[1].text));
}

TEST(MessageSources, EmptyAndOtherFilesAreSkippedWithTheirReason) {
  EXPECT_EQ(Read("")[0].problem, "empty file");
  // A binary file start yields one entry with a reason instead of a message.
  EXPECT_EQ(Read(std::string("\x89PNG\r\n\x1a\n\0\0", 10))[0].problem, "not a mail message");
  std::vector<SourceMessage> device;
  // A device is rejected by its file type before any of it is read, so /dev/zero gives one entry.
  ForEachMessage("/dev/zero", [&](const SourceMessage& m) { device.push_back(m); });
  ASSERT_EQ(device.size(), 1u);
  EXPECT_EQ(device[0].problem, "not a regular file");
}

TEST(MessageSources, ALargeMessageKeepsItsBeginningAndIsNamedByAllOfIt) {
  std::string big = "X-KORVANT-Status: ours\r\nSubject: big\r\nFrom: a@b\r\n\r\n";
  big += std::string(size_t{3} << 20, 'x') + "\r\n";  // one 3 MB line
  for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + "\r\n";
  const auto got = Read(big);
  ASSERT_EQ(got.size(), 1u);
  // The kept text is capped near 1 MiB and keeps the beginning of the message, the headers
  // included.
  EXPECT_LE(got[0].text.size(), (size_t{1} << 20) + 3);
  EXPECT_TRUE(got[0].text.starts_with("X-KORVANT-Status: ours\r\n"));
  // The digest covers every original byte, so it differs from a digest of the shortened text.
  EXPECT_EQ(got[0].digest, MessageDigest(big));
  EXPECT_NE(got[0].digest, MessageDigest(got[0].text));
}

}  // namespace
}  // namespace korvant
