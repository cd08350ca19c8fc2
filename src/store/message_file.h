// Message files (*.ZOK): plain text ending in a "." line, or one encrypted line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"

namespace korvant {

inline constexpr const char* kVersionHeader = "X-KORVANT-Version: KORVANT v2.35";

// A plain file's last line is "."; anything else is one Base64 line of Encode type 4.
bool IsPlainMessageText(const StringList& lines);

// The message text of a file's bytes (decrypted when needed), lines joined with CR LF.
// Throws ECipherException when an encrypted file cannot be decoded.
std::string MessageTextOfFile(std::string_view fileBytes);

// Reads and decodes a message file; nullopt when it cannot be read.
std::optional<std::string> ReadMessageFile(const std::string& path);

// Lines of a message text with the final "." line added when it is missing.
StringList WithFinalDot(StringList lines);
// The same for a text of CR LF lines, in place.
bool EndsWithDotLine(std::string_view text);
void AppendFinalDot(std::string& text);

}  // namespace korvant
