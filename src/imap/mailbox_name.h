// Mailbox names on the wire are modified UTF-7 (RFC 3501 5.1.3); users and logs see UTF-8.
// And the name rules that pick the Junk and Trash folders of an account.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvant {

// UTF-8 -> modified UTF-7. Bytes that are no valid UTF-8 are taken as Windows-1252 letters.
std::string EncodeMailboxName(std::string_view utf8);
// Modified UTF-7 -> UTF-8; nothing when the name is not valid modified UTF-7.
std::optional<std::string> DecodeMailboxName(std::string_view wire);
// For logs and lists: the decoded name, or the wire name as it stands.
std::string DisplayMailboxName(std::string_view wire);

// The quoted form of a name (or any astring) for a command line; nothing when it needs a
// literal (CR, LF, NUL or 8-bit bytes).
std::optional<std::string> QuotedString(std::string_view text);

}  // namespace korvant
