// A message as its reader sees it, for the learner: header fields with RFC 2047 words
// decoded, and the text parts with their transfer encoding undone and their character
// set turned into UTF-8 (the declared one, else UTF-8, else code page 1252). The rule
// steps keep their own byte-exact view; nothing here changes a rule's verdict.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvant {

class ParsedMime;

struct HeaderField {
  std::string name;   // lower-case
  std::string value;  // unfolded, decoded, UTF-8; empty where no token is made of it (HeaderValueRead)
};

struct TextPart {
  bool html = false;
  std::string text;  // UTF-8
};

struct ReadableMessage {
  std::vector<HeaderField> headers;        // the message's own header, in order
  std::vector<TextPart> parts;             // text/plain and text/html parts that are no attachment
  std::vector<std::string> contentTypes;   // of every part, lower-case ("text/plain")
  std::vector<std::string> charsets;       // as the parts declare them, lower-case
};

// Hostile mail costs no more than these.
struct ReadLimits {
  size_t maxParts = 500;
  size_t maxHeaders = 300;
  size_t maxHeaderValueBytes = 2048;
  size_t maxTextBytes = size_t{256} << 10;  // of each part's text, after decoding
};

// The text is a message in its stored form: a final "." line ends it and is no text.
ReadableMessage ReadMessage(std::string_view messageText, const ReadLimits& limits = {});
// The same from a parse of that text that another reader made (with GMime's default
// options); the text is parsed again only where the tree could differ from this reader's own.
ReadableMessage ReadMessage(const ParsedMime& parsed, std::string_view messageText, const ReadLimits& limits = {});

// A raw header value unfolded as GMime unfolds it: blanks (space, tab, CR, LF) trimmed
// from both ends and every CR and LF between taken out.
std::string UnfoldedHeaderValue(std::string_view rawValue);

// A header value as a person reads it: RFC 2047 words decoded, 8-bit bytes read as UTF-8
// or else code page 1252, all as UTF-8.
std::string DecodedHeaderValue(std::string_view rawValue);

}  // namespace korvant
