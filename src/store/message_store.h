// StoreMessage: the one sink of every accepted or generated message.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/text.h"
#include "store/settings.h"

namespace korvant {

// Applies "%s" (the value) and "%%" ("%"); every other "%" is copied as it stands,
// so no template a user types can make storing fail.
std::string ApplySubjectTemplate(const std::string& subjectTemplate, const std::string& value);

// `head` (a header line) and `text` (CR LF lines) with the first Subject line of the
// header block rewritten, or one inserted in front of both; `newLine` holds the new line.
TextPieces WithSubjectRewritten(std::string_view head, std::string_view text, const std::string& subjectTemplate,
                                std::string& newLine);

// "yyyymmdd-hhnnss-" + MD5 hex of (text + tick in hex) + ".ZOK". A name already taken
// gets another digest for each further `attempt` (see StoreMessage).
std::string MessageFileName(const std::string& digestInput, uint32_t tick, int attempt = 0);
std::string MessageFileName(const TextPieces& digestInput, uint32_t tick, int attempt = 0);
std::string MessageFileName(const std::string& digestInput);

// A filtered message as the level's choice leaves it: the version line in front and the
// subject rewritten when the level asks; the action says where it goes.
// The text is held in pieces that point into the message given and into the two buffers
// here, so a large message is not copied; the pieces would dangle if the object moved.
struct ShapedMessage {
  ShapedMessage() = default;
  ShapedMessage(const ShapedMessage&) = delete;
  ShapedMessage& operator=(const ShapedMessage&) = delete;

  FilterAction action = FilterAction::Deliver;
  TextPieces pieces;        // none for the Delete action
  std::string normalized;   // the message with CR LF line ends, where it had others
  std::string subjectLine;  // the rewritten subject line
  Settings settings;        // as they were when the message was counted

  std::string Text() const;
};

class MessageStore {
 public:
  MessageStore(SettingsModel& settings, std::string programFolder)
      : settings_(settings), folder_(std::move(programFolder)) {}

  // Counts the message, applies the level's rewrite and action and writes the file.
  // Returns the path written, or an empty text for the Delete action.
  // Throws std::system_error when the file cannot be written; the counters have
  // then already changed, but no change notice is sent.
  // A file never replaces another one: a name already taken is derived anew.
  std::string StoreMessage(const std::string& text, int level);

  // Counts the message and shapes it as StoreMessage would, for a store elsewhere (an IMAP
  // delivery target); no file is written and no change notice is sent.
  // `text` must outlive `shaped`.
  void CountAndShape(const std::string& text, int level, ShapedMessage& shaped);

  // The millisecond tick of the file names; replaceable so tests can freeze it.
  std::function<uint32_t()> tick;

 private:
  LevelChoice Count(int level, Settings& snapshot);
  TextPieces ShapedPieces(const LevelChoice& choice, const std::string& text, std::string& normalized,
                          std::string& subjectLine);
  std::string WriteUniqueFile(const std::string& folder, const TextPieces& digestInput, const TextPieces& content);

  SettingsModel& settings_;
  std::string folder_;
};

}  // namespace korvant
