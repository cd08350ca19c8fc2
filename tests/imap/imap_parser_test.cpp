// The IMAP response parser, mailbox names and UID sets: table-driven over the responses
// servers really send, and over the hostile ones a server could.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fetch/mail_errors.h"
#include "imap/imap_parser.h"
#include "imap/mailbox_name.h"
#include "imap/uid_set.h"

namespace korvant {
namespace {

// Wraps the bytes in an ImapBufferInput and reads exactly one response with the given limits, so
// each table row is parsed on its own; anything after the first response is left unread.
ImapResponse ParseOne(const std::string& bytes, const ImapReadLimits& limits = {}) {
  ImapBufferInput input(bytes);
  return ReadImapResponse(input, limits);
}

// The rows cover tagged, untagged and continuation responses. A lowercase status ("a2 no") comes
// back as "NO", and a bare LF ending is taken like CRLF. A code with no arguments ([TRYCREATE])
// leaves codeText empty, and a status or "+" with no text gives empty strings rather than an
// error.
TEST(ImapParser, StatusResponsesGiveTagNameCodeAndText) {
  struct Row {
    const char* wire;
    ImapResponseKind kind;
    const char* tag;
    const char* name;
    const char* code;
    const char* codeText;
    const char* text;
  } rows[] = {
      {"* OK [CAPABILITY IMAP4rev1 IDLE] Dovecot ready.\r\n", ImapResponseKind::Untagged, "", "OK", "CAPABILITY",
       "IMAP4rev1 IDLE", "Dovecot ready."},
      {"* OK [UIDVALIDITY 3857529045] UIDs valid\r\n", ImapResponseKind::Untagged, "", "OK", "UIDVALIDITY",
       "3857529045", "UIDs valid"},
      {"* OK [PERMANENTFLAGS (\\Deleted \\Seen \\*)] Limited\r\n", ImapResponseKind::Untagged, "", "OK",
       "PERMANENTFLAGS", "(\\Deleted \\Seen \\*)", "Limited"},
      {"A0001 OK [COPYUID 38505 304,319:320 3956:3958] Done\r\n", ImapResponseKind::Tagged, "A0001", "OK", "COPYUID",
       "38505 304,319:320 3956:3958", "Done"},
      {"a2 no [TRYCREATE] No such mailbox\n", ImapResponseKind::Tagged, "a2", "NO", "TRYCREATE", "",
       "No such mailbox"},
      {"K1 OK\r\n", ImapResponseKind::Tagged, "K1", "OK", "", "", ""},
      {"* BYE Server shutting down\r\n", ImapResponseKind::Untagged, "", "BYE", "", "", "Server shutting down"},
      {"* PREAUTH welcome\r\n", ImapResponseKind::Untagged, "", "PREAUTH", "", "", "welcome"},
      {"+ idling\r\n", ImapResponseKind::Continuation, "", "", "", "", "idling"},
      {"+\r\n", ImapResponseKind::Continuation, "", "", "", "", ""},
      {"+ eyJzdGF0dXMiOiI0MDEifQ==\r\n", ImapResponseKind::Continuation, "", "", "", "", "eyJzdGF0dXMiOiI0MDEifQ=="},
  };
  // SCOPED_TRACE adds the wire text to every failure inside the loop, so a failing row is named in
  // the output.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.wire);
    const ImapResponse r = ParseOne(row.wire);
    EXPECT_EQ(r.kind, row.kind);
    EXPECT_EQ(r.tag, row.tag);
    EXPECT_EQ(r.name, row.name);
    EXPECT_EQ(r.code, row.code);
    EXPECT_EQ(r.codeText, row.codeText);
    EXPECT_EQ(r.text, row.text);
  }
}

// r is reassigned for each response, and every ParseOne call reads from a fresh input, so no state
// carries from one line to the next.
TEST(ImapParser, DataResponsesKeepTheirValues) {
  ImapResponse r = ParseOne("* 23 EXISTS\r\n");
  EXPECT_EQ(r.name, "EXISTS");
  EXPECT_EQ(r.number, 23u);

  // The attribute list is the first datum. IsAtom is given "\\junk" while the wire says "\\Junk",
  // so the test needs that comparison to ignore case.
  r = ParseOne("* LIST (\\HasNoChildren \\Junk) \"/\" \"[Gmail]/Spam\"\r\n");
  ASSERT_EQ(r.data.size(), 3u);
  EXPECT_EQ(r.data[0].items.size(), 2u);
  EXPECT_TRUE(r.data[0].items[1].IsAtom("\\junk"));
  EXPECT_EQ(r.data[1].text, "/");
  EXPECT_EQ(r.data[2].text, "[Gmail]/Spam");

  // A NIL delimiter parses as Kind::Nil. The {11} literal holds the name with its space and
  // quotes: Junk (4) + space (1) + "Mail" with quotes (6) = 11 bytes, kept verbatim.
  r = ParseOne("* LIST () NIL {11}\r\nJunk \"Mail\"\r\n");
  ASSERT_EQ(r.data.size(), 3u);
  EXPECT_EQ(r.data[1].kind, ImapValue::Kind::Nil);
  EXPECT_EQ(r.data[2].text, "Junk \"Mail\"");

  r = ParseOne("* LIST (\\Noselect) \".\" [Gmail]\r\n");
  EXPECT_EQ(r.data[2].text, "[Gmail]");

  // Escaped quotes inside a quoted string are unescaped. The STATUS list stays flat as name/value
  // pairs: four items, with item 1 being the number 44.
  r = ParseOne("* STATUS \"Junk \\\"x\\\"\" (UIDNEXT 44 UIDVALIDITY 7)\r\n");
  EXPECT_EQ(r.data[0].text, "Junk \"x\"");
  ASSERT_EQ(r.data[1].items.size(), 4u);
  EXPECT_EQ(r.data[1].items[1].number, 44u);

  // Nested lists: data[0] is the outer list, items[0] the inner pair, and that pair's first item
  // is the quoted prefix.
  r = ParseOne("* NAMESPACE ((\"INBOX.\" \".\")) NIL NIL\r\n");
  EXPECT_EQ(r.data[0].items[0].items[0].text, "INBOX.");

  // Each SEARCH result becomes its own datum with number set, so three UIDs give three data.
  r = ParseOne("* SEARCH 2 84 882\r\n");
  ASSERT_EQ(r.data.size(), 3u);
  EXPECT_EQ(r.data[2].number, 882u);
}

// Brackets are letters of an atom (an astring's "]" too) except after a FETCH item that takes a
// section: a folder named with an unmatched one must not stop the LIST answer.
TEST(ImapParser, MailboxNamesWithBracketsAreAtoms) {
  // index is where the mailbox name sits among the data: 2 for LIST/LSUB, after the attributes and
  // delimiter, and 0 for STATUS.
  struct Row {
    const char* wire;
    size_t index;
    const char* text;
  } rows[] = {
      {"* LIST (\\HasNoChildren) \"/\" [x\r\n", 2, "[x"},
      {"* LIST (\\HasNoChildren) \"/\" a]b\r\n", 2, "a]b"},
      {"* LIST () \"/\" ]\r\n", 2, "]"},
      {"* LIST () \"/\" [[x]\r\n", 2, "[[x]"},
      {"* LIST () \".\" x[y].z[\r\n", 2, "x[y].z["},
      {"* LIST (\\Noselect) \"/\" [Gmail]\r\n", 2, "[Gmail]"},
      {"* LIST () \"/\" [x (\"CHILDINFO\" (\"SUBSCRIBED\"))\r\n", 2, "[x"},
      {"* LSUB () \"/\" Archive]2020\r\n", 2, "Archive]2020"},
      {"* STATUS [x (MESSAGES 3 UIDNEXT 9)\r\n", 0, "[x"},
      {"* STATUS a]b (MESSAGES 3)\r\n", 0, "a]b"},
      {"* 3 FETCH (UID 7 BODY[HEADER.FIELDS (MESSAGE-ID)] {4}\r\nab\r\n)\r\n", 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.wire);
    const ImapResponse r = ParseOne(row.wire);
    ASSERT_GT(r.data.size(), row.index);
    // The FETCH row is checked separately. After BODY the bracketed section, including its space
    // and parenthesised field list, stays part of item 2. The {4} literal that follows is item 3
    // and holds "ab\r\n".
    if (r.name == "FETCH") {
      EXPECT_EQ(r.data[0].items[2].text, "BODY[HEADER.FIELDS (MESSAGE-ID)]");
      EXPECT_EQ(r.data[0].items[3].text, "ab\r\n");
      continue;
    }
    EXPECT_EQ(r.data[row.index].kind, ImapValue::Kind::Atom);
    EXPECT_EQ(r.data[row.index].text, row.text);
  }
}

// The literal's content contains "(body) {3}\r\n", which must be kept as plain bytes and not
// parsed as a list or another literal. Its length comes from body.size() so the count always
// matches. The eight items are UID, 55, FLAGS, the flag list, BODY[]<0> with its partial marker,
// the literal, the header section, and NIL.
TEST(ImapParser, FetchResponsesCarryLiteralsAndSectionNames) {
  const std::string body = "Subject: hi\r\n\r\n(body) {3}\r\n";
  const ImapResponse r = ParseOne("* 12 FETCH (UID 55 FLAGS (\\Seen $Junk) BODY[]<0> {" + std::to_string(body.size()) +
                                  "}\r\n" + body + " BODY[HEADER.FIELDS (MESSAGE-ID DATE)] NIL)\r\n");
  EXPECT_EQ(r.number, 12u);
  ASSERT_EQ(r.data.size(), 1u);
  const auto& items = r.data[0].items;
  ASSERT_EQ(items.size(), 8u);
  EXPECT_EQ(items[1].number, 55u);
  EXPECT_EQ(items[3].items.size(), 2u);
  EXPECT_EQ(items[4].text, "BODY[]<0>");
  EXPECT_EQ(items[5].text, body);
  EXPECT_EQ(items[6].text, "BODY[HEADER.FIELDS (MESSAGE-ID DATE)]");
  EXPECT_EQ(items[7].kind, ImapValue::Kind::Nil);
  EXPECT_FALSE(r.truncated);
}

// With literalKeep at 10, only 10 of the 100000 bytes are kept. The rest is still consumed so that
// ")\r\n" closes this response, and truncated reports the cut.
TEST(ImapParser, ALiteralBeyondTheKeepIsReadPastAndMarked) {
  ImapReadLimits limits;
  limits.literalKeep = 10;
  const std::string big(100000, 'x');
  ImapBufferInput input("* 1 FETCH (UID 9 BODY[] {100000}\r\n" + big + ")\r\n* 2 EXISTS\r\n");
  const ImapResponse r = ReadImapResponse(input, limits);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.data[0].items[3].text, std::string(10, 'x'));
  // The exchange stays in step: the next response is read whole.
  EXPECT_EQ(ReadImapResponse(input, limits).name, "EXISTS");
}

// The limits are made small so the generated inputs exceed them. There are 100 open parentheses
// against a depth of 8, 5 literals against 3, and about 100 values against 50. Each must end in
// EMailProtocolError instead of recursion or growth without bound.
TEST(ImapParser, MalformedAndHostileResponsesAreErrorsNotCrashes) {
  ImapReadLimits limits;
  limits.maxDepth = 8;
  limits.maxLiterals = 3;
  limits.maxValues = 50;
  const std::string deep = "* X " + std::string(100, '(') + "\r\n";
  std::string manyLiterals = "* X";
  for (int i = 0; i < 5; ++i) manyLiterals += " {1}\r\na";
  manyLiterals += "\r\n";
  std::string manyValues = "* SEARCH";
  for (int i = 0; i < 100; ++i) manyValues += " 1";
  manyValues += "\r\n";
  // The last entry's message number is larger than even a 64-bit unsigned value can hold.
  const char* malformed[] = {
      "\r\n",                          // nothing
      "* \r\n",                        // no name
      "A1 FETCH (UID 1)\r\n",          // a tagged response that is no status
      "* 5 OK numbered\r\n",           // a numbered status
      "* LIST (\\Junk \"/\" x\r\n",    // unclosed list
      "* LIST () \"/ x\r\n",           // unclosed quote
      "* X {12\r\n",                   // literal without its end
      "* X {} \r\n",                   // literal without a length
      "* X {5} tail\r\n12345\r\n",     // literal not at the line's end
      "* OK [ALERT unclosed\r\n",      // unclosed code
      "* X BODY[HEADER\r\n",           // unclosed section
      "* 99999999999999999999 EXISTS\r\n",
  };
  for (const char* wire : malformed) {
    SCOPED_TRACE(wire);
    EXPECT_THROW(ParseOne(wire, limits), EMailProtocolError);
  }
  for (const std::string& wire : {deep, manyLiterals, manyValues}) {
    SCOPED_TRACE(wire.substr(0, 30));
    EXPECT_THROW(ParseOne(wire, limits), EMailProtocolError);
  }
  // A line without end, a literal cut short: the source's own errors.
  ImapBufferInput endless("* OK " + std::string(70000, 'y'));
  // With default limits, a 70000-byte line that never ends throws EMailLineTooLong, so the default
  // line limit is below 70000.
  EXPECT_THROW(ReadImapResponse(endless), EMailLineTooLong);
  ImapBufferInput cut("* 1 FETCH (BODY[] {50}\r\nonly this");
  // The literal promises 50 bytes, but the input ends sooner; running out mid-literal is reported
  // as EMailConnectionClosed.
  EXPECT_THROW(ReadImapResponse(cut), EMailConnectionClosed);
}

// Each row must round-trip: UTF-8 encodes to the wire form, and the wire form decodes back to the
// same UTF-8. A literal "&" is written as "&-".
TEST(MailboxName, ModifiedUtf7BothWays) {
  struct Row {
    const char* utf8;
    const char* wire;
  } rows[] = {
      {"INBOX", "INBOX"},
      {"Junk Email", "Junk Email"},
      {"Tom & Jerry", "Tom &- Jerry"},
      {"Entw\xc3\xbcrfe", "Entw&APw-rfe"},
      {"~peter/mail/\xe5\x8f\xb0\xe5\x8c\x97/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
      {"\xd0\x9d\xd0\xb5\xd0\xb6\xd0\xb5\xd0\xbb\xd0\xb0\xd1\x82\xd0\xb5\xd0\xbb\xd1\x8c\xd0\xbd\xd0\xb0\xd1\x8f "
       "\xd0\xbf\xd0\xbe\xd1\x87\xd1\x82\xd0\xb0",
       "&BB0ENQQ2BDUEOwQwBEIENQQ7BEwEPQQwBE8- &BD8EPgRHBEIEMA-"},
      {"\xf0\x9f\x93\xa7 Spam", "&2D3c5w- Spam"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.wire);
    EXPECT_EQ(EncodeMailboxName(row.utf8), row.wire);
    EXPECT_EQ(DecodeMailboxName(row.wire), std::optional<std::string>(row.utf8));
  }
  // Latin-1/1252 bytes that are no UTF-8 are taken as letters, not dropped.
  EXPECT_EQ(EncodeMailboxName("Entw\xfc" "rfe"), "Entw&APw-rfe");
  // None of these decode, and DisplayMailboxName then returns the wire text unchanged rather than
  // an empty or partial name.
  for (const char* bad : {"&AGE-", "&Jjo", "&Jj-x&", "&A-", "caf\xc3\xa9", "&2D0-"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeMailboxName(bad));
    EXPECT_EQ(DisplayMailboxName(bad), bad);
  }
}

TEST(UidSet, FormatsAndParses) {
  // The input is sorted and the duplicate 9 is dropped, then runs are joined: 3,4,5 gives 3:5, 9
  // stays alone, and 12,13,14 gives 12:14.
  EXPECT_EQ(FormatUidSet({5, 3, 4, 9, 12, 14, 13, 9}), "3:5,9,12:14");
  EXPECT_EQ(FormatUidSet({7}), "7");
  EXPECT_EQ(ParseUidSet("304,319:320", 10), (std::vector<uint32_t>{304, 319, 320}));
  // A reversed range expands in the order written, from 3958 down to 3956.
  EXPECT_EQ(ParseUidSet("3958:3956", 10), (std::vector<uint32_t>{3958, 3957, 3956}));
  // These are rejected: the empty set, an empty element at either end, zero, "*", a non-digit, a
  // three-part range, and 4294967296, one past the uint32_t maximum.
  for (const char* bad : {"", "1,", ",1", "0", "1:*", "a", "1:2:3", "4294967296"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseUidSet(bad, 10));
  }
  EXPECT_FALSE(ParseUidSet("1:4294967295", 1000));  // a range too large to hold
}

}  // namespace
}  // namespace korvant
