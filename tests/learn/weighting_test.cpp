/*
 * Tests the learned weighting of rule scores: fitting weights from labelled mail with FitWeights,
 * scoring with WeightModel and splitting a score into per-input shares, grouping rule names into
 * families, and spotting mailing-list headers. A fixed base set of labelled spam and ham, plus
 * newsletter corrections, drives the fitting tests. The WeightStore tests teach a Learner real
 * messages, refit, and reopen the database to find the weights kept beside the tokens. They also
 * damage the weights table through the sqlite3 tool and expect a fall back to the printed weights.
 * A version 2 schema built by hand checks that the upgrade keeps messages and tokens and adds room
 * for training inputs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

#include "learn/learner.h"
#include "learn/weighting.h"
#include "temp_dir.h"

namespace korvant {
namespace {

// Rule names are the model's input names, so weights are looked up by these exact strings.
constexpr const char* kImageRule = "linking image from external source";
constexpr const char* kPillsRule = "pills in the subject";

// A labelled message as the weighting sees it: what the rules added, the learner's score.
LabelledInputs Labelled(bool spam, std::vector<std::pair<std::string, double>> rules, double learner,
                        bool mailingList = false) {
  LabelledInputs s;
  s.spam = spam;
  for (auto& [name, amount] : rules) s.inputs.AddRule(name, amount);
  s.inputs.learnerProbability = learner;
  s.inputs.mailingList = mailingList;
  return s;
}

// Mail the user labelled: spam the pill rule and the learner mostly catch, ham nothing
// scores, some of each the learner gets wrong, and the image rule on both in equal shares
// (so the printed weight 1 is about right).
std::vector<LabelledInputs> LabelledBase() {
  std::vector<LabelledInputs> base;
  for (int i = 0; i < 40; ++i) {
    // There are 40 spam carrying the pill rule at 3.0, with learner 0.9 except every fifth at 0.3.
    // There are 40 ham with no rule, at 0.1 except every fifth at 0.7. The learner is thus wrong
    // on 16 of these 80.
    base.push_back(Labelled(true, {{kPillsRule, 3.0}}, i % 5 == 0 ? 0.3 : 0.9));
    base.push_back(Labelled(false, {}, i % 5 == 0 ? 0.7 : 0.1));
  }
  for (int i = 0; i < 8; ++i) {
    // The image rule adds the same 2.0 to 8 spam and 8 ham, while the learner leans only slightly
    // either way (0.6 and 0.4).
    base.push_back(Labelled(true, {{kImageRule, 2.0}}, 0.6));
    base.push_back(Labelled(false, {{kImageRule, 2.0}}, 0.4));
  }
  return base;
}

// A newsletter the image rule wrongly pushes up, which the user moves back: a correction.
LabelledInputs Newsletter() { return Labelled(false, {{kImageRule, 2.0}}, 0.5); }

TEST(Weighting, CorrectionsAgainstARuleLowerItsWeightButOneDoesNotTurnItRound) {
  // This is the weight with no corrections. Each case below refits a fresh base with that many
  // newsletters added.
  const double fitted = FitWeights(LabelledBase())->model.Weight(kImageRule);
  EXPECT_NEAR(fitted, 1.0, 0.1) << "the rule was right as often as wrong";
  struct Case {
    int corrections;
    double leastDrop;
    double mostDrop;
  } cases[] = {
      {1, 0.0, 0.05},   // one correction moves it a little
      {3, 0.03, 0.15},
      {10, 0.12, 0.6},  // ten move it clearly, still short of turning it round
  };
  // previous carries the last case's weight, so the weight must fall strictly as corrections grow
  // from 1 to 3 to 10.
  double previous = fitted;
  for (const Case& c : cases) {
    std::vector<LabelledInputs> samples = LabelledBase();
    for (int i = 0; i < c.corrections; ++i) samples.push_back(Newsletter());
    const std::optional<FitResult> fit = FitWeights(samples);
    ASSERT_TRUE(fit) << c.corrections;
    const double weight = fit->model.Weight(kImageRule);
    // The drop is measured from the uncorrected fit. For example, three corrections must lower the
    // weight by between 0.03 and 0.15.
    EXPECT_GE(fitted - weight, c.leastDrop) << c.corrections << " corrections: " << weight;
    EXPECT_LE(fitted - weight, c.mostDrop) << c.corrections << " corrections: " << weight;
    EXPECT_LT(weight, previous) << c.corrections << " corrections";
    previous = weight;
    // The rule nobody corrected keeps doing its work.
    EXPECT_GT(fit->model.Weight(kPillsRule), 0.8) << c.corrections << " corrections";
  }
}

TEST(Weighting, TheOrderOfTheLabelledMailDoesNotMatter) {
  std::vector<LabelledInputs> samples = LabelledBase();
  for (int i = 0; i < 5; ++i) samples.push_back(Newsletter());
  // The optional is read without a check: the base holds 48 spam, above the minimum of 30 shown
  // below.
  const WeightModel sorted = FitWeights(samples)->model;
  // The fixed seed makes any failure repeat. Weights must agree within 1e-6, so the fit may differ
  // by order only through rounding.
  std::shuffle(samples.begin(), samples.end(), std::mt19937(7));
  const WeightModel shuffled = FitWeights(samples)->model;
  for (const char* input : {kImageRule, kPillsRule, "(learning filter log-odds)", "(base)", "(mailing-list mail)"})
    EXPECT_NEAR(sorted.Weight(input), shuffled.Weight(input), 1e-6) << input;
}

TEST(Weighting, UntrainedItIsThePrintedSumAndTooLittleMailFitsNothing) {
  const WeightModel printed;
  WeightInputs inputs;
  inputs.AddRule(kImageRule, 2.5);
  inputs.AddRule(kPillsRule, 3.0);
  inputs.AddRule(kImageRule, 0.5);
  inputs.mailingList = true;
  inputs.fromAuthenticated = true;
  // Unfitted, the score is the plain sum of rule amounts: 2.5 + 3.0 + 0.5 = 6.0. The image rule
  // counts twice, and the mailing-list and authenticated facts add nothing.
  EXPECT_DOUBLE_EQ(printed.Score(inputs), 6.0);
  EXPECT_FALSE(printed.Fitted());
  double shares = 0;
  // The shares split that same 6.0 among the inputs.
  for (const InputShare& share : printed.Shares(inputs)) shares += share.share;
  EXPECT_DOUBLE_EQ(shares, 6.0);

  std::vector<LabelledInputs> few;
  for (int i = 0; i < 29; ++i) few.push_back(Labelled(true, {{kPillsRule, 3}}, 0.9));
  for (int i = 0; i < 100; ++i) few.push_back(Labelled(false, {}, 0.1));
  // Even with 100 ham, too few spam makes FitWeights return no result.
  EXPECT_FALSE(FitWeights(few)) << "29 spam is below the minimum of 30";
}

// The filter takes the index from the shares it prints; it must be Score's double exactly,
// negative zeros, unset sender facts and weights of any sign included.
TEST(Weighting, TheScoreFromTheSharesIsScoreBitForBit) {
  std::mt19937 random(11);
  std::uniform_real_distribution<double> amount(-8.0, 8.0);
  // The first five names are the model's own inputs. The last three are rule names, and AddRule
  // below picks only from indexes 5 to 7.
  const std::vector<std::string> inputNames = {std::string(kBaseInput), std::string(kLearnerInput),
                                               std::string(kAuthenticatedInput), std::string(kMailingListInput),
                                               std::string(kCorrespondentInput), kImageRule, kPillsRule, "body #"};
  for (int round = 0; round < 2000; ++round) {
    WeightModel model;
    for (const std::string& name : inputNames) {
      // Each weight is left unset, set at random, set to negative zero or set to positive zero,
      // with one chance in four each.
      const unsigned pick = random() % 4;
      if (pick == 1) model.Set(name, amount(random));
      if (pick == 2) model.Set(name, -0.0);
      if (pick == 3) model.Set(name, 0.0);
    }
    WeightInputs inputs;
    const unsigned rules = random() % 5;
    for (unsigned i = 0; i < rules; ++i)
      inputs.AddRule(inputNames[5 + random() % 3], random() % 3 == 0 ? -0.0 : amount(random));
    // In one round of three the probability stays unset. Otherwise it runs from 0 to 1 in steps of
    // 0.001.
    if (random() % 3 != 0) inputs.learnerProbability = (random() % 1001) / 1000.0;
    inputs.fromAuthenticated = random() % 2 == 0;
    inputs.mailingList = random() % 2 == 0;
    inputs.knownCorrespondent = random() % 2 == 0 ? 0.0 : (random() % 101) / 100.0;
    const double score = model.Score(inputs);
    const double fromShares = WeightModel::ScoreOf(model.Shares(inputs), inputs);
    // Bit patterns are compared because == would let -0.0 pass for 0.0.
    EXPECT_EQ(std::bit_cast<uint64_t>(fromShares), std::bit_cast<uint64_t>(score)) << score << " " << fromShares;
  }
}

TEST(Weighting, RuleFamiliesLeaveOutWhatVariesFromMessageToMessage) {
  struct Case {
    const char* rule;
    const char* family;
  } cases[] = {
      {"linking image from external source", "linking image from external source"},
      {"indicator bonus: 12 x 0.066", "indicator bonus: # x *"},
      {"reputation: bad sender domain mail.example.test", "reputation: bad sender domain *"},
      {"10.0.0.7 on SpamCop", "* on SpamCop"},
      {"recipient someone@example.test in a link", "recipient * in a link"},
      {"", ""},
      {"rule 7x12y 33", "rule #x#y #"},
      {"12abc abc12 a1b22c333", "#abc abc# a#b#c#"},
      {"two  spaces ", "two  spaces "},
  };
  // Families are remembered per thread: asked again, and again after more names than the
  // memory holds came between, the answer stays the same.
  for (int round = 0; round < 3; ++round) {
    // Plain digit runs become "#", as in "7x12y" to "#x#y". Whole words such as the decimal 0.066,
    // a dotted domain, an address or an IP become "*". Spaces are kept as they are.
    for (const Case& c : cases) EXPECT_EQ(RuleFamily(c.rule), c.family) << c.rule << ", round " << round;
    // Between rereads, rounds 1 and 2 ask for 2500 and 5000 filler names.
    for (int i = 0; i < 2500 * round; ++i) ASSERT_EQ(RuleFamily("filler " + std::to_string(i)), "filler #");
  }
  // A long name is cut at 80 bytes, wherever in a word or a run of digits that falls.
  EXPECT_EQ(RuleFamily(std::string(85, 'x') + " 123"), std::string(80, 'x'));
  // 79 'y' plus the space fill exactly 80 bytes, so the cut drops "1 z".
  EXPECT_EQ(RuleFamily(std::string(79, 'y') + " 1 z"), std::string(79, 'y') + " ");
  // With 78 'w', the space and the "#" for "5" still fit in 80 bytes.
  EXPECT_EQ(RuleFamily(std::string(78, 'w') + " 5 z"), std::string(78, 'w') + " #");
}

TEST(Weighting, MailingListHeadersAreReadFromTheHeaderOnly) {
  struct Case {
    const char* text;
    bool list;
  } cases[] = {
      {"From: a@b\r\nList-Id: <news.example.test>\r\n\r\nbody\r\n", true},
      {"From: a@b\r\nlist-unsubscribe: <mailto:x@y>\r\n\r\nbody\r\n", true},
      {"From: a@b\r\nPrecedence:  Bulk \r\n\r\nbody\r\n", true},
      {"From: a@b\r\nPrecedence: junk\r\n\r\nbody\r\n", false},
      {"From: a@b\r\n\r\nList-Id: <in the body>\r\n", false},
      {"PRECEDENCE: LIST\r\n\r\n", true},
      {"X-List-Id: <news.example.test>\r\nPrecedenceX: bulk\r\n\r\n", false},
  };
  // Only lines before the first blank line count, and names match without regard to case.
  // Precedence is read trimmed and folded, so bulk and list count but junk does not. X-List-Id and
  // PrecedenceX are other header names.
  for (const Case& c : cases) EXPECT_EQ(HasMailingListHeaders(c.text), c.list) << c.text;
}

// ---- Stored with the tokens ----------------------------------------------------------------

MessageEvidence Written(const std::string& words, std::vector<std::pair<std::string, double>> rules) {
  MessageEvidence e;
  // A minimal message: two header lines, a blank line, then the words as the body.
  e.messageText = "From: a@example.test\r\nSubject: hello\r\n\r\n" + words + "\r\n";
  for (auto& [name, amount] : rules) e.weightInputs.AddRule(name, amount);
  return e;
}
// The number i gives each message one word of its own, such as "3q", beside the shared ones.
MessageEvidence SpamMessage(int i) { return Written("viagra casino winner prize " + std::to_string(i) + "q", {{kPillsRule, 3}}); }
MessageEvidence HamMessage(int i) { return Written("meeting agenda minutes project " + std::to_string(i) + "h", {}); }

// Teaches 35 of each in the given order and fits.
WeightModel TaughtAndFitted(const std::string& path, bool spamFirst) {
  Learner learner(path);
  for (int round = 0; round < 2; ++round) {
    // Round 0 teaches spam when spamFirst is set, and round 1 teaches the other class.
    const bool spam = (round == 0) == spamFirst;
    for (int i = 0; i < 35; ++i)
      learner.Learn((spam ? "s" : "h") + std::to_string(i), spam ? SpamMessage(i) : HamMessage(i),
                    spam ? MessageClass::Spam : MessageClass::Ham);
  }
  // 35 of each clears the minimum of 30, so Refit must succeed.
  EXPECT_TRUE(learner.Refit());
  return *learner.Weights();
}

TEST(WeightStore, FittedWeightsDoNotDependOnTheTeachingOrderAndSurviveReopening) {
  TempDir dir;
  const WeightModel spamFirst = TaughtAndFitted(dir.File("A.DB"), true);
  const WeightModel hamFirst = TaughtAndFitted(dir.File("B.DB"), false);
  EXPECT_TRUE(spamFirst.Fitted());
  for (const char* input : {kPillsRule, "(learning filter log-odds)", "(base)"})
    EXPECT_NEAR(spamFirst.Weight(input), hamFirst.Weight(input), 1e-6) << input;
  // A new Learner on the same file must read the fitted weights back from the database.
  Learner reopened(dir.File("A.DB"));
  EXPECT_TRUE(reopened.Weights()->Fitted());
  EXPECT_NEAR(reopened.Weights()->Weight(kPillsRule), spamFirst.Weight(kPillsRule), 1e-9);
  const WeightingStatus status = reopened.WeightsStatus();
  EXPECT_EQ(status.inputsSpam, 35u);
  EXPECT_EQ(status.inputsHam, 35u);
  EXPECT_EQ(status.fittedSpam + status.fittedHam, 70u);

  // Resetting drops the fitted model and the kept inputs but leaves the token counts.
  reopened.ResetWeights();
  EXPECT_FALSE(reopened.Weights()->Fitted());
  EXPECT_EQ(reopened.WeightsStatus().inputsSpam, 0u);
  EXPECT_EQ(reopened.Totals().spamMessages, 35u) << "the tokens stay";
}

void Sql(const std::string& path, const std::string& sql) {
  // The SQL goes to sqlite3 as one argument in double quotes, so it must hold no double quote.
  ASSERT_EQ(std::system(("sqlite3 '" + path + "' \"" + sql + "\"").c_str()), 0) << sql;
}

TEST(WeightStore, ADamagedWeightsTableFallsBackToThePrintedWeightsOnceAndKeepsTheTokens) {
  TempDir dir;
  const std::string path = dir.File("L.DB");
  TaughtAndFitted(path, true);
  struct Case {
    const char* name;
    const char* damage;
  } cases[] = {
      {"a weight that is no number", "UPDATE weights SET weight = 'heavy'"},
      {"the table of another shape", "DROP TABLE weights; CREATE TABLE weights(x)"},
      {"the table gone", "DROP TABLE weights"},
  };
  for (const Case& c : cases) {
    {
      // Each case refits first so that a readable weights table exists again; the previous case
      // may have dropped it.
      Learner learner(path);
      ASSERT_TRUE(learner.Refit()) << c.name;
    }
    // The damage is done while no Learner has the file open.
    Sql(path, c.damage);
    Learner learner(path);
    EXPECT_FALSE(learner.Weights()->Fitted()) << c.name;
    EXPECT_TRUE(learner.Weights()->Moved().empty()) << c.name;
    const std::string news = learner.TakeWeightsNews();
    EXPECT_NE(news.find("learned weights unreadable"), std::string::npos) << c.name << ": " << news;
    EXPECT_EQ(learner.TakeWeightsNews(), "") << c.name << ": said once";
    EXPECT_EQ(learner.Totals().spamMessages, 35u) << c.name;
    // The token learner still works: a message like the taught spam scores above 0.9.
    EXPECT_GT(*learner.SpamProbability(SpamMessage(99)), 0.9) << c.name;
  }
  Learner mended(path);
  ASSERT_TRUE(mended.Refit());
  // Refitting writes a sound weights table again and clears the reported problem.
  EXPECT_TRUE(mended.Weights()->Fitted());
  EXPECT_EQ(mended.WeightsStatus().problem, "");
}

// The schema of the release before the learned weighting, with one learned message.
constexpr const char* kVersion2Database =
    "CREATE TABLE totals(id INTEGER PRIMARY KEY CHECK(id = 1), spam INTEGER NOT NULL, ham INTEGER NOT NULL,"
    " last_learned INTEGER NOT NULL DEFAULT 0, last_source INTEGER, last_pruned_day INTEGER NOT NULL DEFAULT 0);"
    "INSERT INTO totals(id, spam, ham) VALUES(1, 1, 0);"
    "CREATE TABLE tokens(hash INTEGER PRIMARY KEY, spam INTEGER NOT NULL, ham INTEGER NOT NULL,"
    " last_seen INTEGER NOT NULL);"
    "INSERT INTO tokens VALUES(12345, 1, 0, 20000);"
    "CREATE TABLE messages(digest TEXT PRIMARY KEY, class INTEGER NOT NULL, learned_day INTEGER NOT NULL,"
    " tokens BLOB NOT NULL, learned_at INTEGER NOT NULL DEFAULT 0, source INTEGER NOT NULL DEFAULT 0,"
    " seq INTEGER NOT NULL DEFAULT 0) WITHOUT ROWID;"
    "CREATE INDEX messages_seq ON messages(seq);"
    "INSERT INTO messages VALUES('d1', 1, 20000, x'', 0, 0, 1);"
    "CREATE TABLE lists(digest TEXT PRIMARY KEY, tokens BLOB NOT NULL);"
    "PRAGMA user_version=2;";

TEST(WeightStore, ADatabaseOfTheReleaseBeforeIsUpgradedInPlaceWithNothingLost) {
  TempDir dir;
  const std::string path = dir.File("L.DB");
  Sql(path, kVersion2Database);
  {
    TokenStore store(path);
    EXPECT_EQ(store.Totals().spamMessages, 1u);
    EXPECT_EQ(store.CountsOf({12345})[0].spam, 1u);
    EXPECT_EQ(store.KnownAs("d1"), MessageClass::Spam);
    EXPECT_FALSE(store.Weights()->Fitted());
    EXPECT_EQ(store.WeightsStatus().problem, "");
    // The version 2 schema has no place for weight inputs, so the upgrade must add one before d1's
    // inputs and learner value 0.7 can be kept.
    store.RememberInputs("d1", Written("x", {{kPillsRule, 3}}).weightInputs, 0.7);
    EXPECT_EQ(store.TrainingRows().size(), 1u);
  }
  // After the store closes, the file's user_version must read 4.
  ASSERT_EQ(std::system(("test \"$(sqlite3 '" + path + "' 'PRAGMA user_version')\" = 4").c_str()), 0);
  TokenStore reopened(path);
  const std::vector<TrainingRow> rows = reopened.TrainingRows();
  ASSERT_EQ(rows.size(), 1u);
  // The class comes from d1's row in messages, which KnownAs already read as Spam.
  EXPECT_EQ(rows[0].cls, MessageClass::Spam);
  EXPECT_EQ(rows[0].learnerBefore, 0.7);
  ASSERT_EQ(rows[0].inputs.rules.size(), 1u);
  EXPECT_EQ(rows[0].inputs.rules[0].first, kPillsRule);
  EXPECT_EQ(rows[0].inputs.rules[0].second, 3.0);
}

}  // namespace
}  // namespace korvant
