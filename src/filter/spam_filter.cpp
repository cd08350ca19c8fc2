/*
 * Implements TSpamFilter's scoring, header-insertion, online-timing and callback members, plus
 * ProcScope. Every index change can be recorded. Each record is labelled with the running pipeline
 * block or, outside one, with CurrentProc minus its "TSpamFilter." prefix. Inserted header lines
 * wait in insertedHeaders_ and join MessageText only when CallMessage hands the message over. The
 * callback wrappers fill the argument slot fields first, then throw ECallbackUnassigned if the
 * callback is empty.
 */
#include "filter/spam_filter.h"

#include <exception>

#include "base/platform.h"

namespace korvant {

namespace {
constexpr std::string_view kClassName = "TSpamFilter";
// Room for the index changes of nearly every message at once: the vector grew in five or six
// steps, each moving the strings of every change so far.
constexpr size_t kExpectedIndexChanges = 32;
// Must equal the prefix ProcScope writes, so records outside a pipeline block show the bare
// procedure name.
constexpr std::string_view kProcPrefix = "TSpamFilter.";
constexpr size_t kPatternShownInWarning = 120;
}  // namespace

TSpamFilter::TSpamFilter(std::string messageText, const FilterSwitches& switches,
                         StringList personalWhitelist, StringList personalBlacklist)
    : Switches(switches),
      MessageText(NormalizeLineEnds(std::move(messageText))),
      PersonalWhitelist(std::move(personalWhitelist)),
      PersonalBlacklist(std::move(personalBlacklist)),
      Tick(&TickCount),
      Pipeline(DefaultPipeline()) {}

bool TSpamFilter::MatchRule(std::string_view pattern, std::string_view text, double repeatWeight,
                            std::string_view indicator, std::string_view why, size_t from) {
  // If the pattern cannot be built or searched, matched stays false. A throw after the first match
  // leaves it true, so the rule still counts.
  bool matched = false;
  try {
    PatternModifiers modifiers;
    modifiers.i = true;
    Pattern re(pattern, modifiers);
    matched = re.Exec(text, from);
    WarnIfLimitHit(re);
    if (!matched) return false;
    if (!indicator.empty()) Indicators.emplace_back(indicator);
    if (repeatWeight != 0) {
      // The repeat weight is added once however many further matches exist: three matches with
      // weight 0.5 add 0.5.
      if (re.ExecNext()) IncreaseIndex(repeatWeight, why.empty() ? indicator : why);
      WarnIfLimitHit(re);
    }
  } catch (...) {
    // A rule that cannot be searched is a rule that did not match.
  }
  return matched;
}

void TSpamFilter::SetIndex(double value, std::string_view why) {
  // The recorded amount is the difference: SetIndex(0) at an index of 3.5 records -3.5.
  const double amount = value - SpamIndex;
  SpamIndex = value;
  if (RecordIndexChanges || weighingRules_) RecordIndexChange(amount, why);
}

void TSpamFilter::RecordIndexChange(double amount, std::string_view why) {
  std::string_view step = runningBlock_;
  if (step.empty()) {
    step = CurrentProc;
    if (step.starts_with(kProcPrefix)) step.remove_prefix(kProcPrefix.size());
  }
  // The reserve happens only on the first record of a run.
  if (IndexChanges.capacity() == 0) IndexChanges.reserve(kExpectedIndexChanges);
  IndexChanges.push_back({std::string(step), std::string(why), amount, SpamIndex, networkScoring_});
}

void TSpamFilter::InsertHeader(std::string line) { insertedHeaders_.push_back(std::move(line)); }

std::string TSpamFilter::InsertedLines() const {
  size_t size = 0;
  // The +2 counts the CR LF appended after each line.
  for (const std::string& line : insertedHeaders_) size += line.size() + 2;
  std::string lines;
  lines.reserve(size);
  // Reverse order puts the last insertion first: inserting A then B gives "B\r\nA\r\n".
  for (auto line = insertedHeaders_.rbegin(); line != insertedHeaders_.rend(); ++line) lines.append(*line).append("\r\n");
  return lines;
}

std::string TSpamFilter::CurrentText() const { return InsertedLines() + MessageText; }

// One insertion in front: within the capacity the message's bytes move, they are not copied.
void TSpamFilter::PlaceInsertedHeaders() {
  MessageText.insert(0, InsertedLines());
  // Clearing keeps a later CurrentText or hand-over from adding the lines twice.
  insertedHeaders_.clear();
}

void TSpamFilter::DebugOut(std::string_view text) {
  DebugLine = ThreadIdHex() + " - " + std::string(text);
  CallDebug();
}

void TSpamFilter::TrackOnline(bool entering) {
  if (entering) {
    // Only the outermost entry starts the clock.
    if (OnlineDepth <= 0) OnlineStart = Tick();
    ++OnlineDepth;
    return;
  }
  --OnlineDepth;
  // A nested exit leaves the timing to the outermost one.
  if (OnlineDepth > 0) return;
  if (OnlineStart != 0) OnlineTime += Tick() - OnlineStart;  // unsigned: wraps with the tick
  // Zero marks that no timed look-up is running.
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
  // The headers are placed before the callback, so it receives the full message.
  PlaceInsertedHeaders();
  Message(MessageText, SpamLevelOf(SpamIndex));
}

uint8_t TSpamFilter::CallHandicapCheck(const std::string& domain) {
  // The domain is stored before the empty-callback check, so it is set even when the call throws.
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
  // Only one level is saved, so a nested scope overwrites the outer saved name.
  filter_.PreviousProc = filter_.CurrentProc;
  filter_.CurrentProc = "TSpamFilter." + std::string(name);
}

ProcScope::~ProcScope() {
  // While unwinding an exception, CurrentProc keeps the failing procedure's name for the error
  // report.
  if (std::uncaught_exceptions() == exceptionsOnEntry_) filter_.CurrentProc = filter_.PreviousProc;
}

}  // namespace korvant
