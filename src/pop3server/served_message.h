// A message file opened the way the local server serves it. A plain file is read piece by
// piece whenever its lines are needed, so serving a large message holds no copy of it; an
// encrypted file is one line of text and is decoded whole.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"
#include "pop3server/line_reader.h"

namespace korvant {

enum class ServedStatus {
  Ok,
  Missing,      // gone since the maildrop was built (another session's QUIT)
  Unreadable,   // exists but cannot be opened
  Undecodable,  // encrypted, and the key or the text is wrong
};

class ServedMessage {
 public:
  static ServedMessage Open(const std::string& path);

  ServedStatus Status() const { return status_; }
  bool Encrypted() const { return encrypted_; }  // the file's last line is not "."
  // About the plain text (for Undecodable: the file's own text).
  bool HasLines() const { return TextSize() > 0; }
  bool EndsWithDot() const { return finalDotAt_ >= 0; }
  bool FirstLineStartsWith(std::string_view prefix) const;

  // The lines from the first on; `withoutFinalDot` leaves out a final "." line.
  LineReader Lines(bool withoutFinalDot = false) const;

 private:
  struct File;
  int64_t TextSize() const;
  void DecodeWhole();

  ServedStatus status_ = ServedStatus::Missing;
  bool encrypted_ = false;
  std::shared_ptr<File> file_;
  std::shared_ptr<const std::string> decoded_;  // the plain text of an encrypted file
  int64_t finalDotAt_ = -1;  // where a final "." line starts; -1 when the last line is another
};

// Where the final "." line of a text starts, from the text's last (up to four) bytes and
// its size; -1 when its last line is not ".".
int64_t FinalDotLineStart(std::string_view tail, int64_t size);

// The size RFC 1939 asks for: the octets a client keeps of the lines given, each ended by
// CR LF (the lines as stored are what it has after undoing the byte-stuffing). Give the
// lines without the final "." line, which ends the reply and is no part of the message.
int64_t ServedOctets(LineReader lines);
int64_t ServedOctets(const StringList& lines);

// The body of a RETR or TOP reply: the message's lines with RFC 1939 byte-stuffing, each
// ended by CR LF, then the closing "." line. Sent in pieces of bounded size.
class MessageBody {
 public:
  // `bodyLines`: for TOP, the number of lines after the header block; none sends them all.
  MessageBody(ServedMessage message, bool withoutFinalDot, std::optional<int32_t> bodyLines = std::nullopt);

  enum class Sent { All, WriteFailed, ReadFailed };
  Sent SendTo(const std::function<bool(std::string_view bytes)>& write);

 private:
  ServedMessage message_;
  bool withoutFinalDot_;
  std::optional<int32_t> bodyLines_;
};

}  // namespace korvant
