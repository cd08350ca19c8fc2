// What the learning filter looks at in one message: the parts the rule steps already
// extracted, plus the rules' own indicators, so it also learns which rules this user's
// mail proves right or wrong.
#pragma once

#include <string>

#include "base/text.h"

namespace korvant {

struct MessageEvidence {
  StringList headerLines;  // the message's header block, as received
  std::string subject;     // decoded
  std::string bodyText;    // the text a reader sees, markup removed
  std::string rawBody;     // the body as sent (markup kept)
  StringList senderDomains;
  StringList receivedHeaders;
  StringList contentTypes;
  StringList links;
  StringList indicators;
};

}  // namespace korvant
