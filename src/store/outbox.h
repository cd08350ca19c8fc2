// The outbox of an account that delivers into an IMAP mailbox: each filtered message waits
// here, in a file of its own under OUTBOX/ in the data folder, until the target confirmed
// its APPEND. A message is written and synced (file and folder) before its filter reports it
// stored, so the source server may delete it at once; the delivery thread drains the files
// oldest first. A marker beside a file records that an APPEND was sent (and, once the server
// confirmed it, the UID it got), so a crash in between never leads to a second copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"

namespace korvant {

inline constexpr const char* kOutboxFolderName = "OUTBOX";

// Where in the target a message goes: the level's action "deliver" or "store".
enum class OutboxFolder : uint8_t { Inbox, Junk };

struct OutboxEntry {
  std::string path;    // ".../OUTBOX/<stamp>.OUT"
  std::string target;  // the delivery target, "user@host:port"
  OutboxFolder folder = OutboxFolder::Inbox;
  int64_t internalDate = 0;  // the message's own arrival, seconds since 1970
  int level = 0;
  std::string digest;     // MD5 of the message's bytes as appended
  std::string messageId;  // empty when the message has none
  uint64_t size = 0;      // bytes of the message
  // An APPEND was sent before: the target may hold the message already.
  bool attempted = false;
  bool appended = false;  // the target confirmed it; only the file's removal was left
  uint32_t appendedValidity = 0;  // the target confirmed it under this UIDVALIDITY and UID
  uint32_t appendedUid = 0;
};

class Outbox {
 public:
  // `folder` ends with "/".
  explicit Outbox(std::string folder);

  // Writes the message and syncs it to disk; throws std::system_error when it could not be.
  OutboxEntry Add(const std::string& target, OutboxFolder folder, int64_t internalDate, int level,
                  const std::string& message);
  // The same for a message in pieces, written without joining them.
  OutboxEntry Add(const std::string& target, OutboxFolder folder, int64_t internalDate, int level,
                  const TextPieces& message);
  // The waiting messages, oldest first; all targets when `target` is empty. A file that
  // cannot be read as an entry is left where it is and not listed.
  std::vector<OutboxEntry> Pending(const std::string& target = {}) const;
  // The message text; nothing when the file is gone or unreadable.
  std::optional<std::string> Message(const OutboxEntry& entry) const;

  // Before each APPEND: from now on the target may hold the message.
  void MarkAttempt(OutboxEntry& entry);
  // The target confirmed the APPEND (UID 0: it did not say which).
  void MarkAppended(OutboxEntry& entry, uint32_t validity, uint32_t uid);
  // The message is in the target: its file goes, then its marker.
  void Remove(const OutboxEntry& entry);
  // Markers whose message file is gone (a run ended between the two removals); the number
  // removed.
  int RemoveOrphanMarkers();

  const std::string& Folder() const { return folder_; }

 private:
  void WriteMarker(const OutboxEntry& entry, const std::string& text);
  std::string folder_;
};

// "<message text>" as the target should store it: lines ending in CR LF, the closing "."
// of the hand-over gone.
std::string AppendableText(const std::string& filtered);
// The same for a filtered text in pieces: views of the pieces where their line ends are
// CR LF already (a fetched message's are), else one joined copy in `scratch`.
TextPieces AppendablePieces(const TextPieces& filtered, std::string& scratch);
// The start of a message in pieces, up to and with its blank line (at most `limit` bytes):
// enough to read its header fields.
std::string HeaderOfPieces(const TextPieces& message, size_t limit = 1 << 20);

}  // namespace korvant
