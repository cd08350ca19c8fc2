/*
 * Stores filtered messages as files. Count raises the fetched and per-level counters in one
 * settings update and returns the level's choice. ShapedPieces puts the version line in front,
 * gives the message CR LF line ends and rewrites the subject when the level asks. StoreMessage
 * then adds a final dot line, encrypts when the settings say so, and writes under a unique name in
 * SPAM/ or MAIL/. CountAndShape runs the same counting and shaping without writing, and keeps its
 * buffers in the ShapedMessage.
 */
#include "store/message_store.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/dates.h"
#include "base/digest.h"
#include "base/files.h"
#include "base/platform.h"
#include "store/cipher.h"
#include "store/message_file.h"

namespace korvant {

namespace {
const std::string& VersionLine() {
  static const std::string line = std::string(kVersionHeader) + "\r\n";
  return line;
}
}  // namespace

// Walks the template once. Example: "[SPAM] %s (100%%)" with value "Hi" gives "[SPAM] Hi (100%)".
// A trailing lone "%" sees next as '\0' and is copied.
std::string ApplySubjectTemplate(const std::string& subjectTemplate, const std::string& value) {
  std::string out;
  for (size_t i = 0; i < subjectTemplate.size(); ++i) {
    const char c = subjectTemplate[i];
    const char next = i + 1 < subjectTemplate.size() ? subjectTemplate[i + 1] : '\0';
    if (c == '%' && next == 's') {
      out += value, ++i;
    } else if (c == '%' && next == '%') {
      out += '%', ++i;
    } else {
      out += c;
    }
  }
  return out;
}

TextPieces WithSubjectRewritten(std::string_view head, std::string_view text, const std::string& subjectTemplate,
                                std::string& newLine) {
  TextLineReader lines(text);
  size_t start = 0;
  // Scans only the header block, since the loop stops at the first empty line. Because Position is
  // read after each line, start holds the offset where the current line begins.
  for (std::string_view line; lines.Next(line) && !line.empty(); start = lines.Position()) {
    if (!StartsWithCaseless(line, "subject:")) continue;
    // The value after the first colon is trimmed, so "Subject:  Hi" yields "Hi". The text resumes
    // right after the old line's characters, so that line's own break ends newLine.
    newLine = "Subject: " + ApplySubjectTemplate(subjectTemplate, Trim(line.substr(line.find(':') + 1)));
    return {head, text.substr(0, start), newLine, text.substr(start + line.size())};
  }
  // With no subject line in the header block, a new one for "NO SUBJECT" goes in front of the
  // version line. That is why it carries its own CR LF here.
  newLine = "Subject: " + ApplySubjectTemplate(subjectTemplate, "NO SUBJECT") + "\r\n";
  return {newLine, head, text};
}

// Identical texts stored within one millisecond share text and tick. A clash is counted
// into the digest rather than onto the name, so every name keeps the 52-character form and
// the 32 hexadecimal digits the local server hands out as unique ids.
std::string MessageFileName(const TextPieces& digestInput, uint32_t tick, int attempt) {
  char tickHex[16];
  // At least four uppercase hex digits, zero-padded: a tick of 255 gives "00FF".
  std::snprintf(tickHex, sizeof tickHex, "%04X", tick);
  // Attempt 0 adds nothing, so the first name depends only on the text and tick. Attempt 3 also
  // hashes "#3".
  const std::string clash = attempt > 0 ? "#" + std::to_string(attempt) : std::string();
  Md5Stream md5;
  for (std::string_view piece : digestInput) md5.Update(piece);
  md5.Update(tickHex);
  md5.Update(clash);
  return FormatFileStamp(LocalNow()) + md5.Hex() + ".ZOK";
}

std::string MessageFileName(const std::string& digestInput, uint32_t tick, int attempt) {
  return MessageFileName(TextPieces{digestInput}, tick, attempt);
}

std::string MessageFileName(const std::string& digestInput) { return MessageFileName(digestInput, TickCount()); }

std::string MessageStore::WriteUniqueFile(const std::string& folder, const TextPieces& digestInput,
                                          const TextPieces& content) {
  constexpr int kMaxAttempts = 10000;
  // One tick serves every attempt, so only the clash suffix changes the digest between tries.
  const uint32_t now = tick ? tick() : TickCount();
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    const std::string path = folder + MessageFileName(digestInput, now, attempt);
    // An existing file is never overwritten; a taken name moves on to the next attempt.
    if (WriteFileExclusive(path, content)) return path;
  }
  throw std::system_error(EEXIST, std::generic_category(), "No free message file name in " + folder);
}

LevelChoice MessageStore::Count(int level, Settings& snapshot) {
  // An out-of-range level is still counted as fetched, but it keeps Deliver with no subject
  // change.
  const bool known = level >= 0 && level < kLevelCount;
  LevelChoice choice{FilterAction::Deliver, false, ""};
  // Counters and snapshot are taken in one update, so the snapshot matches the counts just made.
  // The update is quiet; StoreMessage sends the notice itself.
  settings_.UpdateQuietly([&](Settings& s) {
    ++s.FetchedCount;
    if (known) {
      ++s.LevelCount[level];
      choice = s.Levels[level];
    }
    snapshot = s;
  });
  return choice;
}

// The version line, the message (its line ends made CR LF in `normalized` when they were
// not: a text from elsewhere may break its lines otherwise) and the subject the level asks
// for, in pieces.
TextPieces MessageStore::ShapedPieces(const LevelChoice& choice, const std::string& text, std::string& normalized,
                                      std::string& subjectLine) {
  std::string_view message = text;
  if (!HasNormalLineEnds(text)) message = normalized = NormalizeLineEnds(text);
  if (choice.alterSubject) return WithSubjectRewritten(VersionLine(), message, choice.subjectTemplate, subjectLine);
  return TextPieces{VersionLine(), message};
}

std::string ShapedMessage::Text() const {
  std::string text;
  for (std::string_view piece : pieces) text += piece;
  return text;
}

void MessageStore::CountAndShape(const std::string& text, int level, ShapedMessage& shaped) {
  const LevelChoice choice = Count(level, shaped.settings);
  shaped.action = choice.action;
  // Cleared first, so a reused ShapedMessage keeps no pieces from an earlier message when this one
  // is deleted.
  shaped.pieces.clear();
  if (choice.action == FilterAction::Delete) return;
  shaped.pieces = ShapedPieces(choice, text, shaped.normalized, shaped.subjectLine);
}

// The message is written in pieces (version line, text, a rewritten subject line), never
// joined: a filter thread may hand over tens of megabytes.
std::string MessageStore::StoreMessage(const std::string& text, int level) {
  Settings snapshot;
  const LevelChoice choice = Count(level, snapshot);
  std::string path;
  if (choice.action != FilterAction::Delete) {
    std::string normalized, subjectLine;
    TextPieces content = ShapedPieces(choice, text, normalized, subjectLine);
    // Same test as ShapedPieces uses: a non-empty normalized buffer means the line ends were
    // rewritten.
    const std::string_view message = normalized.empty() ? std::string_view(text) : std::string_view(normalized);
    // The digest covers the version line and message before the subject rewrite and the dot, so
    // the name does not depend on the level's template.
    const TextPieces digestInput{VersionLine(), message};
    // The dot line is appended as its own piece, so the large message is not copied.
    if (!EndsWithDotLine(message)) content.push_back(".\r\n");
    const bool toSpam = choice.action == FilterAction::Store;
    const bool encrypt = toSpam ? snapshot.EncryptStoredSpam : snapshot.EncryptMessages;
    std::string encrypted;
    if (encrypt) {
      std::string plain;
      // Encryption needs the whole text, so the pieces are joined only here. The file then holds
      // one encoded line ending in CR LF.
      for (std::string_view piece : content) plain += piece;
      encrypted = Encode(plain, kStoreCipher) + "\r\n";
      content = {encrypted};
    }
    // The Store action goes to SPAM/; every other non-delete action goes to MAIL/.
    path = WriteUniqueFile(folder_ + (toSpam ? "SPAM/" : "MAIL/"), digestInput, content);
  }
  // Also reached for Delete, because the counters changed either way.
  settings_.NotifyChanged();
  return path;
}

}  // namespace korvant
