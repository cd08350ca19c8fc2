// What the learning filter looks at in one message: the message itself (it reads it in
// its own, decoded way) and the rules' indicators, so it also learns which rules this
// user's mail proves right or wrong.
#pragma once

#include <memory>
#include <string>

#include "base/text.h"
#include "learn/weighting.h"

namespace korvant {

class ParsedMime;

struct MessageEvidence {
  std::string messageText;  // as received, at most the bytes the filter analyses
  StringList indicators;    // the rules' indicators, in the order they were added
  // The rules' parse of messageText when they made one: read instead of parsing again.
  std::shared_ptr<const ParsedMime> parsed;
  // What the rules added and the sender facts, for the learned weighting.
  WeightInputs weightInputs{};
  // The From field's one address (empty when it holds none or several), for known
  // correspondents; whether it is authenticated is weightInputs.fromAuthenticated.
  std::string fromAddress;
};

}  // namespace korvant
