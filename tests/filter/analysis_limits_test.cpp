// Messages larger than the filter analyses are scored on their first part only and handed
// over whole.
#include "filter/analysis_limits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/platform.h"
#include "filter/spam_filter.h"

namespace korvant {
namespace {

namespace fs = std::filesystem;

// Written into message bodies in lower case. When the filter scores it, kBulkIndicator is the
// entry expected in the indicator list.
constexpr const char* kBulkPhrase = "addresses on cd";
constexpr const char* kBulkIndicator = "Addresses on CD";

// Builds a fixed header block that ends with the blank line. Any extra header goes before
// Content-Type and must end with its own CRLF.
std::string Header(const std::string& extra = "", const std::string& type = "text/plain") {
  return "From: alice@example.org\r\nTo: bob@example.net\r\nSubject: hello\r\n" + extra +
         "Content-Type: " + type + "\r\n\r\n";
}

// Appends whole lines until the size reaches bytes, so the result can pass it by up to one line.
// For bytes 100 and the default 34-character line, three 36-byte lines give 108.
std::string Lines(size_t bytes, const std::string& line = "an ordinary line of ordinary words") {
  std::string text;
  while (text.size() < bytes) text += line + "\r\n";
  return text;
}

struct Outcome {
  std::string handed;
  StringList indicators;
};

// Runs the whole pipeline with the program folder set to a new folder under the temp directory,
// named by thread so parallel runs do not share it. The callbacks only record the handed text or
// give no judgement, and the folder is removed afterwards.
Outcome Filter(const std::string& text) {
  const fs::path folder = fs::temp_directory_path() / ("korvant-limits-" + ThreadIdHex());
  fs::create_directories(folder / "TEMP");
  ProgramFolder::Set(folder);
  TSpamFilter filter(text);
  Outcome outcome;
  filter.Message = [&outcome](const std::string& message, SpamLevel) { outcome.handed = message; };
  filter.Debug = [](const std::string&) {};
  filter.HandicapCheck = [](const std::string&) { return kHandicapNoJudgement; };
  filter.HandicapTeach = [](const std::string&, SpamLevel) {};
  // Cleared so that only indicators raised by this run are compared.
  filter.Indicators.clear();
  filter.Pipeline.erase(std::remove_if(filter.Pipeline.begin(), filter.Pipeline.end(),
                                       [](const PipelineStep& s) { return s.name == "IndicatorLines"; }),
                        filter.Pipeline.end());  // keeps Indicators readable after Execute
  filter.Execute();
  outcome.indicators = filter.Indicators;
  fs::remove_all(folder);
  return outcome;
}

bool Has(const StringList& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

TEST(AnalysisLimits, LargeMessagesAreScoredOnTheirFirstPartAndHandedOverWhole) {
  // Row one puts the phrase ahead of twice the body limit and row two puts it after that filler.
  // Row three pads with 3-byte "x" lines past the message limit. The last row has no phrase and
  // only checks that one overlong line is still handed over whole.
  struct Row {
    const char* name;
    std::string message;
    bool bulkPhraseScored;
  } rows[] = {
      {"phrase inside the analysed body", Header() + kBulkPhrase + "\r\n" + Lines(kMaxAnalysedBodyBytes * 2), true},
      {"phrase after the analysed body", Header() + Lines(kMaxAnalysedBodyBytes * 2) + kBulkPhrase + "\r\n", false},
      {"phrase after the analysed message",
       Header() + Lines(kMaxAnalysedMessageBytes + 1000, "x") + kBulkPhrase + "\r\n", false},
      {"one line longer than the analysed body", Header() + std::string(kMaxAnalysedBodyBytes * 3, 'a') + "\r\n", false},
  };
  for (const Row& row : rows) {
    // The terminating dot line is added here, so the handed text is checked to end with the
    // message including it.
    const Outcome outcome = Filter(row.message + ".\r\n");
    EXPECT_EQ(Has(outcome.indicators, kBulkIndicator), row.bulkPhraseScored) << row.name;
    // Every line arrives as it was sent, below the verdict headers.
    EXPECT_TRUE(outcome.handed.ends_with(row.message + ".\r\n")) << row.name;
  }
}

// The recipients are three times the analysed count, the sender headers twice theirs, and the
// subject four times its byte limit. The handed text must still end with the complete message.
TEST(AnalysisLimits, ManyHeadersAreHandedOverWhole) {
  std::string recipients = "To: ";
  for (size_t i = 0; i < kMaxAnalysedRecipients * 3; ++i) recipients += "u" + std::to_string(i) + "@d" + std::to_string(i) + ".example, ";
  std::string senders;
  for (size_t i = 0; i < kMaxAnalysedSenderHeaders * 2; ++i) senders += "Reply-To: s" + std::to_string(i) + "@example.com\r\n";
  const std::string message = recipients + "\r\n" + senders + "Subject: " + std::string(kMaxAnalysedSubjectBytes * 4, 's') +
                              "\r\n\r\nhello\r\n.\r\n";
  EXPECT_TRUE(Filter(message).handed.ends_with(message));
}

}  // namespace
}  // namespace korvant
