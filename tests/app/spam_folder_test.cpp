#include <gtest/gtest.h>

#include "app/message_sources.h"
#include "app/spam_folder.h"

namespace korvant {
namespace {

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
  const std::string released = ReleasedText(stored, settings);
  EXPECT_TRUE(released.starts_with("X-KORVANT-Released: ")) << released;
  EXPECT_NE(released.find("\r\nSubject: Hi\r\n"), std::string::npos) << released;
  EXPECT_TRUE(released.ends_with("\r\nbody\r\n.\r\n")) << released;

  settings.Levels[3].alterSubject = false;  // this level never rewrote it: nothing to undo
  EXPECT_NE(ReleasedText(stored, settings).find("Subject: [SPAM !!!] \"Hi\""), std::string::npos);
}

TEST(MessageSources, MboxIsSplitAtFromLinesAfterABlankLineOnly) {
  std::vector<SourceMessage> got;
  SplitMbox("box",
            "From a Mon Jan 1 2024\nSubject: one\n\nFrom here on, text\n>From quoted\n\nFrom b Tue Jan 2 2024\n"
            "Subject: two\n\nx\n",
            [&](const SourceMessage& m) { got.push_back(m); });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "box#1");
  EXPECT_NE(got[0].text.find("From here on, text\r\nFrom quoted\r\n"), std::string::npos) << got[0].text;
  EXPECT_TRUE(got[1].text.starts_with("Subject: two\r\n"));
}

}  // namespace
}  // namespace korvant
