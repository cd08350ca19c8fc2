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
  if (piece.empty()) {
    ended_ = true;
    return false;
  }
  piece_ = piece;
  return true;
}

bool LineReader::Next(std::string& line) {
  line.clear();
  for (;;) {
    if (piece_.empty() && !Refill()) return !failed_ && !line.empty();
    if (skipLf_) {
      skipLf_ = false;
      if (piece_.front() == '\n') {
        piece_.remove_prefix(1);
        continue;
      }
    }
    const size_t end = piece_.find_first_of("\r\n");
    if (end == std::string_view::npos) {
      line.append(piece_);
      piece_ = {};
      continue;
    }
    line.append(piece_.substr(0, end));
    skipLf_ = piece_[end] == '\r';
    piece_.remove_prefix(end + 1);
    return true;
  }
}

}  // namespace korvant
