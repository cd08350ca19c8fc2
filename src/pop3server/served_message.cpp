/*
 * Serves one stored message file to a POP3 client. Open reads the file's last bytes, and if the
 * text does not end in a lone "." line, DecodeWhole reads the whole file with CR LF line ends,
 * decodes it with kStoreCipher and keeps the result in a shared string. Lines gives a LineReader
 * over either the decoded text or the file, read in 64 KiB preads, and can stop before the final
 * dot line. ServedOctets counts what would be sent with CR LF line ends. MessageBody::SendTo
 * streams the lines dot-stuffed, can stop after a number of body lines, and ends with ".\r\n".
 */
#include "pop3server/served_message.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "store/cipher.h"

namespace korvant {

namespace {
constexpr size_t kPieceSize = 64 * 1024;
constexpr size_t kTailSize = 4;  // enough for "\n.\r\n"

// pread that retries after signals and short reads; false on an error.
bool ReadAt(int fd, char* buffer, size_t size, int64_t offset, size_t& got) {
  got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, buffer + got, size - got, static_cast<off_t>(offset + static_cast<int64_t>(got)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // At end of file the loop stops with got below size; callers compare got with what they
    // wanted.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return true;
}

bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }
}  // namespace

// Shared by copies of the message and by the reader closures made from it; the descriptor closes
// when the last owner goes.
struct ServedMessage::File {
  int fd = -1;
  int64_t size = 0;
  ~File() {
    if (fd >= 0) ::close(fd);
  }
};

// Strips one line end (CR LF, lone CR or lone LF) and then needs a '.' that starts the text or
// follows a line end; the result is the offset of that dot. For size 100 and tail "\n.\r\n", end
// becomes 98 and the result is 97. For tail "ab.\n" the dot follows 'b', so the result is -1.
int64_t FinalDotLineStart(std::string_view tail, int64_t size) {
  int64_t end = size;
  if (tail.ends_with("\r\n")) {
    tail.remove_suffix(2);
    end -= 2;
  } else if (!tail.empty() && IsLineEnd(tail.back())) {
    tail.remove_suffix(1);
    end -= 1;
  }
  if (tail.empty() || tail.back() != '.') return -1;
  const int64_t start = end - 1;
  if (start == 0) return 0;
  return tail.size() >= 2 && IsLineEnd(tail[tail.size() - 2]) ? start : -1;
}

ServedMessage ServedMessage::Open(const std::string& path) {
  ServedMessage message;
  auto file = std::make_shared<File>();
  file->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file->fd < 0) {
    // A missing file is told apart from any other open failure.
    message.status_ = errno == ENOENT ? ServedStatus::Missing : ServedStatus::Unreadable;
    return message;
  }
  struct stat info {};
  // When this fails, file_ stays unset, so TextSize is 0 and a file reader gives no lines.
  if (::fstat(file->fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    message.status_ = ServedStatus::Unreadable;
    return message;
  }
  file->size = info.st_size;
  message.file_ = std::move(file);
  char tail[kTailSize];
  // A file shorter than four bytes has all of it read as the tail.
  const size_t wanted = static_cast<size_t>(std::min<int64_t>(message.file_->size, kTailSize));
  size_t got = 0;
  // A short read, for example from a file shrunk since fstat, also counts as unreadable.
  if (!ReadAt(message.file_->fd, tail, wanted, message.file_->size - static_cast<int64_t>(wanted), got) ||
      got != wanted) {
    message.status_ = ServedStatus::Unreadable;
    return message;
  }
  message.status_ = ServedStatus::Ok;
  // A file without any line is plain (and empty), not an encrypted one.
  if (message.file_->size == 0) return message;
  message.finalDotAt_ = FinalDotLineStart(std::string_view(tail, got), message.file_->size);
  // A text without a final dot line is taken to be encrypted.
  if (message.finalDotAt_ < 0) message.DecodeWhole();
  return message;
}

void ServedMessage::DecodeWhole() {
  encrypted_ = true;
  std::string own;
  std::string line;
  LineReader lines = Lines();
  while (lines.Next(line)) own.append(line).append("\r\n");
  if (lines.Failed()) {
    status_ = ServedStatus::Unreadable;
    return;
  }
  try {
    auto text = std::make_shared<const std::string>(Decode(own, kStoreCipher));
    const size_t tail = std::min(text->size(), kTailSize);
    // The dot line is looked for again in the decoded text, so withoutFinalDot also works on
    // decoded messages; an empty result gives -1.
    finalDotAt_ = FinalDotLineStart(std::string_view(*text).substr(text->size() - tail),
                                    static_cast<int64_t>(text->size()));
    decoded_ = std::move(text);
  } catch (const ECipherException&) {
    // decoded_ stays unset, so Lines and TextSize keep using the raw file.
    status_ = ServedStatus::Undecodable;
    finalDotAt_ = -1;
  }
}

int64_t ServedMessage::TextSize() const {
  if (decoded_) return static_cast<int64_t>(decoded_->size());
  // A message that never opened has size 0.
  return file_ ? file_->size : 0;
}

bool ServedMessage::FirstLineStartsWith(std::string_view prefix) const {
  std::string start;  // no more of the line than the prefix needs
  LineReader lines = Lines();
  std::string_view part;
  bool lineEnds = false;
  while (start.size() < prefix.size() && lines.NextPart(part, lineEnds)) {
    // Never more of the line is kept than the prefix length, however long the line is across
    // parts.
    start.append(part.substr(0, prefix.size() - start.size()));
    if (lineEnds) break;
  }
  return std::string_view(start).starts_with(prefix);
}

LineReader ServedMessage::Lines(bool withoutFinalDot) const {
  // With the dot at 97 of 100 bytes, readers stop at 97, so the line end before the dot is still
  // the last one read.
  const int64_t end = withoutFinalDot && finalDotAt_ >= 0 ? finalDotAt_ : TextSize();
  if (decoded_) {
    auto text = decoded_;
    size_t at = 0;
    return LineReader([text, end, at](std::string_view& piece) mutable {
      const size_t stop = static_cast<size_t>(end);
      // Both bounds are clamped to `end`; once `at` reaches it the piece is empty, which ends the
      // reader, and this reader never fails.
      piece = std::string_view(*text).substr(std::min(at, stop), std::min(kPieceSize, stop - std::min(at, stop)));
      at += piece.size();
      return true;
    });
  }
  auto file = file_;
  // One buffer is reused for every read, so each piece is valid only until the next read.
  auto buffer = std::make_shared<std::vector<char>>(kPieceSize);
  int64_t offset = 0;
  return LineReader([file, buffer, offset, end](std::string_view& piece) mutable {
    piece = {};
    // No file, or the end already reached, gives an empty piece, which the reader takes as the end
    // of the text.
    if (!file || offset >= end) return true;
    const size_t wanted = static_cast<size_t>(std::min<int64_t>(end - offset, static_cast<int64_t>(buffer->size())));
    size_t got = 0;
    if (!ReadAt(file->fd, buffer->data(), wanted, offset, got)) return false;
    offset += static_cast<int64_t>(got);
    // A short read at end of file gives a smaller piece; zero bytes end the text.
    piece = std::string_view(buffer->data(), got);
    return true;
  });
}

int64_t ServedOctets(LineReader lines) {
  int64_t octets = 0;
  std::string_view part;
  bool lineEnds = false;
  while (lines.NextPart(part, lineEnds)) octets += static_cast<int64_t>(part.size()) + (lineEnds ? 2 : 0);
  return lines.Failed() ? -1 : octets;
}

// Each line counts as followed by CR LF.
int64_t ServedOctets(const StringList& lines) {
  int64_t octets = 0;
  for (const auto& line : lines) octets += static_cast<int64_t>(line.size()) + 2;
  return octets;
}

MessageBody::MessageBody(ServedMessage message, bool withoutFinalDot, std::optional<int32_t> bodyLines)
    : message_(std::move(message)), withoutFinalDot_(withoutFinalDot), bodyLines_(bodyLines) {}

// Lines go out in parts as they are read, so not even the longest line is held whole.
MessageBody::Sent MessageBody::SendTo(const std::function<bool(std::string_view bytes)>& write) {
  std::string out;
  out.reserve(kPieceSize + 3);
  // An empty buffer skips the write and counts as success.
  auto flush = [&] {
    const bool ok = out.empty() || write(out);
    out.clear();
    return ok;
  };
  LineReader lines = message_.Lines(withoutFinalDot_);
  std::string_view part;
  bool lineEnds = false;
  bool atLineStart = true;
  bool lineEmpty = true;
  bool inHeader = true;
  int32_t sentBodyLines = 0;
  while (lines.NextPart(part, lineEnds)) {
    if (atLineStart) {
      // Checked only at a line start once past the header; for example bodyLines 0 sends the
      // header and the blank line after it, and nothing more.
      if (!inHeader && bodyLines_ && sentBodyLines >= *bodyLines_) break;
      // A line that starts with '.' gets an extra '.' so the client does not take it for the end
      // of the message.
      if (part.starts_with('.')) out += '.';
      lineEmpty = true;
    }
    // Stays true only while every part of the line is empty.
    lineEmpty = lineEmpty && part.empty();
    out.append(part);
    if (lineEnds) {
      out += "\r\n";
      // The first empty line ends the header and is sent as part of it, not counted as a body
      // line.
      if (inHeader) inHeader = !lineEmpty;
      else ++sentBodyLines;
    }
    atLineStart = lineEnds;
    // Flushing at 64 KiB keeps memory bounded by about one piece plus one part.
    if (out.size() >= kPieceSize && !flush()) return Sent::WriteFailed;
  }
  // Bytes already flushed have gone out, but no terminating line is sent after a read failure.
  if (lines.Failed()) return Sent::ReadFailed;
  out += ".\r\n";
  return flush() ? Sent::All : Sent::WriteFailed;
}

}  // namespace korvant
