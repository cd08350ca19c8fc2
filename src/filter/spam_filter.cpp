#include "filter/spam_filter.h"

#include <exception>

#include "base/platform.h"

namespace korvant {

namespace {
constexpr std::string_view kClassName = "TSpamFilter";
constexpr size_t kPatternShownInWarning = 120;
}  // namespace

TSpamFilter::TSpamFilter(std::string_view messageText, const FilterSwitches& switches,
                         StringList personalWhitelist, StringList personalBlacklist)
    : Switches(switches),
      MessageLines(SplitLines(messageText)),
      PersonalWhitelist(std::move(personalWhitelist)),
      PersonalBlacklist(std::move(personalBlacklist)),
      Tick(&TickCount),
      Pipeline(DefaultPipeline()) {}

bool TSpamFilter::MatchRule(std::string_view pattern, std::string_view text, double repeatWeight,
                            std::string_view indicator) {
  bool matched = false;
  try {
    PatternModifiers modifiers;
    modifiers.i = true;
    Pattern re(pattern, modifiers);
    matched = re.Exec(text);
    WarnIfLimitHit(re);
    if (!matched) return false;
    if (!indicator.empty()) Indicators.emplace_back(indicator);
    if (repeatWeight != 0) {
      if (re.ExecNext()) IncreaseIndex(repeatWeight);
      WarnIfLimitHit(re);
    }
  } catch (...) {
    // A rule that cannot be searched is a rule that did not match.
  }
  return matched;
}

void TSpamFilter::InsertHeader(std::string line) { MessageLines.insert(MessageLines.begin(), std::move(line)); }

void TSpamFilter::DebugOut(std::string_view text) {
  DebugLine = ThreadIdHex() + " - " + std::string(text);
  CallDebug();
}

void TSpamFilter::TrackOnline(bool entering) {
  if (entering) {
    if (OnlineDepth <= 0) OnlineStart = Tick();
    ++OnlineDepth;
    return;
  }
  --OnlineDepth;
  if (OnlineDepth > 0) return;
  if (OnlineStart != 0) OnlineTime += Tick() - OnlineStart;  // unsigned: wraps with the tick
  OnlineStart = 0;
}

void TSpamFilter::WarnIfLimitHit(const Pattern& re) {
  if (!re.LimitHit()) return;
  try {
    DebugOut("Pattern search gave up at its limit, counted as no match: " +
             re.Expression().substr(0, kPatternShownInWarning));
  } catch (...) {
    // The warning is a courtesy; the rule's result stands either way.
  }
}

void TSpamFilter::CallDebug() {
  if (!Debug) throw ECallbackUnassigned("Debug", kClassName);
  Debug(DebugLine);
}

void TSpamFilter::CallMessage() {
  if (!Message) throw ECallbackUnassigned("Message", kClassName);
  Message(JoinLines(MessageLines), SpamLevelOf(SpamIndex));
}

uint8_t TSpamFilter::CallHandicapCheck(const std::string& domain) {
  HandicapDomain = domain;
  if (!HandicapCheck) throw ECallbackUnassigned("HandicapCheck", kClassName);
  HandicapAnswer = HandicapCheck(HandicapDomain);
  return HandicapAnswer;
}

void TSpamFilter::CallHandicapTeach(const std::string& domain, SpamLevel level) {
  HandicapDomain = domain;
  if (!HandicapTeach) throw ECallbackUnassigned("HandicapTeach", kClassName);
  HandicapTeach(HandicapDomain, level);
}

ProcScope::ProcScope(TSpamFilter& filter, std::string_view name)
    : filter_(filter), exceptionsOnEntry_(std::uncaught_exceptions()) {
  filter_.PreviousProc = filter_.CurrentProc;
  filter_.CurrentProc = "TSpamFilter." + std::string(name);
}

ProcScope::~ProcScope() {
  if (std::uncaught_exceptions() == exceptionsOnEntry_) filter_.CurrentProc = filter_.PreviousProc;
}

}  // namespace korvant
