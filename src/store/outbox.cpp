/*
 * Keeps a folder of messages waiting to be appended to a remote mailbox. Add writes each message
 * behind a short header block (target, folder, date, level, MD5 digest, Message-Id, size) under a
 * time-ordered name created exclusively, then syncs the folder. Pending lists entries in name
 * order with their headers and any .TRY marker, and Message reads a body back. MarkAttempt and
 * MarkAppended record progress in the marker file. Remove deletes the message before its marker.
 */
#include "store/outbox.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "base/digest.h"
#include "base/files.h"
#include "base/text.h"

namespace korvant {

namespace {

constexpr const char* kEntryMask = "*.OUT";
constexpr const char* kMarkerSuffix = ".TRY";
constexpr const char* kFormatLine = "KORVANT-OUTBOX 1";
// A header block longer than this is no header of ours.
constexpr size_t kMaxHeaderBytes = 64 << 10;

const char* FolderText(OutboxFolder folder) { return folder == OutboxFolder::Junk ? "junk" : "inbox"; }

// The rename that placed a file is only durable once its folder is synced too.
void SyncFolder(const std::string& folder) {
  // O_DIRECTORY makes the open fail unless the path is a folder.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Unable to open " + folder);
  const int result = ::fsync(fd);
  // errno is saved before close, which may overwrite it.
  const int saved = errno;
  ::close(fd);
  if (result != 0) throw std::system_error(saved, std::generic_category(), "Unable to sync " + folder);
}

// Names sort in the order the messages came: microseconds since 1970, then a counter for
// messages of the same microsecond.
std::string EntryName() {
  static std::atomic<uint32_t> counter{0};
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  char name[64];
  // Twenty zero-padded digits keep string order equal to numeric order; the counter wraps at
  // 1000000. Example: micros 42 with counter 7 gives "00000000000000000042-000007.OUT".
  std::snprintf(name, sizeof name, "%020lld-%06u.OUT", static_cast<long long>(micros), counter++ % 1000000);
  return name;
}

template <typename Number>
bool ParseNumber(const std::string& text, Number& value) {
  // Only a whole-string number counts: "12x" and "" both fail, as does a value out of range for
  // Number.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// Fills the entry from the file's header block; false when it is not one of ours.
bool ReadHeader(std::istream& in, OutboxEntry& entry) {
  std::string line;
  if (!std::getline(in, line) || line != kFormatLine) return false;
  size_t read = line.size();
  while (std::getline(in, line)) {
    // The +1 counts the newline that getline drops.
    read += line.size() + 1;
    if (read > kMaxHeaderBytes) return false;
    // The blank line ends the header. Target and Digest must be present; the other fields keep
    // their defaults.
    if (line.empty()) return !entry.target.empty() && !entry.digest.empty();
    const size_t colon = line.find(": ");
    if (colon == std::string::npos) return false;
    const std::string name = line.substr(0, colon), value = line.substr(colon + 2);
    bool ok = true;
    // Unknown names pass. Any Folder value except "junk" means the inbox.
    if (name == "Target") entry.target = value;
    else if (name == "Folder") entry.folder = value == "junk" ? OutboxFolder::Junk : OutboxFolder::Inbox;
    else if (name == "Date") ok = ParseNumber(value, entry.internalDate);
    else if (name == "Level") ok = ParseNumber(value, entry.level);
    else if (name == "Digest") entry.digest = value;
    else if (name == "Message-Id") entry.messageId = value;
    else if (name == "Size") ok = ParseNumber(value, entry.size);
    if (!ok) return false;
  }
  // End of file came before the blank line, so the header is incomplete.
  return false;
}

void ReadMarker(const std::string& path, OutboxEntry& entry) {
  std::ifstream in(path);
  if (!in) return;
  // A marker with any content means an attempt was made. "appended" adds validity and uid, and
  // both are reset to 0 when they cannot be read.
  entry.attempted = true;
  std::string word;
  if (!(in >> word) || word != "appended") return;
  entry.appended = true;
  if (!(in >> entry.appendedValidity >> entry.appendedUid)) entry.appendedValidity = entry.appendedUid = 0;
}

}  // namespace

std::string AppendableText(const std::string& filtered) {
  StringList lines = SplitLines(filtered);
  // Drops the closing "." line and ends every line with CR LF, whatever line ends the input had.
  if (!lines.empty() && lines.back() == ".") lines.pop_back();
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

namespace {
// A header value on one line: folded or broken lines would end the header block early.
std::string OneLine(std::string text) {
  for (char& c : text) {
    // Replaced rather than removed, so words on either side of a break stay apart.
    if (c == '\r' || c == '\n') c = ' ';
  }
  return text;
}

// Every line ends with CR LF, also where a line break falls between two pieces.
bool PiecesHaveNormalLineEnds(const TextPieces& pieces) {
  bool afterCr = false;
  char last = '\n';
  for (std::string_view piece : pieces) {
    for (char c : piece) {
      // Each CR must be followed by LF, and each LF preceded by CR. afterCr carries across pieces,
      // so "\r" and "\n" split over two pieces still pass.
      if (afterCr != (c == '\n')) return false;
      afterCr = c == '\r';
    }
    if (!piece.empty()) last = piece.back();
  }
  // The text must also end in a complete CR LF. An empty list passes because last starts as '\n'.
  return !afterCr && last == '\n';
}

// The last `count` bytes of the pieces (fewer when there are not as many).
std::string TailOfPieces(const TextPieces& pieces, size_t count) {
  std::string tail;
  for (auto piece = pieces.rbegin(); piece != pieces.rend() && tail.size() < count; ++piece) {
    const size_t take = std::min(count - tail.size(), piece->size());
    tail.insert(0, piece->substr(piece->size() - take));
  }
  return tail;
}

void RemoveLastBytes(TextPieces& pieces, size_t count) {
  while (count > 0 && !pieces.empty()) {
    const size_t take = std::min(count, pieces.back().size());
    // Trims across pieces. Example: removing 3 bytes from ["x\r\n.", "\r\n"] takes 2 bytes and
    // pops the last piece, then takes 1 more, leaving ["x\r\n"].
    pieces.back().remove_suffix(take);
    count -= take;
    if (pieces.back().empty()) pieces.pop_back();
  }
}
}  // namespace

TextPieces AppendablePieces(const TextPieces& filtered, std::string& scratch) {
  TextPieces pieces;
  for (std::string_view piece : filtered) {
    // Empty pieces are dropped so the checks on piece ends see real bytes.
    if (!piece.empty()) pieces.push_back(piece);
  }
  if (!PiecesHaveNormalLineEnds(pieces)) {
    std::string joined;
    for (std::string_view piece : pieces) joined += piece;
    // The single piece returned points into scratch, so scratch must outlive it.
    scratch = AppendableText(joined);
    return scratch.empty() ? TextPieces{} : TextPieces{scratch};
  }
  // The closing "." line of the hand-over is no line of the message.
  const std::string tail = TailOfPieces(pieces, 5);
  // Five bytes cover "\r\n.\r\n". Only the last three are removed, so the preceding line keeps its
  // CR LF, and a text of just ".\r\n" becomes empty.
  if (tail == ".\r\n" || tail.ends_with("\r\n.\r\n")) RemoveLastBytes(pieces, 3);
  return pieces;
}

std::string HeaderOfPieces(const TextPieces& message, size_t limit) {
  std::string head;
  for (std::string_view piece : message) {
    // Each append is capped at room, so head never exceeds limit and room never wraps.
    const size_t room = limit - head.size();
    // The search restarts three bytes back so a blank line split across two pieces is still found.
    const size_t searchFrom = head.size() >= 3 ? head.size() - 3 : 0;
    head.append(piece.substr(0, room));
    const size_t blank = head.find("\r\n\r\n", searchFrom);
    // Returns the header block including its blank line; without a blank line, up to limit bytes.
    if (blank != std::string::npos) return head.substr(0, blank + 4);
    if (head.size() >= limit) break;
  }
  return head;
}

Outbox::Outbox(std::string folder) : folder_(std::move(folder)) {}

OutboxEntry Outbox::Add(const std::string& target, OutboxFolder folder, int64_t internalDate, int level,
                        const std::string& message) {
  return Add(target, folder, internalDate, level, TextPieces{message});
}

OutboxEntry Outbox::Add(const std::string& target, OutboxFolder folder, int64_t internalDate, int level,
                        const TextPieces& message) {
  // A link in its place would have the mail written wherever it points.
  if (const FolderOutcome made = MakePrivateFolder(folder_); !made.problem.empty()) throw std::runtime_error(made.problem);
  OutboxEntry entry;
  entry.target = target;
  entry.folder = folder;
  entry.internalDate = internalDate;
  entry.level = level;
  Md5Stream digest;
  for (std::string_view piece : message) {
    digest.Update(piece);
    entry.size += piece.size();
  }
  entry.digest = digest.Hex();
  // Taken from the header block only, and flattened to one line so it cannot break the entry's own
  // header.
  entry.messageId = OneLine(Trim(FirstHeaderValue(HeaderOfPieces(message), "Message-ID")));
  // The entry header uses bare LF lines ending in a blank line, matching the getline parsing in
  // ReadHeader.
  const std::string header = std::string(kFormatLine) + "\nTarget: " + OneLine(target) + "\nFolder: " +
                             FolderText(folder) + "\nDate: " + std::to_string(internalDate) +
                             "\nLevel: " + std::to_string(level) + "\nDigest: " + entry.digest +
                             "\nMessage-Id: " + entry.messageId + "\nSize: " + std::to_string(entry.size) + "\n\n";
  // Each try takes a fresh EntryName, whose counter advances even within one microsecond. Adding
  // gives up once attempt passes 1000.
  for (int attempt = 0;; ++attempt) {
    entry.path = folder_ + EntryName();
    TextPieces content{header};
    content.insert(content.end(), message.begin(), message.end());
    if (WriteFileExclusive(entry.path, content)) break;
    if (attempt > 1000) throw std::system_error(EEXIST, std::generic_category(), "No free name in " + folder_);
  }
  // The folder is synced after the exclusive write so the new name survives before the entry is
  // returned.
  SyncFolder(folder_);
  return entry;
}

std::vector<OutboxEntry> Outbox::Pending(const std::string& target) const {
  std::vector<std::string> paths;
  std::error_code ec;
  // An error opening or iterating the folder just ends the listing; entries found so far are kept.
  for (std::filesystem::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeEc;
    if (it->is_regular_file(typeEc) && MatchesMask(it->path().filename().string(), kEntryMask))
      paths.push_back(it->path().string());
  }
  std::sort(paths.begin(), paths.end());  // the names sort in the order the messages came
  std::vector<OutboxEntry> entries;
  for (const std::string& path : paths) {
    std::ifstream in(path, std::ios::binary);
    OutboxEntry entry;
    entry.path = path;
    // Files without a valid header are skipped, not deleted.
    if (!in || !ReadHeader(in, entry)) continue;
    // An empty target lists the entries of every target; otherwise targets match without regard to
    // case.
    if (!target.empty() && !EqualsCaseless(entry.target, target)) continue;
    ReadMarker(path + kMarkerSuffix, entry);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::optional<std::string> Outbox::Message(const OutboxEntry& entry) const {
  std::ifstream in(entry.path, std::ios::binary);
  OutboxEntry header;
  if (!in || !ReadHeader(in, header)) return std::nullopt;
  // The stream stands just past the header's blank line, so the rest is the message body.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

void Outbox::WriteMarker(const OutboxEntry& entry, const std::string& text) {
  WriteFileAtomic(entry.path + kMarkerSuffix, text);
  SyncFolder(folder_);
}

void Outbox::MarkAttempt(OutboxEntry& entry) {
  // Only the first attempt is recorded, so an appended marker is never replaced by "attempt".
  if (entry.attempted) return;
  WriteMarker(entry, "attempt\n");
  entry.attempted = true;
}

void Outbox::MarkAppended(OutboxEntry& entry, uint32_t validity, uint32_t uid) {
  WriteMarker(entry, "appended " + std::to_string(validity) + " " + std::to_string(uid) + "\n");
  entry.attempted = true;
  entry.appended = true;
  entry.appendedValidity = validity;
  entry.appendedUid = uid;
}

// The message file first: a marker without its file is litter, a file without its marker
// after an APPEND would be appended again.
void Outbox::Remove(const OutboxEntry& entry) {
  std::error_code ec;
  // A missing file is no error: remove returns false without setting an error code.
  if (!std::filesystem::remove(entry.path, ec) && ec)
    throw std::system_error(ec, "Unable to remove " + entry.path);
  SyncFolder(folder_);
  // The marker goes last; RemoveOrphanMarkers clears any marker that remains.
  std::filesystem::remove(entry.path + kMarkerSuffix, ec);
}

int Outbox::RemoveOrphanMarkers() {
  int removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string path = it->path().string();
    if (!MatchesMask(it->path().filename().string(), std::string(kEntryMask) + kMarkerSuffix)) continue;
    std::error_code fileEc;
    // A marker is kept when its message still exists or the check fails. Only a marker shown to be
    // orphaned is removed.
    if (std::filesystem::exists(path.substr(0, path.size() - std::strlen(kMarkerSuffix)), fileEc) || fileEc) continue;
    if (std::filesystem::remove(path, fileEc)) ++removed;
  }
  return removed;
}

}  // namespace korvant
