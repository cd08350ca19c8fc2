// The one loop that applies a span of rule rows (rules/rule_table.h) to a filter.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/pattern_prefilter.h"

#include "filter/spam_filter.h"
#include "rules/rule_table.h"

namespace korvant {

// The text a row names, as the filter holds it now; `scratch` holds texts made for the rule.
std::string_view RuleTextOf(const TSpamFilter& filter, RuleText text, std::string& scratch);

// One row, without regard to chains: MatchRule, then (unless an exception applies) the
// increment and, for rows that say so, the indicator. Returns whether the pattern matched.
// `name` stands for the rule in the record of index changes when it has no indicator.
bool ApplyRule(TSpamFilter& filter, std::string_view indicator, std::string_view pattern, double repeatWeight,
               double increment, RuleText text, std::span<const RuleException> exceptions,
               IndicatorMode indicatorMode, std::string_view name = {}, const SearchStart* start = nullptr);

// The byte where a search guided by `start` begins in `text`; npos when no literal of it
// occurs, so nothing can match. 0 when `start` names no literal.
size_t SearchStartIn(const SearchStart& start, std::string_view text);

// The rows of one span of a rule table, grouped by the text they read, each group behind
// one PatternPrefilter (MatchRule searches caseless).
class RowPrefilter {
 public:
  struct Row {
    std::string_view pattern;
    RuleText text;
  };
  explicit RowPrefilter(const std::vector<Row>& rows);
  // One flag per row; false only when the row's pattern cannot match its text as it is now.
  std::vector<bool> Candidates(const TSpamFilter& filter) const;

 private:
  // Rows of one group that are runs of one byte class (the consonant chain): a text without
  // a run of their least count can match none of them, which one search of that count tells.
  struct ClassRunFamily {
    std::array<bool, 256> bytes;
    std::string_view leastPattern;
    size_t leastCount;
    std::vector<size_t> rows;
  };
  struct Group {
    RuleText text;
    std::vector<size_t> rows;
    std::unique_ptr<PatternPrefilter> prefilter;
    std::vector<ClassRunFamily> runFamilies;
  };
  static std::vector<ClassRunFamily> ClassRunFamilies(const std::vector<Row>& rows, const std::vector<size_t>& group);
  std::vector<Group> groups_;
  size_t count_;
};

// The prefilter of the span starting at `first` with `count` rows, built once per process.
const RowPrefilter& PrefilterOfRows(const void* first, size_t count,
                                    const std::function<std::vector<RowPrefilter::Row>()>& rows);

template <typename Stage>
const RowPrefilter& PrefilterOf(std::span<const RuleRow<Stage>> rows) {
  return PrefilterOfRows(rows.data(), rows.size(), [rows] {
    std::vector<RowPrefilter::Row> list;
    for (const RuleRow<Stage>& row : rows) list.push_back({row.PrefilteredPattern(), row.text});
    return list;
  });
}

template <typename Stage>
std::vector<bool> CandidateRows(const TSpamFilter& filter, std::span<const RuleRow<Stage>> rows) {
  if (!PatternPrefilter::Available()) return std::vector<bool>(rows.size(), true);
  return PrefilterOf(rows).Candidates(filter);
}

// Compiles a pattern as MatchRule searches it; one that does not compile is left for
// MatchRule to treat as no match.
void PrepareRulePattern(std::string_view pattern);

// Builds the prefilter of the rows and compiles their patterns and exceptions, so that no
// message pays for it.
template <typename Stage>
void PrepareRows(std::span<const RuleRow<Stage>> rows) {
  if (PatternPrefilter::Available()) PrefilterOf(rows);
  for (const RuleRow<Stage>& row : rows) {
    PrepareRulePattern(row.pattern);
    for (const RuleException& exception : row.exceptions)
      if (!exception.pattern.empty()) PrepareRulePattern(exception.pattern);
  }
}

// Applies the rows in order. In a chain the first row that matches takes effect and the
// chain's later rows are not tried; rows outside chains are always tried.
// Returns whether any row matched.
// `candidates` holds one flag per row (CandidateRows): a row without its flag cannot match.
template <typename Stage>
bool ApplyRules(TSpamFilter& filter, std::span<const RuleRow<Stage>> rows, const std::vector<bool>& candidates) {
  bool anyMatched = false;
  int endedChain = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const RuleRow<Stage>& row = rows[i];
    if (!candidates[i] || (row.chain != 0 && row.chain == endedChain)) continue;
    if (!ApplyRule(filter, row.indicator, row.pattern, row.repeatWeight, row.increment, row.text, row.exceptions,
                   row.indicatorMode, row.name, row.start))
      continue;
    anyMatched = true;
    if (row.chain != 0) endedChain = row.chain;
  }
  return anyMatched;
}

// The rows change no text, so one look at the texts serves them all.
template <typename Stage>
bool ApplyRules(TSpamFilter& filter, std::span<const RuleRow<Stage>> rows) {
  return ApplyRules(filter, rows, CandidateRows(filter, rows));
}

// IncreaseIndex for a positive increment, DecreaseIndex for a negative one.
void AddIncrement(TSpamFilter& filter, double increment, std::string_view why = {});

// Case-sensitive replacement of every occurrence, left to right without overlap.
void ReplaceEvery(std::string& text, std::string_view from, std::string_view to);

// Runs `score` while every "www" of `text` is hidden; afterwards every stand-in in `text`
// reads "www" again, including any the text brought along.
template <typename Score>
void WithWorldWideWebHidden(std::string& text, Score score) {
  ReplaceEvery(text, kWorldWideWeb, kWorldWideWebStandIn);
  score();
  ReplaceEvery(text, kWorldWideWebStandIn, kWorldWideWeb);
}

}  // namespace korvant
