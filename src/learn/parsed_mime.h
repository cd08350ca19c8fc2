// One GMime parse of a message, read by the rules' MIME reader and by the learner's
// reader alike, so that a message costs one parse however many readers it has.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "learn/gmime_support.h"

namespace korvant {

class ParsedMime {
 public:
  // How GMime is asked to read the text. As a part, the top-level header block stays with
  // the top-level part; GMime's message parser would also split off the message's own
  // fields and parse the addresses, dates and subject of them, which no reader here looks
  // at (they read raw values). Both give the same part tree and the same raw fields.
  enum class Parse { AsPart, AsMessage };

  // The text is a message in its stored form: a final "." line ends it and belongs to no
  // part. GMime's default options when `options` is null.
  explicit ParsedMime(std::string_view messageText, GMimeParserOptions* options = nullptr,
                      Parse parse = Parse::AsPart);

  // None when the text is empty or does not begin with a header line (GMime gives up on it).
  GMimeObject* Root() const { return root_; }

  // The message's own header fields in order: those of the top-level block not named
  // "Content-..." (GMime's message parser keeps the others with the top-level part only).
  // `visit` returns false to stop.
  template <typename Visit>
  void ForEachMessageHeader(Visit&& visit) const {
    GMimeHeaderList* headers = messageHeaders_;
    const int count = headers ? g_mime_header_list_get_count(headers) : 0;
    for (int i = 0; i < count; ++i) {
      GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
      if (IsMessageField(header) && !visit(header)) return;
    }
  }

  // The first of the message's own fields with this name (any letter case), or none.
  GMimeHeader* MessageHeader(const char* name) const;

 private:
  static bool IsMessageField(GMimeHeader* header);

  GPtr<GMimeMessage> message_;  // only when parsed as a message
  GPtr<GMimeObject> part_;      // only when parsed as a part
  GMimeObject* root_ = nullptr;
  GMimeHeaderList* messageHeaders_ = nullptr;
};

// The text without the final "." line that ends the data of a stored message.
std::string_view WithoutEndOfData(std::string_view text);

// The bytes reading the stream from its start gives, where they lie in memory: the parse
// reads the message from a memory stream, and GMime gives each part's content as a memory
// stream sharing that buffer, bounded to the part. None for any other stream, or bounds
// outside the buffer; such a stream is read as a stream.
std::optional<std::string_view> MemoryStreamBytes(GMimeStream* stream);

// A part's content with its transfer encoding undone, as GMime's data wrapper writes it.
std::string DecodedPartContent(GMimePart* part);

}  // namespace korvant
