// Lines of a message text read piece by piece, so a large message never has to be held
// whole. Lines end at CR LF, a lone CR or a lone LF, as everywhere else in the program.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace korvant {

class LineReader {
 public:
  // Called for the next piece of the text; an empty piece ends it. False on a read error.
  using NextPiece = std::function<bool(std::string_view& piece)>;

  explicit LineReader(NextPiece next) : next_(std::move(next)) {}

  // The next line without its line end; false at the end of the text or on a read error.
  // A last line without a line end still counts, unless it is empty.
  bool Next(std::string& line);

  // The next part of the current line, without copying: valid until the next call.
  // `lineEnds` tells whether the line ends after it (its line end is not part of it); a
  // long line comes in several parts, an empty line as one empty part. Lines are the same
  // as Next gives; false at the end of the text or on a read error.
  bool NextPart(std::string_view& part, bool& lineEnds);

  bool Failed() const { return failed_; }

 private:
  bool Refill();

  NextPiece next_;
  std::string_view piece_;
  bool skipLf_ = false;  // the previous piece ended with CR; an LF starting this one belongs to it
  bool inLine_ = false;  // a part of an unended line has been given
  bool ended_ = false;
  bool failed_ = false;
};

}  // namespace korvant
