// One GMime parse of a message, read by the rules' MIME reader and by the learner's
// reader alike, so that a message costs one parse however many readers it has.
#pragma once

#include <string_view>

#include "learn/gmime_support.h"

namespace korvant {

class ParsedMime {
 public:
  // The text is a message in its stored form: a final "." line ends it and belongs to no
  // part. GMime's default options when `options` is null.
  explicit ParsedMime(std::string_view messageText, GMimeParserOptions* options = nullptr);

  // None when the text is empty or does not begin with a header line (GMime gives up on it).
  GMimeMessage* Message() const { return message_.get(); }

 private:
  GPtr<GMimeMessage> message_;
};

// The text without the final "." line that ends the data of a stored message.
std::string_view WithoutEndOfData(std::string_view text);

}  // namespace korvant
