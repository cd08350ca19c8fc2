#include "filter/rule_runner.h"

#include "base/pattern.h"
#include "base/text.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <tuple>
#include <map>
#include <mutex>
#include <utility>

namespace korvant {

namespace {

// A row's expression as MatchRule searches it: caseless.
PatternModifiers RowModifiers() {
  PatternModifiers modifiers;
  modifiers.i = true;
  return modifiers;
}

// Whether the literal found at `at` has its opener within its reach before it (or needs none).
bool FollowsItsOpener(std::string_view text, size_t at, const SearchStart::Literal& literal) {
  if (literal.after.empty()) return true;
  for (size_t opener = at - std::min(at, literal.reach); opener < at; ++opener)
    if (StartsWithAsciiLower(text.substr(opener), literal.after)) return true;
  return false;
}

// Exceptions are tests without indicator; they only decide whether the increment counts.
bool AnyExceptionApplies(TSpamFilter& filter, std::span<const RuleException> exceptions) {
  for (const RuleException& exception : exceptions) {
    if (exception.pattern.empty()) continue;
    std::string scratch;
    if (filter.MatchRule(exception.pattern, RuleTextOf(filter, exception.text, scratch), 0, "")) return true;
  }
  return false;
}

}  // namespace

void AddIncrement(TSpamFilter& filter, double increment, std::string_view why) {
  if (increment < 0)
    filter.DecreaseIndex(-increment, why);
  else
    filter.IncreaseIndex(increment, why);
}

std::string_view RuleTextOf(const TSpamFilter& filter, RuleText text, std::string& scratch) {
  switch (text) {
    case RuleText::Subject:
      return filter.Subject;
    case RuleText::Body:
      return filter.BodyText;
    case RuleText::BodyInBlanks:
      scratch = " " + filter.BodyText + " ";
      return scratch;
    case RuleText::RawBody:
      return filter.RawBody;
    case RuleText::SubjectUncleaned:
      return filter.SubjectUncleaned;
    case RuleText::BodyUnflattened:
      return filter.BodyTextUnflattened;
    case RuleText::RawBodyUnflattened:
      return filter.RawBodyUnflattened;
    case RuleText::ExtractedBody:
      return filter.ExtractedBody;
  }
  return {};
}

size_t SearchStartIn(const SearchStart& start, std::string_view text) {
  if (!start.Any()) return 0;
  static_assert(std::tuple_size_v<decltype(start.literals)> <= 8, "one bit per literal");
  std::array<uint8_t, 256> opens{};  // per byte, the literals beginning with it in either case
  size_t longestReach = 0;
  for (size_t i = 0; i < start.literals.size(); ++i) {
    const SearchStart::Literal& literal = start.literals[i];
    if (literal.text.empty()) continue;
    const auto lead = static_cast<unsigned char>(AsciiLower(literal.text[0]));
    const auto bit = static_cast<uint8_t>(1u << i);
    opens[lead] |= bit;
    opens[lead >= 'a' && lead <= 'z' ? lead - 'a' + 'A' : lead] |= bit;
    longestReach = std::max(longestReach, literal.reach);
  }
  size_t first = std::string_view::npos;  // the earliest byte an attempt may go on from
  for (size_t at = 0; at < text.size(); ++at) {
    if (first != std::string_view::npos && at > first + longestReach) break;  // none later begins earlier
    for (unsigned bits = opens[static_cast<unsigned char>(text[at])]; bits != 0; bits &= bits - 1) {
      const SearchStart::Literal& literal = start.literals[static_cast<size_t>(std::countr_zero(bits))];
      if (StartsWithAsciiLower(text.substr(at), literal.text) && FollowsItsOpener(text, at, literal))
        first = std::min(first, at - std::min(at, literal.reach));
    }
  }
  if (first == std::string_view::npos) return first;
  size_t from = first;
  if (start.overNonWord)
    while (from > 0 && !IsAsciiWordByte(text[from - 1])) --from;
  // After a failed attempt at a CR, PCRE2 may step over the LF that follows it; beginning at
  // the CR (where an attempt fails as well) leaves that choice to it, as in a search from 0.
  if (from > 0 && text[from] == '\n' && text[from - 1] == '\r') --from;
  return from;
}

bool ApplyRule(TSpamFilter& filter, std::string_view indicator, std::string_view pattern, double repeatWeight,
               double increment, RuleText text, std::span<const RuleException> exceptions,
               IndicatorMode indicatorMode, std::string_view name, const SearchStart* start) {
  const bool indicatorAtMatch = indicatorMode == IndicatorMode::AtMatch;
  const std::string_view why = name.empty() ? indicator : name;
  std::string scratch;
  const std::string_view searched = RuleTextOf(filter, text, scratch);
  const size_t from = start ? SearchStartIn(*start, searched) : 0;
  if (from == std::string_view::npos ||
      !filter.MatchRule(pattern, searched, repeatWeight, indicatorAtMatch ? indicator : "", why, from))
    return false;
  if (AnyExceptionApplies(filter, exceptions)) return true;
  if (!indicatorAtMatch && !indicator.empty()) filter.Indicators.emplace_back(indicator);
  AddIncrement(filter, increment, why);
  return true;
}

void PrepareRulePattern(std::string_view pattern) {
  try {
    Pattern(pattern, RowModifiers()).Exec({});
  } catch (const EPatternError&) {
  }
}

RowPrefilter::RowPrefilter(const std::vector<Row>& rows) : count_(rows.size()) {
  for (size_t i = 0; i < rows.size(); ++i) {
    auto group = std::find_if(groups_.begin(), groups_.end(), [&](const Group& g) { return g.text == rows[i].text; });
    if (group == groups_.end()) group = groups_.insert(groups_.end(), Group{rows[i].text, {}, nullptr, {}});
    group->rows.push_back(i);
  }
  for (Group& group : groups_) {
    std::vector<std::string_view> patterns;
    for (size_t row : group.rows) patterns.push_back(rows[row].pattern);
    group.prefilter = std::make_unique<PatternPrefilter>(patterns, true);
    group.runFamilies = ClassRunFamilies(rows, group.rows);
  }
}

// A run of n or more bytes of a class holds a run of every smaller count, so where the least
// count of a family finds none, no row of the family can match; where it finds one, every row
// searches as before. Families of one row are left out: the test would be the row's search.
std::vector<RowPrefilter::ClassRunFamily> RowPrefilter::ClassRunFamilies(const std::vector<Row>& rows,
                                                                         const std::vector<size_t>& group) {
  std::vector<ClassRunFamily> families;
  for (size_t i = 0; i < group.size(); ++i) {
    const ClassRun* run = nullptr;
    Pattern pattern(rows[group[i]].pattern, RowModifiers());
    try {
      run = pattern.OneClassRun();
    } catch (const EPatternError&) {
    }
    if (!run) continue;
    auto family = std::find_if(families.begin(), families.end(),
                               [&](const ClassRunFamily& f) { return f.bytes == run->bytes; });
    if (family == families.end())
      family = families.insert(families.end(), ClassRunFamily{run->bytes, rows[group[i]].pattern, run->min, {}});
    if (run->min < family->leastCount) {
      family->leastCount = run->min;
      family->leastPattern = rows[group[i]].pattern;
    }
    family->rows.push_back(i);
  }
  std::erase_if(families, [](const ClassRunFamily& family) { return family.rows.size() < 2; });
  return families;
}

std::vector<bool> RowPrefilter::Candidates(const TSpamFilter& filter) const {
  std::vector<bool> candidates(count_, true);
  for (const Group& group : groups_) {
    std::string scratch;
    const std::string_view text = RuleTextOf(filter, group.text, scratch);
    std::vector<bool> found = group.prefilter->Candidates(text);
    for (const ClassRunFamily& family : group.runFamilies) {
      if (Pattern(family.leastPattern, RowModifiers()).Exec(text)) continue;
      for (size_t i : family.rows) found[i] = false;
    }
    for (size_t i = 0; i < group.rows.size(); ++i) candidates[group.rows[i]] = found[i];
  }
  return candidates;
}

const RowPrefilter& PrefilterOfRows(const void* first, size_t count,
                                    const std::function<std::vector<RowPrefilter::Row>()>& rows) {
  // Never destroyed: worker threads may still filter while the process exits.
  static auto* const prefilters = new std::map<std::pair<const void*, size_t>, std::unique_ptr<RowPrefilter>>;
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::unique_ptr<RowPrefilter>& prefilter = (*prefilters)[{first, count}];
  if (!prefilter) prefilter = std::make_unique<RowPrefilter>(rows());
  return *prefilter;
}

void ReplaceEvery(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string result;
  size_t start = 0;
  for (size_t found = text.find(from); found != std::string::npos; found = text.find(from, start)) {
    result.append(text, start, found - start).append(to);
    start = found + from.size();
  }
  if (start == 0) return;
  result.append(text, start, std::string::npos);
  text = std::move(result);
}

}  // namespace korvant
