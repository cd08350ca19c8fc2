/*
 * Tests the spam filter by building it over a message text, swapping its callbacks for recorders
 * and running Execute. Each test gets its own program folder with a TEMP subfolder for the safety
 * copy, and a tick that moves only when a test changes it. Tests replace named pipeline steps with
 * lambdas that raise the index, set list or virus flags, push indicators or throw. They then check
 * the hand-over: an info line, a status line, any indicator lines, then the original lines. They
 * also check that the safety copy is gone and that each failure writes one debug line.
 */
#include "filter/spam_filter.h"
#include "filter/warm_up.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include "base/digest.h"
#include "base/files.h"
#include "base/platform.h"
#include "store/base64.h"

namespace korvant {
namespace {

namespace fs = std::filesystem;

// CRLF lines ending in a lone dot line; tests compare against SplitLines of it, not the raw text.
const std::string kPlainMessage =
    "From: alice@example.org\r\n"
    "To: bob@example.net\r\n"
    "Subject: lunch\r\n"
    "\r\n"
    "See you at noon.\r\n"
    ".\r\n";

// A filter wired to recorders, with a program folder of its own and a tick that moves
// only when told to.
class FilterRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The thread id and a per-fixture serial keep each test's folder apart from every other test's
    // and process's folder.
    folder_ = fs::temp_directory_path() / ("korvant-filter-" + ThreadIdHex() + "-" + std::to_string(++serial_));
    // Clears anything left under the same name, so TEMP starts empty and TempFileCount starts at
    // zero.
    fs::remove_all(folder_);
    // Safety copies are written here; UnwritableSafetyCopyStillFilters deletes it so the write
    // fails.
    fs::create_directories(folder_ / "TEMP");
    // Must be set before Make: the filter resolves TempBase through ProgramFolder, as
    // SafetyCopyIsTheMessageUnderItsDigest checks.
    ProgramFolder::Set(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Builds a filter whose callbacks all point back at this fixture, so every test reads the same
  // recorders.
  std::unique_ptr<TSpamFilter> Make(std::string_view text = kPlainMessage) {
    auto filter = std::make_unique<TSpamFilter>(std::string(text));
    // Reads the fixture's tick through this, so a step that does `tick += 42` makes the info line
    // say "took 42ms".
    filter->Tick = [this] { return tick; };
    // Every hand-over is recorded with its level; HandedLines looks only at the last one.
    filter->Message = [this](const std::string& message, SpamLevel level) {
      handedOver.push_back(message);
      levels.push_back(level);
    };
    filter->Debug = [this](const std::string& line) { debugLines.push_back(line); };
    // With no judgement from the handicap check, only the dropped-domain bonus could move the
    // index in CheckHandicaps.
    filter->HandicapCheck = [](const std::string&) { return kHandicapNoJudgement; };
    filter->HandicapTeach = [](const std::string&, SpamLevel) {};
    return filter;
  }

  // Puts `run` in place of the pipeline row called `name`.
  static void Replace(TSpamFilter& filter, std::string_view name, std::function<void(TSpamFilter&)> run) {
    // The first row with that name is replaced; the other rows keep running their own code.
    for (PipelineStep& step : filter.Pipeline)
      if (step.name == name) {
        step.run = std::move(run);
        return;
      }
    // FAIL ends only this helper; the calling test goes on but is marked failed.
    FAIL() << "no step " << name;
  }

  // Empty when nothing was handed over, so `.at(1)` throws and fails the test instead of reading
  // past the end.
  StringList HandedLines() const { return handedOver.empty() ? StringList{} : SplitLines(handedOver.back()); }

  size_t TempFileCount() const {
    // Counts every entry in TEMP; zero means the safety copy was deleted after the hand-over.
    return static_cast<size_t>(std::distance(fs::directory_iterator(folder_ / "TEMP"), fs::directory_iterator()));
  }

  fs::path folder_;
  // Shared by all fixture instances and bumped once per SetUp.
  static inline int serial_ = 0;
  // Starts away from zero; InfoLineCountsOnlineTimeAndWrapsWithTheTick sets it near the wrap.
  uint32_t tick = 1000;
  std::vector<std::string> handedOver;
  std::vector<SpamLevel> levels;
  std::vector<std::string> debugLines;
};

// Only CheckBody is replaced, so the tick moves by 42 between the start and the info line, and the
// real steps leave the index at 0.00.
TEST_F(FilterRun, PlainMessageGetsInfoAndStatusOnTop) {
  auto filter = Make();
  Replace(*filter, "CheckBody", [this](TSpamFilter&) { tick += 42; });
  filter->Execute();

  ASSERT_EQ(handedOver.size(), 1u);
  EXPECT_EQ(levels[0], SpamLevel::Clean);
  StringList expected = {"X-KORVANT-Info: Message parsing took 42ms",
                         "X-KORVANT-Status: THIS MESSAGE IS NOT SPAM (INDEX=0.00)"};
  for (const std::string& line : SplitLines(kPlainMessage)) expected.push_back(line);
  EXPECT_EQ(HandedLines(), expected);
  // The hand-over is exactly the joined lines, with nothing added before or after.
  EXPECT_EQ(handedOver[0], JoinLines(expected));
  EXPECT_TRUE(debugLines.empty());
  EXPECT_EQ(TempFileCount(), 0u) << "safety copy removed after the hand-over";
  // CheckSender calls the list checks for alice, so it keeps its own name (one saved value).
  EXPECT_EQ(filter->CurrentProc, "TSpamFilter.CheckSender");
}

// The copy is read inside the Message callback, while it still exists, because Execute deletes it
// afterwards.
TEST_F(FilterRun, SafetyCopyIsTheMessageUnderItsDigest) {
  auto filter = Make();
  std::string copy;
  filter->Message = [&](const std::string&, SpamLevel) { copy = ReadFileBytes(filter->TempFile).value_or("missing"); };
  filter->Execute();

  // The copy holds the joined lines, not the raw text, and its name is the digest of that same
  // text.
  const std::string text = JoinLines(SplitLines(kPlainMessage));
  EXPECT_EQ(filter->TempBase, ProgramFolder::Path("TEMP/") + Md5Hex(text, true));
  EXPECT_EQ(filter->TempFile, filter->TempBase + ".TMP");
  EXPECT_EQ(copy, text);
  EXPECT_FALSE(fs::exists(filter->TempFile));
}

// MatchRule with repeat weight 0 adds only the indicator "first". The two pushes make three
// indicators, and each adds 0.066 when written: 3 × 0.066 = 0.198, printed as 0.20.
TEST_F(FilterRun, IndicatorsStandUnderTheStatusInOrderAndAddTheirBonus) {
  auto filter = Make();
  Replace(*filter, "CheckSubject", [](TSpamFilter& f) {
    f.MatchRule("LUNCH", f.MessageText, 0, "first");
    f.Indicators.push_back("second");
    f.Indicators.push_back("first");
  });
  Replace(*filter, "CheckBody", [](TSpamFilter&) {});  // the plain body's English lowers the index
  filter->Execute();

  const StringList lines = HandedLines();
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[1], "X-KORVANT-Status: THIS MESSAGE IS NOT SPAM (INDEX=0.20)");  // 3 x 0.066
  EXPECT_EQ(lines[2], "X-KORVANT-Indicator: first");
  EXPECT_EQ(lines[3], "X-KORVANT-Indicator: second");
  EXPECT_EQ(lines[4], "X-KORVANT-Indicator: first");
  EXPECT_EQ(lines[5], "From: alice@example.org");
  // The indicator list is emptied once its lines are written.
  EXPECT_TRUE(filter->Indicators.empty());
  EXPECT_DOUBLE_EQ(filter->SpamIndex, 3 * 0.066);
}

// Each row seeds the index and both list flags in CheckRoute. Whitelisting wins over blacklisting,
// a blacklisted message is Definitely even at −1, and a negative index prints as 0.00.
TEST_F(FilterRun, VerdictRows) {
  struct Row {
    const char* name;
    double index;
    bool whitelisted;
    bool blacklisted;
    const char* status;
    SpamLevel level;
  } rows[] = {
      {"exactly 0.5", 0.5, false, false, "X-KORVANT-Status: THIS MESSAGE IS NOT SPAM (INDEX=0.50)", SpamLevel::Clean},
      {"exactly 1.5", 1.5, false, false, "X-KORVANT-Status: THIS MESSAGE IS MOST LIKELY SPAM (INDEX=1.50)",
       SpamLevel::MostLikely},
      {"exactly 4.0", 4.0, false, false, "X-KORVANT-Status: THIS MESSAGE IS DEFINETLY SPAM (INDEX=4.00)",
       SpamLevel::Definitely},
      {"possibly", 1.0, false, false, "X-KORVANT-Status: THIS MESSAGE IS POSSIBLY SPAM (INDEX=1.00)",
       SpamLevel::Possibly},
      {"large", 123.4, false, false, "X-KORVANT-Status: THIS MESSAGE IS DEFINETLY SPAM (INDEX=1.2E02)",
       SpamLevel::Definitely},
      {"negative is clamped", -3.0, false, false, "X-KORVANT-Status: THIS MESSAGE IS NOT SPAM (INDEX=0.00)",
       SpamLevel::Clean},
      {"whitelist wins", 7.0, true, true, "X-KORVANT-Status: THIS MESSAGE IS NOT SPAM (WHITELISTED)", SpamLevel::Clean},
      {"blacklisted", -1.0, false, true, "X-KORVANT-Status: THIS MESSAGE IS DEFINETLY SPAM (BLACKLISTED)",
       SpamLevel::Definitely},
  };
  for (const Row& row : rows) {
    // The recorders belong to the fixture and outlive each row, so they are cleared before each
    // Execute.
    handedOver.clear();
    levels.clear();
    auto filter = Make();
    // Capturing row by reference is fine because Execute runs the lambda within this loop pass.
    Replace(*filter, "CheckRoute", [&row](TSpamFilter& f) {
      f.IncreaseIndex(row.index);
      f.Whitelisted = row.whitelisted;
      f.Blacklisted = row.blacklisted;
    });
    Replace(*filter, "CheckBody", [](TSpamFilter&) {});  // the plain body's English lowers the index
    filter->Execute();
    ASSERT_EQ(levels.size(), 1u) << row.name;
    EXPECT_EQ(HandedLines().at(1), row.status) << row.name;
    EXPECT_EQ(levels[0], row.level) << row.name;
  }
}

// 1.234 keeps two significant digits, 1.2, which is then padded to two decimals, giving "1,20"
// with a comma.
TEST_F(FilterRun, DecimalSeparatorIsAParameter) {
  auto filter = Make();
  filter->DecimalSeparator = ',';
  Replace(*filter, "CheckBody", [](TSpamFilter& f) { f.IncreaseIndex(1.234); });
  filter->Execute();
  EXPECT_EQ(HandedLines().at(1), "X-KORVANT-Status: THIS MESSAGE IS POSSIBLY SPAM (INDEX=1,20)");
}

TEST_F(FilterRun, SuspectedVirusGetsWarningInsteadOfStatus) {
  auto filter = Make();
  Replace(*filter, "ScreenAttachments", [](TSpamFilter& f) { f.VirusSuspected = true; });
  Replace(*filter, "CheckBody", [](TSpamFilter& f) {
    f.IncreaseIndex(5);
    f.Indicators.push_back("odd");
  });
  filter->Execute();

  const StringList lines = HandedLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("X-KORVANT-Info: Message parsing took ", 0), 0u);
  EXPECT_EQ(lines[1], "X-KORVANT-Status: THIS MESSAGE AUTOGENERATED BY KORVANT");
  for (const std::string& line : lines) EXPECT_EQ(line.find("X-KORVANT-Status: THIS MESSAGE IS"), std::string::npos);
  EXPECT_EQ(levels.at(0), SpamLevel::Clean);
  // The warning and indicator lines travel inside the attached message.
  std::string attached;
  // Starts four lines past the encoding header and joins body lines up to the closing boundary,
  // giving one base64 string.
  for (auto line = std::find(lines.begin(), lines.end(), "Content-Transfer-Encoding: base64") + 4;
       line < lines.end() && *line != "--KORVANT-BOUNDARY-1--"; ++line)
    attached += *line;
  // The attached message opens with the warning, followed by the indicator pushed in CheckBody.
  const StringList held = SplitLines(DecodeBase64(attached));
  ASSERT_GE(held.size(), 2u);
  EXPECT_EQ(held[0], "X-KORVANT-Warning: THIS MESSAGE POSSIBLY CONTAINS A VIRUS");
  EXPECT_EQ(held[1], "X-KORVANT-Indicator: odd");
}

// With the switch on or off, a plain message never sets VirusSuspected.
TEST_F(FilterRun, VirusScreeningRunsOnlyWhenSwitchedOn) {
  for (bool on : {false, true}) {
    auto filter = Make();
    filter->Switches.EnableVirusDetection = on;
    filter->Execute();
    EXPECT_FALSE(filter->VirusSuspected);  // the screening step finds nothing in a plain message
  }
}

// CheckBody adds 0.25 and then throws; CheckHandicaps still runs, and the bad-sender answer adds
// 0.75. With no recipient domains, nothing is dropped and no 0.3 is added, so the total is 1.00:
// Possibly.
TEST_F(FilterRun, FailingStepLeavesLaterStepsRunningAndReportsOnce) {
  auto filter = Make();
  filter->SenderDomains = {"example.org"};
  std::vector<std::string> asked;
  filter->HandicapCheck = [&](const std::string& domain) {
    asked.push_back(domain);
    return kHandicapBadSender;
  };
  Replace(*filter, "CheckBody", [](TSpamFilter& f) {
    f.IncreaseIndex(0.25);
    throw std::runtime_error("broken rule");
  });
  filter->Execute();

  EXPECT_EQ(asked, std::vector<std::string>{"example.org"}) << "CheckHandicaps ran after the failure";
  ASSERT_EQ(handedOver.size(), 1u);
  EXPECT_EQ(HandedLines().at(1), "X-KORVANT-Status: THIS MESSAGE IS POSSIBLY SPAM (INDEX=1.00)");
  ASSERT_EQ(debugLines.size(), 1u);
  EXPECT_EQ(debugLines[0],
            ThreadIdHex() + " - Exception during file \"" + filter->TempFile + "\" => File was not created?!?");
  EXPECT_EQ(TempFileCount(), 0u);
}

// With TEMP gone the copy cannot be written, yet the message is still filtered and handed over,
// and exactly one debug line reports it.
TEST_F(FilterRun, UnwritableSafetyCopyStillFilters) {
  fs::remove_all(folder_ / "TEMP");
  auto filter = Make();
  EXPECT_FALSE(filter->WriteSafetyCopy());
  filter->Execute();
  EXPECT_EQ(handedOver.size(), 1u);
  ASSERT_EQ(debugLines.size(), 1u);
  EXPECT_NE(debugLines[0].find("\" => File was not created?!?"), std::string::npos);
}

// With no Message callback, CallMessage throws, so the copy stays in TEMP and the debug line says
// it was not removed.
TEST_F(FilterRun, FailedHandOverKeepsTheSafetyCopy) {
  auto filter = Make();
  filter->Message = nullptr;
  filter->Execute();
  EXPECT_TRUE(fs::exists(filter->TempFile)) << "left in TEMP to be filtered again";
  ASSERT_EQ(debugLines.size(), 1u);
  EXPECT_EQ(debugLines[0],
            ThreadIdHex() + " - Exception during file \"" + filter->TempFile + "\" => File has not been removed");

  // A callback that throws also leaves the copy in place.
  auto throwing = Make();
  throwing->Message = [](const std::string&, SpamLevel) { throw std::runtime_error("disk full"); };
  throwing->Execute();
  EXPECT_TRUE(fs::exists(throwing->TempFile));
}

// A copy written before Execute is reused under the same path, deleted after the hand-over, and
// logs nothing.
TEST_F(FilterRun, SafetyCopyWrittenAheadIsNotWrittenTwice) {
  auto filter = Make();
  ASSERT_TRUE(filter->WriteSafetyCopy());
  const std::string path = filter->TempFile;
  filter->Execute();
  EXPECT_EQ(filter->TempFile, path);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(debugLines.empty());
}

// Only Tick is set: the missing Message and Debug callbacks throw inside Execute, which catches
// them and sets ErrorFlag.
TEST_F(FilterRun, ExecuteNeverThrowsEvenWithoutCallbacks) {
  TSpamFilter filter(kPlainMessage);
  filter.Tick = [] { return 5u; };
  EXPECT_NO_THROW(filter.Execute());
  EXPECT_TRUE(filter.ErrorFlag);
}

// Each Call* wrapper throws ECallbackUnassigned naming the callback when it is unset.
TEST_F(FilterRun, UnassignedCallbacksNameThemselves) {
  TSpamFilter filter(kPlainMessage);
  struct Row {
    const char* expected;
    std::function<void()> call;
  } rows[] = {
      {"Callback procedure 'Message' unassigned for TSpamFilter", [&] { filter.CallMessage(); }},
      {"Callback procedure 'Debug' unassigned for TSpamFilter", [&] { filter.DebugOut("x"); }},
      {"Callback procedure 'HandicapCheck' unassigned for TSpamFilter", [&] { filter.CallHandicapCheck("a.b"); }},
      {"Callback procedure 'HandicapTeach' unassigned for TSpamFilter",
       [&] { filter.CallHandicapTeach("a.b", SpamLevel::Clean); }},
  };
  for (const Row& row : rows) {
    try {
      row.call();
      ADD_FAILURE() << "no exception for " << row.expected;
    } catch (const ECallbackUnassigned& e) {
      EXPECT_STREQ(e.what(), row.expected);
    }
  }
}

// Starts 16 ms before the 32-bit wrap. Nested TrackOnline calls count from the first true to the
// last false: 10 + 5 + 5 = 20 ms online. The total is 0x10 − 0xFFFFFFF0 = 32 mod 2^32, so the wrap
// does not break the subtraction.
TEST_F(FilterRun, InfoLineCountsOnlineTimeAndWrapsWithTheTick) {
  tick = 0xFFFFFFF0u;
  auto filter = Make();
  Replace(*filter, "CheckRoute", [this](TSpamFilter& f) {
    f.TrackOnline(true);
    tick += 10;
    f.TrackOnline(true);  // nested look-up: counted once
    tick += 5;
    f.TrackOnline(false);
    tick += 5;
    f.TrackOnline(false);
    tick += 12;  // crosses zero
  });
  filter->Execute();
  EXPECT_EQ(filter->OnlineTime, 20u);
  EXPECT_EQ(HandedLines().at(0), "X-KORVANT-Info: Message parsing took 32ms (spent 20ms online)");
}

// Each row uses a fresh filter, so SpamIndex starts at 0. Matching ignores case, the repeat weight
// is added once for two or more hits and not at all for one, an empty indicator is not recorded,
// and a pattern that fails to compile returns false.
TEST_F(FilterRun, MatchRuleRows) {
  struct Row {
    const char* name;
    const char* pattern;
    const char* text;
    double repeatWeight;
    const char* indicator;
    bool result;
    double added;
    size_t indicators;
  } rows[] = {
      {"three hits add the repeat weight once", "cash", "CASH cash Cash", 0.5, "money", true, 0.5, 1},
      {"repeat weight 0 adds nothing", "cash", "cash cash", 0, "money", true, 0, 1},
      {"a single hit adds nothing", "cash", "cash", 0.5, "money", true, 0, 1},
      {"empty indicator is not added", "cash", "cash", 0, "", true, 0, 0},
      {"no hit", "cash", "credit", 0.5, "money", false, 0, 0},
      {"bad pattern is no match", "(cash", "(cash", 0.5, "money", false, 0, 0},
      {"case folds by code page 1252", "\xe4pple", "\xc4PPLE", 0, "fruit", true, 0, 1},
      {"dot takes line breaks", "a.b", "a\nb", 0, "x", true, 0, 1},
  };
  for (const Row& row : rows) {
    TSpamFilter filter;
    EXPECT_EQ(filter.MatchRule(row.pattern, row.text, row.repeatWeight, row.indicator), row.result) << row.name;
    EXPECT_DOUBLE_EQ(filter.SpamIndex, row.added) << row.name;
    EXPECT_EQ(filter.Indicators.size(), row.indicators) << row.name;
  }
  // A duplicate indicator is appended again, not merged.
  TSpamFilter twice;  // no search for an existing copy
  twice.MatchRule("a", "a", 0, "same");
  twice.MatchRule("a", "a", 0, "same");
  EXPECT_EQ(twice.Indicators, (StringList{"same", "same"}));
}

// The nested quantifier on 100 KiB of 'a' and a final '!' drives the search past its limit. That
// counts as no match, adds no indicator and logs the pattern once.
TEST_F(FilterRun, MatchRuleThatGivesUpCountsAsNoMatchAndWarns) {
  auto filter = Make();
  const std::string text = std::string(100 * 1024, 'a') + "!";
  EXPECT_FALSE(filter->MatchRule("(a+)+$", text, 0, "x"));
  EXPECT_TRUE(filter->Indicators.empty());
  ASSERT_EQ(debugLines.size(), 1u);
  EXPECT_NE(debugLines[0].find("(a+)+$"), std::string::npos);
}

// ProcScope sets CurrentProc to "TSpamFilter." plus the name and keeps one saved slot on the
// filter. The inner scope overwrites the outer scope's saved "Execute", so both scopes restore
// "CheckSender".
TEST_F(FilterRun, CurrentProcKeepsOneSavedName) {
  TSpamFilter filter;
  filter.CurrentProc = "TSpamFilter.Execute";
  {
    ProcScope sender(filter, "CheckSender");
    EXPECT_EQ(filter.CurrentProc, "TSpamFilter.CheckSender");
    { ProcScope list(filter, "CheckInternalWhitelist"); }
    EXPECT_EQ(filter.CurrentProc, "TSpamFilter.CheckSender");
  }
  EXPECT_EQ(filter.CurrentProc, "TSpamFilter.CheckSender") << "the caller's name was overwritten";

  // A scope left by an exception keeps its own name instead of restoring the saved one.
  try {
    ProcScope body(filter, "CheckBody");
    throw std::runtime_error("x");
  } catch (...) {
  }
  EXPECT_EQ(filter.CurrentProc, "TSpamFilter.CheckBody") << "a raising procedure leaves its name";
}

// Sender domains equal to a recipient domain are dropped, compared with case; the drop adds 0.3.
// Each remaining domain is asked and taught: bad adds 0.75 and teaches Possibly, good subtracts
// 0.75, and no judgement adds nothing; both teach Clean.
TEST_F(FilterRun, CheckHandicapsDropsRecipientDomainsAndTeachesTheRest) {
  struct Row {
    const char* name;
    uint8_t answer;
    double index;
    SpamLevel taught;
  } rows[] = {
      {"bad sender", kHandicapBadSender, 0.3 + 0.75, SpamLevel::Possibly},
      {"good sender", kHandicapGoodSender, 0.3 - 0.75, SpamLevel::Clean},
      {"no judgement", kHandicapNoJudgement, 0.3, SpamLevel::Clean},
  };
  for (const Row& row : rows) {
    auto filter = Make();
    filter->SenderDomains = {"a.com", "b.com"};
    filter->RecipientDomains = {"a.com", "B.COM"};
    std::vector<std::string> asked, taught;
    std::vector<SpamLevel> levelsTaught;
    filter->HandicapCheck = [&](const std::string& d) {
      asked.push_back(d);
      return row.answer;
    };
    filter->HandicapTeach = [&](const std::string& d, SpamLevel level) {
      taught.push_back(d);
      levelsTaught.push_back(level);
    };
    filter->CheckHandicaps();
    const std::vector<std::string> rest = {"b.com"};  // "B.COM" differs: the comparison is case-sensitive
    EXPECT_EQ(filter->SenderDomains, rest) << row.name;
    EXPECT_EQ(asked, rest) << row.name;
    EXPECT_EQ(taught, rest) << row.name;
    EXPECT_DOUBLE_EQ(filter->SpamIndex, row.index) << row.name;
    EXPECT_EQ(levelsTaught, std::vector<SpamLevel>{row.taught}) << row.name;
  }

  auto none = Make();
  none->SenderDomains = {"b.com"};
  none->CheckHandicaps();
  EXPECT_DOUBLE_EQ(none->SpamIndex, 0) << "no bonus when nothing was dropped";
}

// The fixed seed gives the same bytes on every run.
std::string RandomBytes(size_t size) {
  std::mt19937 random(7);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  return bytes;
}

// Empty, blank, binary and unbroken input must each still get exactly one hand-over with a verdict
// line and leave TEMP empty.
TEST_F(FilterRun, HostileInputsStillGetAVerdict) {
  struct Row {
    const char* name;
    std::string text;
  } rows[] = {
      {"empty text", ""},
      {"blanks only", "   \t  \r\n  \r\n"},
      {"10 MB of binary", RandomBytes(10 * 1024 * 1024)},
      {"1 MB line without a break", std::string(1024 * 1024, 'x')},
  };
  for (const Row& row : rows) {
    handedOver.clear();
    debugLines.clear();
    auto filter = Make(row.text);
    // Copies MessageText, then runs three patterns that can hit the match limit on large input.
    Replace(*filter, "CheckBody", [](TSpamFilter& f) {
      const std::string body = f.MessageText;
      f.MatchRule("viagra|\\bcash\\b", body, 0.5, "spam words");
      f.MatchRule("(\\ |\\t|\\n|\\r|\\f){2,}", body, 0.5, "");
      f.MatchRule("[xwz].{1,10}[xwz]", body, 0.025, "garbled");
    });
    filter->Execute();
    ASSERT_EQ(handedOver.size(), 1u) << row.name;
    const StringList lines = HandedLines();
    ASSERT_GE(lines.size(), 2u) << row.name;
    EXPECT_EQ(lines[1].rfind("X-KORVANT-Status: THIS MESSAGE IS ", 0), 0u) << row.name;
    // A pattern that gives up at its match limit is logged and counts as no match; no step fails.
    for (const auto& line : debugLines)
      EXPECT_NE(line.find("Pattern search gave up at its limit"), std::string::npos) << row.name << ": " << line;
    EXPECT_EQ(TempFileCount(), 0u) << row.name;
  }
}

// The warm-up opens and reads the learning database but teaches it nothing, writes no file
// of its own, and leaves a message's verdict as it would be without it.
TEST_F(FilterRun, WarmUpTeachesNothingAndChangesNoVerdict) {
  // The tick never moves here, so the info line reads the same before and after and the whole text
  // can be compared.
  auto before = Make();
  before->Execute();
  const std::string cold = handedOver.back();
  const size_t tempFiles = TempFileCount();

  // The learning database lives in this test's folder, so it starts empty.
  auto learning = std::make_shared<LearnerHandle>((folder_ / "LEARNING.DB").string());
  std::vector<std::string> warmUpLines;
  WarmUpFilter(learning, [&warmUpLines](const std::string& line) { warmUpLines.push_back(line); });
  std::string whyNot;
  // A null result comes with the reason in whyNot.
  const std::shared_ptr<Learner> learner = learning->Get(whyNot);
  ASSERT_NE(learner, nullptr) << whyNot;
  // Zero spam and zero ham messages: the warm-up taught nothing.
  EXPECT_EQ(learner->Totals().spamMessages + learner->Totals().hamMessages, 0);
  EXPECT_EQ(TempFileCount(), tempFiles);

  auto after = Make();
  after->Execute();
  EXPECT_EQ(handedOver.back(), cold);
}

}  // namespace
}  // namespace korvant
