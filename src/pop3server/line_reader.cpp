/*
 * Splits a text into lines as it arrives in pieces from the callback. Refill stores each piece in
 * piece_, and NextPart cuts views out of it at CR or LF. A CR that ends a piece sets skipLf_, so
 * an LF at the start of the next piece is dropped instead of making an extra empty line. Next
 * joins the parts of a line into one string.
 */
#include "pop3server/line_reader.h"

namespace korvant {

bool LineReader::Refill() {
  if (ended_) return false;
  std::string_view piece;
  if (!next_(piece)) {
    failed_ = true;
    ended_ = true;
    return false;
  }
  // An empty piece is a normal end, kept apart from failed_.
  if (piece.empty()) {
    ended_ = true;
    return false;
  }
  piece_ = piece;
  return true;
}

bool LineReader::NextPart(std::string_view& part, bool& lineEnds) {
  for (;;) {
    if (piece_.empty() && !Refill()) {
      // For "ab" the reader first gives "ab" without a line end, then an empty part that ends the
      // line, then false.
      if (failed_ || !inLine_) return false;
      inLine_ = false;  // the text ends inside a line: that ends the line
      part = {};
      lineEnds = true;
      return true;
    }
    if (skipLf_) {
      skipLf_ = false;
      if (piece_.front() == '\n') {
        piece_.remove_prefix(1);
        continue;
      }
    }
    const size_t end = piece_.find_first_of("\r\n");
    if (end == std::string_view::npos) {
      part = piece_;
      piece_ = {};
      lineEnds = false;
      inLine_ = true;
      return true;
    }
    part = piece_.substr(0, end);
    // Only a CR can be the first half of CR LF; an LF ends the line on its own.
    skipLf_ = piece_[end] == '\r';
    piece_.remove_prefix(end + 1);
    lineEnds = true;
    inLine_ = false;
    return true;
  }
}

bool LineReader::Next(std::string& line) {
  line.clear();
  std::string_view part;
  bool lineEnds = false;
  while (NextPart(part, lineEnds)) {
    line.append(part);
    if (lineEnds) return true;
  }
  return false;
}

}  // namespace korvant
