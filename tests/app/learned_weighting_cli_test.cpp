// The learned weighting as a user meets it: korvant learn fits it, --status and
// --reset-weights show and undo it, korvant filter --explain shows each input's share, and
// with the box unticked nothing of it shows.
#include <gtest/gtest.h>

#include <QProcess>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/text.h"
#include "learn/learner.h"
#include "learning_cli_fixture.h"

namespace korvant {
namespace {


// Same message shape as the learning tests, with CRLF line ends and fixed From and To headers.
std::string Message(const std::string& subject, const std::string& body) {
  return "From: someone@example.test\r\nTo: me@example.test\r\nSubject: " + subject + "\r\n\r\n" + body + "\r\n";
}
// Spam the printed rules score (money, capitals, a removal line) and ham they leave alone.
std::string SpamText(int i) {
  // Numbering keeps every message distinct, so each learning run counts them as new.
  return Message("FREE CASH PRIZE winner " + std::to_string(i),
                 "Claim your casino prize now!!! $1,000,000 CASH, 100% FREE. Click here to be removed. "
                 "viagra pharmacy bonus " + std::to_string(i));
}
std::string HamText(int i) {
  return Message("Project meeting " + std::to_string(i),
                 "Agenda for the quarterly planning minutes, see attached " + std::to_string(i));
}

class LearnedWeightingCli : public testing::LearningCliTest {
 protected:
  // Only standard output is returned; that is where the explanation is printed.
  std::string Explained(const std::string& file) { return Korvant({"filter", file.c_str(), "--no-network", "--explain"}).out; }
  // Enough labelled mail of each class for the weighting to be fitted.
  void LearnEnough() { LearnMade(35, 35, SpamText, HamText); }
  // The new spam and ham are numbered 900, outside LearnEnough's 0 to 34, so they are mail the
  // learner has not seen.
  std::vector<std::string> Samples() {
    std::vector<std::string> files;
    for (const char* name : {"html/alternative.eml", "html/html_only.eml", "mime/encoded_subject.eml", "mime/links.eml"})
      files.push_back(std::string(KORVANT_SOURCE_DIR) + "/tests/fixtures/" + name);
    files.push_back(Write("new-spam.eml", SpamText(900)));
    files.push_back(Write("new-ham.eml", HamText(900)));
    return files;
  }
};

// True when part appears anywhere in text.
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The reference outputs are taken before any learning, with the box off by default; after a full
// fit they must still match byte for byte.
TEST_F(LearnedWeightingCli, WithTheBoxUntickedFittedWeightsChangeNoVerdict) {
  const std::vector<std::string> files = Samples();
  std::vector<std::string> before;
  for (const auto& f : files) before.push_back(Filtered(f));
  LearnEnough();
  // The weighting is in force yet unused, which is what the comparison below depends on.
  ASSERT_TRUE(Has(Korvant({"learn", "--status"}).out, "learned weighting: in force"));
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(Filtered(files[i]), before[i]) << files[i];
  // The last sample is the new ham; with the box off, its explanation must show no weighting step.
  EXPECT_FALSE(Has(Explained(files.back()), "learned weighting (")) << "the box is off";
}

TEST_F(LearnedWeightingCli, LearnFitsStatusShowsItExplainSharesItAndResetUndoesIt) {
  ASSERT_EQ(Korvant({"config", "set", "EnableBayesianFilter", "1"}).status, 0);
  const Result unfitted = Korvant({"learn", "--status"});
  // Before any learning, status states the 30-of-each requirement.
  EXPECT_TRUE(Has(unfitted.out, "learned weighting: not in force (needs 30 labelled spam and 30 ham)")) << unfitted.out;

  LearnEnough();
  const Result status = Korvant({"learn", "--status"});
  // All 70 learned messages carried rule inputs, so every one of them fed the fit.
  EXPECT_TRUE(Has(status.out, "labelled messages with rule inputs: 35 spam, 35 ham")) << status.out;
  EXPECT_TRUE(Has(status.out, "learned weighting: in force, fitted ")) << status.out;
  EXPECT_TRUE(Has(status.out, "on 70 labelled messages (35 spam, 35 ham)")) << status.out;
  EXPECT_TRUE(Has(status.out, "rules moved most (printed weight 1):")) << status.out;

  // Filtering reads the database and never writes it.
  const std::string database = ReadFileBytes(Database()).value_or("");
  const std::string spam = Write("new-spam.eml", SpamText(900));
  const std::string explained = Explained(spam);
  // The weighting replaces the printed learning step and shows its formula.
  EXPECT_TRUE(Has(explained, "learned weighting (spam log-odds = index - 0.5")) << explained;
  EXPECT_TRUE(Has(explained, "(learning filter log-odds)")) << explained;
  EXPECT_TRUE(Has(explained, "= the index before the indicator bonus")) << explained;
  EXPECT_TRUE(Has(explained, "automatic learning: would")) << explained;
  EXPECT_GE(Korvant({"filter", spam.c_str(), "--no-network", "--summary"}).status, 2);
  EXPECT_EQ(Korvant({"filter", Write("new-ham.eml", HamText(900)).c_str(), "--no-network", "--summary"}).status, 0);
  // The database bytes are compared whole: the explanation and the two summary runs must write
  // nothing to it.
  EXPECT_EQ(ReadFileBytes(Database()).value_or(""), database);

  // Resetting drops the weighting and its rule inputs, while the learned tokens stay.
  const Result reset = Korvant({"learn", "--reset-weights"});
  EXPECT_EQ(reset.status, 0) << reset.err;
  EXPECT_TRUE(Has(reset.out, "learned weighting reset")) << reset.out;
  EXPECT_TRUE(Has(reset.out, "labelled messages with rule inputs: 0 spam, 0 ham")) << reset.out;
  EXPECT_TRUE(Has(reset.out, "learned weighting: not in force")) << reset.out;
  EXPECT_TRUE(Has(reset.out, "learned spam: 35")) << "the tokens stay\n" << reset.out;
  const std::string printed = Explained(spam);
  EXPECT_FALSE(Has(printed, "learned weighting (")) << printed;
  // With the weighting gone, the explanation falls back to the printed learning step.
  EXPECT_TRUE(Has(printed, "learning filter")) << "the printed learning step is back\n" << printed;
}

TEST_F(LearnedWeightingCli, ADamagedWeightsTableMeansThePrintedStepWithOneLogLineUntilTheNextFit) {
  ASSERT_EQ(Korvant({"config", "set", "EnableBayesianFilter", "1"}).status, 0);
  LearnEnough();
  // The sqlite3 command-line tool writes text where the weights are expected; the test needs that
  // tool to be installed and to succeed.
  ASSERT_EQ(std::system(("sqlite3 '" + Database() + "' \"UPDATE weights SET weight = 'heavy'\"").c_str()), 0);
  const std::string spam = Write("new-spam.eml", SpamText(900));
  const Result debug = Korvant({"filter", spam.c_str(), "--no-network", "--debug", "--explain"});
  EXPECT_TRUE(Has(debug.err, "learned weights unreadable")) << debug.err;
  // If the first and last match are at the same position, the warning appears exactly once in the
  // run.
  EXPECT_EQ(debug.err.find("learned weights unreadable"), debug.err.rfind("learned weights unreadable")) << debug.err;
  EXPECT_FALSE(Has(debug.out, "learned weighting (")) << debug.out;
  // The tokens still score through the printed step while the weights cannot be read.
  EXPECT_TRUE(Has(debug.out, "learning filter")) << "the printed step, the tokens serving on\n" << debug.out;
  EXPECT_TRUE(Has(Korvant({"learn", "--status"}).out, "learned weights unreadable"));

  // The next learning run fits again and writes a sound table.
  ASSERT_EQ(Korvant({"learn", "--ham", Write("one-more-ham.eml", HamText(901)).c_str()}).status, 0);
  // The extra ham triggers a new fit, which writes a readable table and clears the warning from
  // status.
  const Result status = Korvant({"learn", "--status"});
  EXPECT_FALSE(Has(status.out, "unreadable")) << status.out;
  EXPECT_TRUE(Has(status.out, "learned weighting: in force")) << status.out;
}

}  // namespace
}  // namespace korvant
