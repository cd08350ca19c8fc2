/*
 * Turns message file bytes into text. A last line of "." marks a plain file, which is only
 * rejoined; any other file is decoded with the store cipher. The final-dot helpers add a missing
 * closing "." line.
 */
#include "store/message_file.h"

#include "base/files.h"
#include "store/cipher.h"

namespace korvant {

bool IsPlainMessageText(const StringList& lines) { return !lines.empty() && lines.back() == "."; }

std::string MessageTextOfFile(std::string_view fileBytes) {
  StringList lines = SplitLines(fileBytes);
  if (IsPlainMessageText(lines)) return JoinLines(lines);
  return Decode(JoinLines(lines), kStoreCipher);
}

std::optional<std::string> ReadMessageFile(const std::string& path) {
  auto bytes = ReadFileBytes(path);
  if (!bytes) return std::nullopt;
  return MessageTextOfFile(*bytes);
}

// A text of only ".\r\n" counts as well, so an empty message does not get a second dot line.
bool EndsWithDotLine(std::string_view text) { return text == ".\r\n" || text.ends_with("\r\n.\r\n"); }

void AppendFinalDot(std::string& text) {
  if (!EndsWithDotLine(text)) text += ".\r\n";
}

StringList WithFinalDot(StringList lines) {
  if (lines.empty() || lines.back() != ".") lines.emplace_back(".");
  return lines;
}

}  // namespace korvant
