// Mail from the people the user writes to, through the whole filter with the learning
// filter on: lowered only when the From is the address the user wrote to and is
// authenticated or answers the user's own mail.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/platform.h"
#include "filter/spam_filter.h"

namespace korvant {
namespace {

namespace fs = std::filesystem;

// Authentication-Results prefix that cases complete with a domain and CRLF; Run trusts only the
// authserv "mx.test", so the same header from "mx.elsewhere.test" must not count as authenticated.
constexpr const char* kTrusted = "Authentication-Results: mx.test; dmarc=pass header.from=";

// What Run reads back from one full filter pass.
struct Outcome {
  double index = 0;
  // Summed over every index change with that name, so it stays exactly 0 when the step adds
  // nothing.
  double lowered = 0;  // the learning step's "known correspondent" change
  SpamLevel level = SpamLevel::Clean;
  std::string text;
  std::vector<InputShare> shares;
};

class KnownCorrespondent : public ::testing::Test {
 protected:
  // Each thread gets its own folder, and it is emptied before use, so a learning database left by
  // an earlier run cannot carry correspondents or a fitted model into this one.
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("korvant-correspondent-" + ThreadIdHex());
    fs::remove_all(folder_);
    fs::create_directories(folder_ / "TEMP");
    ProgramFolder::Set(folder_);
    // The learning database sits inside the folder just set as the program folder.
    learning_ = std::make_shared<LearnerHandle>((folder_ / "LEARNING.DB").string());
    std::string news;
    learner_ = learning_->Get(news);
    // Get fills news with its report, which is printed if no learner comes back.
    ASSERT_NE(learner_, nullptr) << news;
    // Written to eight times: full strength.
    std::vector<SentMessage> sent;
    for (int i = 0; i < 8; ++i) sent.push_back({{"friend@example.com"}, "s" + std::to_string(i) + "@home.test", 0});
    learner_->Correspondents().RecordSent(sent);
  }
  // Both pointers are released before the folder and its database are deleted.
  void TearDown() override {
    learner_.reset();
    learning_.reset();
    fs::remove_all(folder_);
  }

  // Each call builds a complete message: the given header, a fixed subject and body, and the
  // terminating "." line. Blacklist entries are patterns, hence the escaped dot in the caller.
  Outcome Run(const std::string& header, StringList blacklist = {}, bool virus = false) {
    FilterSwitches switches;
    switches.EnableBayesianFilter = true;
    TSpamFilter filter(header + "Subject: lunch\r\n\r\nSee you at noon.\r\n.\r\n", switches, {}, std::move(blacklist));
    filter.TrustedAuthserv = *ParseAuthservTrust("mx.test");
    filter.Learning = learning_;
    filter.RecordIndexChanges = true;
    // A constant tick keeps time readings the same on every run.
    filter.Tick = [] { return 1u; };
    Outcome outcome;
    // The callback keeps the last text and level it is given; Outcome stays default if it is never
    // called.
    filter.Message = [&outcome](const std::string& text, SpamLevel level) {
      outcome.text = text;
      outcome.level = level;
    };
    filter.Debug = [](const std::string&) {};
    // The handicap never judges, so only the pipeline steps and the learning filter move the
    // index.
    filter.HandicapCheck = [](const std::string&) { return kHandicapNoJudgement; };
    filter.HandicapTeach = [](const std::string&, SpamLevel) {};
    filter.NameSafetyCopyWithoutWriting();
    for (PipelineStep& step : filter.Pipeline) {
      // A rule that puts the message where levels 2 and 3 begin, whoever sent it.
      if (step.name == "CheckBody") step.run = [](TSpamFilter& f) { f.IncreaseIndex(1.8, "borderline rule"); };
      // Only when virus is set does the attachment step flag a suspected virus, instead of
      // scanning.
      if (step.name == "ScreenAttachments" && virus) step.run = [](TSpamFilter& f) { f.VirusSuspected = true; };
    }
    filter.Execute();
    outcome.index = filter.SpamIndex;
    for (const IndexChange& change : filter.IndexChanges)
      if (change.name == "known correspondent") outcome.lowered += change.amount;
    outcome.shares = filter.WeightedShares;
    return outcome;
  }

  fs::path folder_;
  std::shared_ptr<LearnerHandle> learning_;
  std::shared_ptr<Learner> learner_;
};

TEST_F(KnownCorrespondent, OnlyTheAuthenticatedOrAnsweringAddressTheUserWroteToIsLowered) {
  struct Case {
    const char* name;
    std::string header;
    bool lowered;
  } cases[] = {
      {"authenticated correspondent", std::string(kTrusted) + "example.com\r\nFrom: Friend <friend@example.com>\r\n",
       true},
      {"same address, neither authenticated nor an answer", "From: Friend <friend@example.com>\r\n", false},
      {"same address, results of a server nobody trusts",
       "Authentication-Results: mx.elsewhere.test; dmarc=pass header.from=example.com\r\n"
       "From: friend@example.com\r\n",
       false},
      {"an answer to the user's mail", "From: friend@example.com\r\nIn-Reply-To: <s3@home.test>\r\n", true},
      {"an answer, also authenticated",
       std::string(kTrusted) + "example.com\r\nFrom: friend@example.com\r\nReferences: <s1@home.test>\r\n", true},
      {"other domain, authenticated", std::string(kTrusted) + "example.org\r\nFrom: friend@example.org\r\n", false},
      {"subdomain trick, authenticated",
       std::string(kTrusted) + "example.com.evil.test\r\nFrom: friend@example.com.evil.test\r\n", false},
      {"other local part, answering", "From: friend.x@example.com\r\nIn-Reply-To: <s3@home.test>\r\n", false},
      {"display name showing the address, answering",
       "From: \"friend@example.com\" <crook@evil.test>\r\nIn-Reply-To: <s3@home.test>\r\n", false},
      {"display name showing the address, authenticated",
       std::string(kTrusted) + "evil.test\r\nFrom: friend@example.com <crook@evil.test>\r\n", false},
      {"two addresses in From, answering",
       "From: friend@example.com, crook@evil.test\r\nIn-Reply-To: <s3@home.test>\r\n", false},
  };
  for (const Case& c : cases) {
    const Outcome outcome = Run(c.header);
    if (c.lowered) {
      // Full strength from eight sends means the whole starting weight is applied.
      EXPECT_DOUBLE_EQ(outcome.lowered, kCorrespondentStartingWeight) << c.name;
      EXPECT_NE(outcome.text.find("X-KORVANT-Indicator: Known correspondent\r\n"), std::string::npos) << c.name;
      // After lowering, the borderline message must end below MostLikely.
      EXPECT_LT(static_cast<int>(outcome.level), static_cast<int>(SpamLevel::MostLikely)) << c.name;
    } else {
      EXPECT_EQ(outcome.lowered, 0.0) << c.name;
      EXPECT_EQ(outcome.text.find("Known correspondent"), std::string::npos) << c.name;
    }
  }
}

TEST_F(KnownCorrespondent, TheBlacklistAndTheQuarantineStillDecide) {
  const std::string header = std::string(kTrusted) + "example.com\r\nFrom: friend@example.com\r\n";
  const Outcome listed = Run(header, {"friend@example\\.com"});
  EXPECT_NE(listed.text.find("(BLACKLISTED)"), std::string::npos);
  EXPECT_EQ(listed.level, SpamLevel::Definitely);

  const Outcome virus = Run(header, {}, /*virus=*/true);
  EXPECT_NE(virus.text.find("X-KORVANT-Status: THIS MESSAGE AUTOGENERATED BY KORVANT"), std::string::npos);
  EXPECT_EQ(virus.text.find("X-KORVANT-Status: THIS MESSAGE IS"), std::string::npos);
}

TEST_F(KnownCorrespondent, AFittedWeightingNamesTheInputsShare) {
  // Enough labelled mail for a fit, none of it from a correspondent: the input keeps its weight.
  for (int i = 0; i < 30; ++i) {
    MessageEvidence spam, ham;
    spam.messageText = "From: s@spam.test\r\nSubject: pills " + std::to_string(i) + "\r\n\r\nviagra casino\r\n";
    spam.weightInputs.AddRule("pills", 3);
    ham.messageText = "From: h@ham.test\r\nSubject: minutes " + std::to_string(i) + "\r\n\r\nagenda project\r\n";
    learner_->Learn("s" + std::to_string(i), spam, MessageClass::Spam);
    learner_->Learn("h" + std::to_string(i), ham, MessageClass::Ham);
  }
  // Without a successful refit, the printed correspondent step would still apply.
  ASSERT_TRUE(learner_->Refit());
  const Outcome outcome = Run(std::string(kTrusted) + "example.com\r\nFrom: friend@example.com\r\n");
  EXPECT_EQ(outcome.lowered, 0.0) << "the model, not the printed step, sets the index";
  const auto share = std::find_if(outcome.shares.begin(), outcome.shares.end(),
                                  [](const InputShare& s) { return s.name == kCorrespondentInput; });
  ASSERT_NE(share, outcome.shares.end());
  // The input is on, so its value is 1.0. Its share equals its weight, and a negative share means
  // it pulls the index down.
  EXPECT_EQ(share->value, 1.0);
  EXPECT_DOUBLE_EQ(share->share, share->weight);
  EXPECT_LT(share->share, 0.0);
}

}  // namespace
}  // namespace korvant
