/*
 * Reads messages from a path for learning. The path may be a single file, an mbox, an encrypted
 * stored message (*.ZOK), a maildir's cur and new, or any folder tree. LineReader splits the bytes
 * into lines, or into 64 KiB pieces of longer lines. MessageCollector feeds every piece to a
 * digester but keeps as text only the first kMaxAnalysedMessageBytes, with CR LF line ends and a
 * final "." line. ForEachMessage picks the reader, and each message, or each problem in its place,
 * goes to the callback.
 */
#include "app/message_sources.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/files.h"
#include "base/text.h"
#include "filter/analysis_limits.h"
#include "learn/learner.h"
#include "store/cipher.h"
#include "store/message_file.h"

namespace korvant {

namespace {
namespace fs = std::filesystem;

// 64 << 10 = 65536 bytes.
constexpr size_t kChunkBytes = size_t{64} << 10;  // a longer line arrives in pieces of this size
constexpr size_t kKeptBytes = kMaxAnalysedMessageBytes;

// A header block starts with "Name:" where the name is printable ASCII without blanks.
bool LooksLikeMessage(const std::string& text) {
  const size_t colon = text.find(':');
  // A colon at position 0 means no header name; one beyond 200 bytes, or none at all, means the
  // text does not start with a header.
  if (colon == 0 || colon == std::string::npos || colon > 200) return false;
  const bool nameOk = std::all_of(text.begin(), text.begin() + static_cast<long>(colon),
                                  [](char c) { return c > ' ' && c < 127; });
  return nameOk && text.find('\0') == std::string::npos;
}

// One message as its lines arrive: the digest sees all of it, the text keeps its beginning.
class MessageCollector {
 public:
  void Piece(std::string_view piece, bool lineStart, bool lineEnd) {
    digester_.Add(piece, lineStart, lineEnd);
    // The piece is cut to the room left: with 10 bytes of room, a 30-byte piece adds 10.
    if (text_.size() < kKeptBytes) text_.append(piece.substr(0, kKeptBytes - text_.size()));
    if (lineEnd && text_.size() < kKeptBytes) text_ += "\r\n";
    // Records whether the latest whole line was a lone ".", so Finish does not add a second one.
    lastLineDot_ = lineStart && lineEnd && piece == ".";
    any_ = true;
  }
  bool Empty() const { return !any_; }

  SourceMessage Finish(std::string name) {
    SourceMessage message{std::move(name), {}, digester_.Finish(), {}};
    // A text cut at the limit always gets a "." line, since its last line may be a fragment.
    if (!lastLineDot_ || text_.size() >= kKeptBytes) text_ += ".\r\n";
    if (LooksLikeMessage(text_)) message.text = std::move(text_);
    else message.problem = "not a mail message";
    return message;
  }

 private:
  MessageDigester digester_;
  std::string text_;
  bool lastLineDot_ = false;
  bool any_ = false;
};

// Splits bytes into lines at CR LF, LF or CR, as the message store does; a line longer
// than a chunk comes in pieces.
class LineReader {
 public:
  explicit LineReader(std::istream& in) : in_(in) {}

  // False at the end. `lineStart`/`lineEnd` tell where the piece stands in its line.
  bool Next(std::string& piece, bool& lineStart, bool& lineEnd) {
    piece.clear();
    // A piece starts a line unless the previous call stopped in the middle of one.
    lineStart = !midLine_;
    while (true) {
      // At the end of input with nothing gathered, this returns false. If the previous piece
      // filled a chunk exactly, it returns one empty piece with lineEnd set, to close that line.
      if (pos_ >= buffer_.size() && !Fill()) {
        lineEnd = true;
        midLine_ = false;
        return !piece.empty() || !lineStart;
      }
      // Joins a CR at the end of one buffer and an LF at the start of the next into one line end.
      if (skipLf_) {
        skipLf_ = false;
        if (buffer_[pos_] == '\n') {
          ++pos_;
          continue;
        }
      }
      const size_t end = buffer_.find_first_of("\r\n", pos_);
      const size_t stop = end == std::string::npos ? buffer_.size() : end;
      // Takes what fits up to the line end, or the buffer end, without passing one chunk.
      const size_t take = std::min(stop - pos_, kChunkBytes - piece.size());
      piece.append(buffer_, pos_, take);
      pos_ += take;
      // A terminator was reached: CR arms skipLf_ so that a following LF is swallowed. A lone CR
      // or a lone LF ends the line by itself.
      if (pos_ < buffer_.size() && pos_ == end) {
        skipLf_ = buffer_[pos_] == '\r';
        ++pos_;
        lineEnd = true;
        midLine_ = false;
        return true;
      }
      // The piece is full before the line ended; the rest comes in later calls. A piece not yet
      // full loops back to read more input.
      if (piece.size() >= kChunkBytes) {
        lineEnd = false;
        midLine_ = true;
        return true;
      }
    }
  }

 private:
  bool Fill() {
    buffer_.resize(kChunkBytes);
    in_.read(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    // gcount gives the bytes actually read, so the last buffer shrinks to fit and an empty one
    // means the end.
    buffer_.resize(static_cast<size_t>(in_.gcount()));
    pos_ = 0;
    return !buffer_.empty();
  }

  std::istream& in_;
  std::string buffer_;
  size_t pos_ = 0;
  bool skipLf_ = false;
  bool midLine_ = false;
};

void ReadSingleMessage(const std::string& path, std::istream& in, const std::function<void(const SourceMessage&)>& each) {
  LineReader reader(in);
  MessageCollector message;
  std::string piece;
  bool start = false, end = false;
  while (reader.Next(piece, start, end)) message.Piece(piece, start, end);
  // Even empty input yields one message, which Finish reports as not a mail message.
  each(message.Finish(path));
}

// Empty lines before the next "From " line belong to no message: they wait until a line
// shows they were the message's own.
void ReadMbox(const std::string& path, std::istream& in, const std::function<void(const SourceMessage&)>& each) {
  LineReader reader(in);
  MessageCollector message;
  int count = 0;
  // Counts blank lines held back until it is known whether they end the message or belong to it.
  size_t pendingEmpty = 0;
  // Starts true, so a From line on the very first line opens the first message.
  bool previousBlank = true;
  std::string piece;
  bool start = false, end = false;
  auto finish = [&] {
    // Messages are named path#1, path#2, and so on. An empty collector, such as the one before the
    // first From line, yields nothing.
    if (!message.Empty()) each(message.Finish(path + "#" + std::to_string(++count)));
    message = MessageCollector();
    pendingEmpty = 0;
  };
  while (reader.Next(piece, start, end)) {
    // A separator must be a whole line after a blank line, or the first line. The held blank lines
    // before it are dropped with the old message.
    if (start && end && previousBlank && IsMboxFromLine(piece)) {
      finish();
      previousBlank = false;
      continue;
    }
    // Set only at a line's first piece; the later pieces of a long line keep it false.
    if (start) previousBlank = end && piece.empty();
    if (start && end && piece.empty()) {
      ++pendingEmpty;
      continue;
    }
    // Text follows, so the held blank lines were the message's own and are added back first.
    for (; pendingEmpty > 0; --pendingEmpty) message.Piece({}, true, true);
    // A line starting with ">From " loses its first '>'; ">>From " is left as it is.
    if (start && piece.starts_with(">From ")) piece.erase(0, 1);
    message.Piece(piece, start, end);
  }
  finish();
}

bool IsRegularFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void ReadEncryptedStore(const std::string& path, const std::function<void(const SourceMessage&)>& each) {
  const std::optional<std::string> bytes = ReadFileBytes(path);
  // Unreadable bytes become a problem entry rather than a thrown error.
  if (!bytes) return each({path, {}, {}, "cannot be read"});
  try {
    // The decrypted text gets a final dot and is then read like any single message.
    std::string text = JoinLines(WithFinalDot(SplitLines(MessageTextOfFile(*bytes))));
    std::istringstream in(text);
    ReadSingleMessage(path, in, each);
  } catch (const ECipherException&) {
    // A decryption failure is reported as a problem for this file, and the walk goes on.
    each({path, {}, {}, "cannot be decrypted (is KORVANT_KEY the same?)"});
  }
}

void ReadOneFile(const std::string& path, const std::function<void(const SourceMessage&)>& each) {
  if (!IsRegularFile(path)) return each({path, {}, {}, "not a regular file"});
  // Our own stored messages may be encrypted; they are never larger than what we stored.
  if (MatchesMask(fs::path(path).filename().string(), "*.ZOK")) return ReadEncryptedStore(path, each);
  std::ifstream in(path, std::ios::binary);
  if (!in) return each({path, {}, {}, "cannot be read"});
  // Only the first line, within the first 1000 bytes, decides between mbox and a single message.
  std::string head(1000, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(in.gcount()));
  if (head.empty()) return each({path, {}, {}, "empty file"});
  const bool mbox = IsMboxFromLine(head.substr(0, head.find_first_of("\r\n")));
  // A file shorter than 1000 bytes leaves the stream at its end, so the flags are cleared before
  // seeking back.
  in.clear();
  in.seekg(0);
  if (mbox) ReadMbox(path, in, each);
  else ReadSingleMessage(path, in, each);
}

bool IsMaildir(const fs::path& folder) {
  std::error_code error;
  // Only a folder with both cur and new counts as a maildir.
  return fs::is_directory(folder / "cur", error) && fs::is_directory(folder / "new", error);
}

std::vector<std::string> FilesBelow(const fs::path& folder) {
  std::vector<std::string> files;
  std::error_code error;
  // Folders without permission are skipped, and any other error ends the walk quietly with what
  // was found. Sorting gives a stable order.
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error), end;
       !error && it != end; it.increment(error)) {
    std::error_code kind;
    if (it->is_regular_file(kind)) files.push_back(it->path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

bool OneOf(std::string_view word, std::initializer_list<std::string_view> names) {
  return std::any_of(names.begin(), names.end(), [&](std::string_view name) { return EqualsCaseless(word, name); });
}

bool IsNumber(std::string_view word, size_t minDigits, size_t maxDigits) {
  return word.size() >= minDigits && word.size() <= maxDigits &&
         std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "09:30" and "9:30:00" pass; "930" has no colon, and "123:00" has three digits before it.
bool IsClock(std::string_view word) {
  const size_t colon = word.find(':');
  return colon != std::string_view::npos && IsNumber(word.substr(0, colon), 1, 2) &&
         std::all_of(word.begin(), word.end(), [](char c) { return (c >= '0' && c <= '9') || c == ':'; });
}

}  // namespace

bool IsMboxFromLine(const std::string& line) {
  if (!line.starts_with("From ")) return false;
  std::vector<std::string_view> words;
  std::string_view rest = std::string_view(line).substr(5);
  // At most ten words after "From " are looked at.
  while (!rest.empty() && words.size() < 10) {
    const size_t start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const size_t end = std::min(rest.find_first_of(" \t"), rest.size());
    words.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  // sender, weekday, month, day, time, then the year (a zone may come before it).
  if (words.size() < 6) return false;
  // Checks the shape: a sender, then a weekday name, a month name, a one- or two-digit day and a
  // clock.
  const bool date = OneOf(words[1], {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"}) &&
                    OneOf(words[2], {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"}) &&
                    IsNumber(words[3], 1, 2) && IsClock(words[4]);
  // A four-digit year may stand in any later word, so a zone word before it is allowed.
  return date && std::any_of(words.begin() + 5, words.end(), [](std::string_view w) { return IsNumber(w, 4, 4); });
}

bool ForEachMessage(const std::string& path, const std::function<void(const SourceMessage&)>& each) {
  std::error_code error;
  const fs::path root(path);
  // False only when the path does not exist. Otherwise true, even when no message was found.
  if (!fs::exists(root, error)) return false;
  if (!fs::is_directory(root, error)) {
    ReadOneFile(path, each);
    return true;
  }
  if (IsMaildir(root)) {
    // Messages in cur come before those in new, each group sorted by path.
    for (const char* sub : {"cur", "new"})
      for (const std::string& file : FilesBelow(root / sub)) ReadOneFile(file, each);
    return true;
  }
  // Any other folder: every regular file below it is read as its own file.
  for (const std::string& file : FilesBelow(root)) ReadOneFile(file, each);
  return true;
}

}  // namespace korvant
