// The MIME reader as the text extraction sees a message: header values as written, part
// bodies with their transfer encoding not undone, and no character-set conversion anywhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvant {

class ParsedMime;

struct MimePartText {
  std::string ContentType;       // header value, unfolded and trimmed; empty when there is none
  std::string TransferEncoding;  // likewise
  bool IsText = true;            // false for an attachment
  // Undecoded body. For a part without a Content-Type header it is the part's header
  // lines, an empty line and the body, so the caller can cut the header off itself.
  std::string Body;
};

struct MimeMessageText {
  std::string Subject;  // unfolded, ISO and WINDOWS encoded words decoded to raw bytes
  std::string ContentType;
  std::string TransferEncoding;
  bool IsMultipart = false;
  std::string Body;                // undecoded body of a message that is not multipart
  std::vector<MimePartText> Parts;  // all nesting levels in order; nested containers included
};

// The text is a message in its stored form: a final line "." ends the data and belongs to
// no body. A text that does not begin with a header line gives an empty result.
MimeMessageText ReadMimeMessage(std::string_view messageText);
// The same from a parse made with GMime's default options (ParsedMime's own).
MimeMessageText ReadMimeMessage(const ParsedMime& parsed);

// RFC 2047 words (Q and B) whose character set begins with ISO or WINDOWS, in any case,
// are replaced by their bytes as they stand; every other word stays as written.
std::string DecodeHeaderWords(std::string_view value);

// A header value as written, with its folding removed and its ends trimmed.
std::string UnfoldHeaderValue(std::string_view rawValue);

}  // namespace korvant
