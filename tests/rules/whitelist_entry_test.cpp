/*
 * Checks how a whitelist line is read. An entry that is a valid address, once its backslash
 * escapes are dropped, becomes an Address holding the unescaped text. Any other entry becomes a
 * Pattern whose plain dots in a domain part are escaped to match only a dot. Dots in the local
 * part, dots followed by a quantifier, dots inside brackets or \Q...\E, and text without an
 * unescaped "@" stay as written; each "|" alternative gets its own domain part.
 */
#include <gtest/gtest.h>

#include "rules/whitelist_entry.h"

namespace korvant {
namespace {

TEST(ReadWhitelistEntry, AValidAddressIsTheAddressAndAnythingElseAPatternWithLiteralDomainDots) {
  constexpr auto Address = WhitelistEntryKind::Address;
  constexpr auto Pattern = WhitelistEntryKind::Pattern;
  const struct {
    const char* entry;
    WhitelistEntryKind kind;
    const char* text;
  } rows[] = {
      {"friend@bank.com", Address, "friend@bank.com"},
      {"friend+news@mail.bank.com", Address, "friend+news@mail.bank.com"},
      {"+news@bank.com", Address, "+news@bank.com"},
      {R"(friend@bank\.com)", Address, "friend@bank.com"},
      {R"(friend\+news@bank\.com)", Address, "friend+news@bank.com"},
      {"o'brien=x/y@b-c.example", Address, "o'brien=x/y@b-c.example"},
      {R"(a\*b\?@bank.com)", Address, "a*b?@bank.com"},  // escaped operators are atext as written
      {"@bank.com", Address, "@bank.com"},
      {"a*b@bank.com", Pattern, R"(a*b@bank\.com)"},
      {".*@mail.bank.com", Pattern, R"(.*@mail\.bank\.com)"},
      {"friend.*@bank.com", Pattern, R"(friend.*@bank\.com)"},
      {"friend.@bank.com", Pattern, R"(friend.@bank\.com)"},  // no dot-atom: the local part's dot is any character
      {"a..b@bank.com", Pattern, R"(a..b@bank\.com)"},
      {R"(\d+@bank.com)", Pattern, R"(\d+@bank\.com)"},
      {"friend@.*bank.com", Pattern, R"(friend@.*bank\.com)"},  // a repeated dot still means any characters
      {"friend@mail.+bank.com", Pattern, R"(friend@mail.+bank\.com)"},
      {"x@a.{1,3}.com", Pattern, R"(x@a.{1,3}\.com)"},
      {"friend@bank+.com", Pattern, R"(friend@bank+\.com)"},  // no domain has a "+": a repetition
      {"x@a.?b.com", Pattern, R"(x@a.?b\.com)"},
      {R"(x@[.a-z]+\.com)", Pattern, R"(x@[.a-z]+\.com)"},
      {R"(x@[]@.]+.com)", Pattern, R"(x@[]@.]+\.com)"},
      {R"(x@[[:alpha:].]+.com)", Pattern, R"(x@[[:alpha:].]+\.com)"},
      {R"(x@\Qa.b\E.com)", Pattern, R"(x@\Qa.b\E\.com)"},
      {"a@b.com|c@d.com", Pattern, R"(a@b\.com|c@d\.com)"},  // each alternative its domain part
      {"(a@b.com|c@d.com)", Pattern, R"((a@b\.com|c@d\.com))"},
      {"(ann|bob.x)@bank.com", Pattern, R"((ann|bob.x)@bank\.com)"},
      {"friend@(bank|my.shop).com", Pattern, R"(friend@(bank|my\.shop)\.com)"},
      {R"(x.y@z|a\@b.c)", Pattern, R"(x.y@z|a\@b.c)"},  // an escaped "@" begins no domain part
      {"@(bank|shop).com", Pattern, R"(@(bank|shop)\.com)"},
      {"bank.com", Pattern, "bank.com"},  // no "@": nothing to make literal
      {"friend@(bank", Pattern, "friend@(bank"},
      {"a@b@c.com", Pattern, R"(a@b@c\.com)"},
      {"friend@bank.com.", Pattern, R"(friend@bank\.com\.)"},
  };
  // The entry is streamed with each failure so that the failing row can be found.
  for (const auto& row : rows) {
    const WhitelistEntry read = ReadWhitelistEntry(row.entry);
    EXPECT_EQ(read.kind, row.kind) << row.entry;
    EXPECT_EQ(read.text, row.text) << row.entry;
  }
}

}  // namespace
}  // namespace korvant
