/*
 * Runs each text step through one shared Pattern, so modifiers set earlier stay in force. Each
 * step reports a hit match limit through the filter.
 */
#include "filter/pattern_steps.h"

#include "filter/spam_filter.h"

namespace korvant {

PatternSteps::PatternSteps(TSpamFilter& filter, PatternModifiers modifiers) : filter_(filter), re_({}, modifiers) {}

void PatternSteps::Replace(std::string& text, std::string_view expression, std::string_view replacement) {
  re_.SetExpression(expression);
  re_.ReplaceIn(text, replacement);
  filter_.WarnIfLimitHit(re_);
}

bool PatternSteps::Matches(std::string_view text, std::string_view expression) {
  re_.SetExpression(expression);
  const bool found = re_.Exec(text);
  filter_.WarnIfLimitHit(re_);
  return found;
}

size_t PatternSteps::CountMatches(std::string_view text, std::string_view expression) {
  size_t count = 0;
  // ExecNext searches on from the last match and may hit the limit too, hence the check after the
  // loop.
  for (bool found = Matches(text, expression); found; found = re_.ExecNext()) ++count;
  filter_.WarnIfLimitHit(re_);
  return count;
}

}  // namespace korvant
