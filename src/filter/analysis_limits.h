// How much of one message the filter analyses. The message is always handed over whole;
// what lies beyond these limits is simply not scored.
//
// The rule patterns were written for mail of ordinary size, and several of them take time
// that grows with the square of the text they search (an unclosed "<script" or "<font"
// makes every later byte a candidate); the pattern match limit does not count those steps.
// Without a bound one hostile message could hold a filter thread for minutes (a megabyte
// of unclosed "<font" tags took 90 s, of "<script" tags 110 s). The limits keep every such
// message under about a second and lie above what the mail corpus holds (subject at most
// 122 bytes, five sender headers, 99 links), except the body limit: it trims the two
// largest text bodies of the corpus (71 and 125 KiB), which kept their level.
#pragma once

#include <cstddef>
#include <string>

namespace korvant {

// Bytes of the message text the MIME reader gets for the text parts; parsing costs about as
// much per part as per kilobyte of text, and a megabyte can hold tens of thousands of empty
// parts. (Attachment screening still reads the whole message: a worm must not hide at the
// end of a large one.)
inline constexpr size_t kMaxAnalysedMessageBytes = size_t{1} << 20;
// Bytes of the extracted text parts (RawBody) that the HTML analysis and the body rules see.
inline constexpr size_t kMaxAnalysedBodyBytes = size_t{64} << 10;
// Bytes of the decoded subject that the subject rules see.
inline constexpr size_t kMaxAnalysedSubjectBytes = size_t{2} << 10;
// Sender-type header values, and Received and recipient header values, collected; and the
// bytes of one folded header value.
inline constexpr size_t kMaxAnalysedSenderHeaders = 100;
inline constexpr size_t kMaxAnalysedFoldedHeaders = 100;
inline constexpr size_t kMaxAnalysedHeaderValueBytes = size_t{64} << 10;
// Recipient addresses and links compared with each other (every pair is searched).
inline constexpr size_t kMaxAnalysedRecipients = 200;
// Distinct recipient domains kept for the later steps: the route check asks a name server
// for the mail exchangers of each. Every recipient still counts in the recipient weights.
inline constexpr size_t kMaxAnalysedRecipientDomains = 200;
inline constexpr size_t kMaxAnalysedLinks = 500;

// Cuts `text` to at most `limit` bytes.
inline void LimitAnalysedText(std::string& text, size_t limit) {
  if (text.size() > limit) text.resize(limit);
}

}  // namespace korvant
