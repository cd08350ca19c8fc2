// What `korvant learn` tells about the learner before anything else: whether the box that puts
// it to use is ticked, and how much mail it still lacks before it acts (the classifier's
// minimum, then the learned weighting's).
#pragma once

#include <cstdint>

#include "base/text.h"

namespace korvant {

struct LearnedCounts {
  uint64_t spam = 0;
  uint64_t ham = 0;
  uint64_t weightingSpam = 0;  // labelled with the rules' inputs, what the weighting is fitted on
  uint64_t weightingHam = 0;
};

StringList ReadinessLines(bool filterOn, const LearnedCounts& counts);

}  // namespace korvant
