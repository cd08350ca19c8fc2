// One server response of IMAP4rev1 (RFC 3501 section 7) as the client uses it: tagged
// completion, untagged data or status, or a continuation request, with its values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvant {

struct ImapValue {
  enum class Kind : uint8_t { Atom, Number, String, Nil, List };
  Kind kind = Kind::Nil;
  std::string text;              // Atom and String: the bytes; Number: the digits
  uint64_t number = 0;           // Number
  std::vector<ImapValue> items;  // List

  // An atom with this name, in any letter case.
  bool IsAtom(std::string_view name) const;
  // Atom, String or Number: its text; Nil: empty.
  const std::string& Text() const { return text; }
};

enum class ImapResponseKind : uint8_t { Tagged, Untagged, Continuation };

struct ImapResponse {
  ImapResponseKind kind = ImapResponseKind::Untagged;
  std::string tag;                // Tagged
  std::optional<uint64_t> number;  // "* 23 EXISTS", "* 4 FETCH (...)"
  std::string name;               // upper case: "OK", "NO", "BYE", "EXISTS", "FETCH", "LIST", ...
  // Status responses (OK, NO, BAD, BYE, PREAUTH) and continuations: the response code in
  // brackets, if any (its name upper case, then what follows it), and the human text.
  std::string code;
  std::string codeText;
  std::string text;
  // Other untagged responses: the values after the name.
  std::vector<ImapValue> data;
  // A literal was longer than the reader keeps; only its beginning is in `data`.
  bool truncated = false;

  bool IsStatus() const;
  bool IsOk() const { return name == "OK"; }
};

}  // namespace korvant
