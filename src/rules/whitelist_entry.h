// How an entry of the personal whitelist reads where it whitelists an authenticated sender
// outright. Everywhere else an entry is a pattern found anywhere in the address, whose "."
// matches any character; here that would let a look-alike in: "friend+news@mail.bank.com"
// would whitelist "friendnews@mail-bank.com", whose owner passes DMARC for it.
#pragma once

#include <string>
#include <string_view>

namespace korvant {

enum class WhitelistEntryKind { Address, Pattern };

struct WhitelistEntry {
  WhitelistEntryKind kind;
  // Address: the address, escapes undone ("@domain" for a domain entry). Pattern: the
  // pattern with the dots of its domain part made literal.
  std::string text;
};

// `entry` without blanks around it. An address is a valid address: a local part of RFC 5322
// atoms (dot-atom), "@" and a domain name (letters, digits, "-" and "_" between dots), or
// "@" and a domain name for every address there; written without pattern operators:
// letters, digits, "." and "!#%&'+-/=_`~" as they are, any other character only escaped
// ("\*"). "+" counts as a character of the address, as mail systems use it.
// Everything else is a pattern; in its domain parts (what follows an unescaped "@", up to
// the end of that alternative) a "." is a dot unless a repetition follows it (".*" still
// means any characters).
WhitelistEntry ReadWhitelistEntry(std::string_view entry);

// "an address" or "a pattern", for explanations.
std::string_view WhitelistEntryKindText(WhitelistEntryKind kind);

}  // namespace korvant
