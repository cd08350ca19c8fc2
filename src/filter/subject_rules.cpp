// CheckSubject: scores the subject and leaves it decoded and cleaned for the sender checks.
// The rows live in rules/subject_rules.h; the steps between their runs are computed here.
#include <string>

#include "base/pattern.h"
#include "filter/rule_runner.h"
#include "filter/spam_filter.h"
#include "rules/subject_rules.h"

namespace korvant {

namespace {

using namespace subject_rules;

constexpr std::string_view kConfusionIndicator = "Message attempts bayesian confusing";
constexpr double kConfusionLetterWeight = 0.33;
constexpr double kConfusionFactor = 3;
constexpr size_t kConfusionCapitalWord = 2;

// The weight of the unrecognized share: share / 3 * 2 / 3.
constexpr double kUnrecognizedDivisor = 3;
constexpr double kUnrecognizedFactor = 2.0 / 3;

// "SOMEWORD, three plain words": a word list stuffed in to confuse word-statistics filters.
void ScoreWordListConfusion(TSpamFilter& filter) {
  PatternModifiers caseSensitiveSingleLine;
  caseSensitiveSingleLine.s = false;
  Pattern confusion(kWordListConfusion, caseSensitiveSingleLine);
  const bool matched = confusion.Exec(filter.Subject);
  filter.WarnIfLimitHit(confusion);
  if (!matched) return;
  const double letters = static_cast<double>(confusion.MatchLen(kConfusionCapitalWord));
  filter.IncreaseIndex(letters * kConfusionLetterWeight * kConfusionFactor, kConfusionIndicator);
  filter.Indicators.emplace_back(kConfusionIndicator);
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Replaces the first "=hh" escape again and again until none is left, so a decoded "="
// can open a new escape ("=3D41" becomes "A"). Restarting two bytes before the decoded one
// finds the same first escape as restarting from the start: nothing earlier changed.
void DecodeEscapes(std::string& subject) {
  Pattern escape(kQuotedPrintableEscape);
  size_t from = 0;
  while (escape.Exec(subject, from)) {
    const size_t at = escape.MatchPos();
    const char decoded = static_cast<char>(HexDigitValue(subject[at + 1]) * 16 + HexDigitValue(subject[at + 2]));
    subject.replace(at, escape.MatchLen(), 1, decoded);
    from = at >= 2 ? at - 2 : 0;
  }
}

// Removes leading "Re: ", "Fwd: " and the like; true when there were any.
bool StripReplyPrefixes(std::string& subject) {
  PatternModifiers caseless;
  caseless.i = true;
  Pattern prefixes(kReplyPrefixes, caseless);
  if (!prefixes.Exec(subject)) return false;
  subject.erase(prefixes.MatchPos(), prefixes.MatchLen());
  return true;
}

// n / d * 100 rounded to the nearest integer, halves to even, computed exactly.
long long PercentRoundedHalfEven(size_t n, size_t d) {
  const unsigned long long scaled = static_cast<unsigned long long>(n) * 100;
  unsigned long long quotient = scaled / d;
  const unsigned long long twiceRemainder = scaled % d * 2;
  if (twiceRemainder > d || (twiceRemainder == d && quotient % 2 == 1)) ++quotient;
  return static_cast<long long>(quotient);
}

// Drops every character outside the kept set and scores the share that went, measured
// against `reference` (the subject before decoding, or after the reply prefixes went).
void ScoreUnrecognizedCharacters(TSpamFilter& filter, const std::string& reference) {
  Pattern unrecognized(kUnrecognizedCharacter);
  filter.Subject = unrecognized.Replace(filter.Subject, "");
  const size_t r = reference.size();
  const size_t c = filter.Subject.size();
  if (r == 0 || c >= r) return;  // cleaning only removes, so c > r cannot happen
  const double share = static_cast<double>(r - c) / static_cast<double>(r);
  std::string indicator =
      "Subject consists " + std::to_string(PercentRoundedHalfEven(r - c, r)) + "% of unrecognized characters";
  filter.IncreaseIndex(share / kUnrecognizedDivisor * kUnrecognizedFactor, indicator);
  filter.Indicators.push_back(std::move(indicator));
}

void ScoreGarbledText(TSpamFilter& filter) {
  WithWorldWideWebHidden(filter.Subject, [&filter] { ApplyRules(filter, RowsOfStage(kRules, SubjectStage::Garbled)); });
}

}  // namespace

void TSpamFilter::CheckSubject() {
  ProcScope proc(*this, "CheckSubject");
  ScoreWordListConfusion(*this);
  std::string reference = Subject;
  ApplyRules(*this, RowsOfStage(kRules, SubjectStage::Whitespace));
  DecodeEscapes(Subject);
  if (StripReplyPrefixes(Subject)) reference = Subject;
  SubjectUncleaned = Subject;
  ScoreUnrecognizedCharacters(*this, reference);
  ApplyRules(*this, RowsOfStage(kRules, SubjectStage::Rules));
  ScoreGarbledText(*this);
}

}  // namespace korvant
