// Checks every rule table must pass: its patterns compile under the dialect with the
// modifiers they run with, and its stages and chains are unbroken runs of rows.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string_view>

#include "base/pattern.h"
#include "rules/rule_table.h"

namespace korvant::rule_lint {

inline PatternModifiers Caseless() {
  PatternModifiers m;
  m.i = true;
  return m;
}

inline bool Compiles(std::string_view expression, PatternModifiers modifiers) {
  try {
    Pattern(expression, modifiers).Exec("");
    return true;
  } catch (const EPatternError&) {
    return false;
  }
}

template <typename Table>
void ExpectEveryRowCompiles(const Table& rules) {
  for (const auto& row : rules) {
    EXPECT_TRUE(Compiles(row.pattern, Caseless())) << row.indicator << ": " << row.pattern;
    for (const RuleException& exception : row.exceptions)
      if (!exception.pattern.empty()) {
        EXPECT_TRUE(Compiles(exception.pattern, Caseless())) << exception.pattern;
      }
  }
}

// Stages come in the order the check runs them; a chain never resumes once it ended.
template <typename Table>
void ExpectStagesAndChainsContiguous(const Table& rules) {
  std::set<int> closedChains;
  for (size_t i = 1; i < rules.size(); ++i) {
    EXPECT_LE(rules[i - 1].stage, rules[i].stage) << rules[i].indicator;
    if (rules[i - 1].chain != rules[i].chain) closedChains.insert(rules[i - 1].chain);
    if (rules[i].chain != 0) {
      EXPECT_FALSE(closedChains.count(rules[i].chain)) << rules[i].indicator;
    }
  }
}

}  // namespace korvant::rule_lint
