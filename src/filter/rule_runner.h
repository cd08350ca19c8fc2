// The one loop that applies a span of rule rows (rules/rule_table.h) to a filter.
#pragma once

#include <span>
#include <string>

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
               IndicatorMode indicatorMode, std::string_view name = {});

// Applies the rows in order. In a chain the first row that matches takes effect and the
// chain's later rows are not tried; rows outside chains are always tried.
// Returns whether any row matched.
template <typename Stage>
bool ApplyRules(TSpamFilter& filter, std::span<const RuleRow<Stage>> rows) {
  bool anyMatched = false;
  int endedChain = 0;
  for (const RuleRow<Stage>& row : rows) {
    if (row.chain != 0 && row.chain == endedChain) continue;
    if (!ApplyRule(filter, row.indicator, row.pattern, row.repeatWeight, row.increment, row.text, row.exceptions,
                   row.indicatorMode, row.name))
      continue;
    anyMatched = true;
    if (row.chain != 0) endedChain = row.chain;
  }
  return anyMatched;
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
