// One regular-expression object carried through a sequence of text steps, the way the
// normalisers use it: modifiers set for a block stay in force until changed.
#pragma once

#include <string>
#include <string_view>

#include "base/pattern.h"

namespace korvant {

class TSpamFilter;

class PatternSteps {
 public:
  explicit PatternSteps(TSpamFilter& filter, PatternModifiers modifiers = {});

  PatternModifiers& Modifiers() { return re_.Modifiers; }
  Pattern& Object() { return re_; }

  // Every non-overlapping match, left to right; "$1" in the replacement is the first group.
  void Replace(std::string& text, std::string_view expression, std::string_view replacement);
  void Remove(std::string& text, std::string_view expression) { Replace(text, expression, ""); }
  bool Matches(std::string_view text, std::string_view expression);
  // The first match and every further one found by searching on from the end of the last.
  size_t CountMatches(std::string_view text, std::string_view expression);

 private:
  TSpamFilter& filter_;
  Pattern re_;
};

}  // namespace korvant
