/*
 * Checks that mailing-list footers are left out of a message's tokens while the writer's own text,
 * signature and quoted mail stay. Most cases build a whole message from list header fields and a
 * body, tokenize it, and compare the tokens against lists of kept and dropped ones. Each dropped
 * token is then sought again with keepListFooters on, to prove it was in the message at all.
 * MailingListOf and WithoutListFooter are also tested on their own: which names the List-* fields
 * yield, and how many bytes survive at the edges of the search from the end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "learn/list_footer.h"
#include "learn/tokenizer.h"

namespace korvant {
namespace {

// Header lines of a list that announces itself in three ways; the List-Unsubscribe value is folded
// onto a second line that starts with a blank, and every line ends in CRLF so the text can be
// spliced straight into a header block.
constexpr const char* kMailmanList =
    "List-Id: Widget makers <widgets.lists.example.org>\r\n"
    "List-Unsubscribe: <https://lists.example.org/mailman/options/widgets>,\r\n"
    " <mailto:widgets-request@lists.example.org?subject=unsubscribe>\r\n"
    "List-Post: <mailto:widgets@lists.example.org>\r\n";
// A list known only by its unsubscribe address, with no List-Id.
constexpr const char* kGroupsList = "List-Unsubscribe: <mailto:fortean-unsubscribe@groups.example.com>\r\n";
// Adds no header fields, so the message carries no List-* fields and only footers recognisable on
// their own may go.
constexpr const char* kNoList = "";

// Every line, the last included, gets CRLF, so a body built here always ends in a line break and
// an empty entry yields a blank line.
std::string Lines(std::initializer_list<const char*> lines) {
  std::string text;
  for (const char* line : lines) text += std::string(line) + "\r\n";
  return text;
}

// The list fields go between the fixed From and Subject lines and the blank line that ends the
// header, so they must end in CRLF themselves; keepFooters true turns footer removal off.
std::vector<std::string> TokensOf(const std::string& listFields, const std::string& body, bool keepFooters = false) {
  MessageEvidence e;
  e.messageText = "From: ann@sender.example\r\nSubject: hello\r\n" + listFields + "\r\n" + body;
  TokenLimits limits;
  limits.keepListFooters = keepFooters;
  return Tokenize(e, limits);
}

// Exact, case-sensitive match against the token strings.
bool Has(const std::vector<std::string>& tokens, const std::string& token) {
  return std::find(tokens.begin(), tokens.end(), token) != tokens.end();
}

// Twelve lines of the writer's own text, appended under footer-like lines so that those lines are
// not the last lines of the text.
const std::string kLongOwnText = Lines({"line one of the writer's text", "line two of the writer's text",
                                        "line three", "line four", "line five", "line six", "line seven",
                                        "line eight", "line nine", "line ten", "line eleven", "closing remarks"});

// Every case lists tokens that must survive and tokens that must go; an empty dropped list means
// nothing may be removed.
TEST(ListFooter, OnlyTheListsFooterIsLeftOut) {
  struct Case {
    const char* what;
    const char* listFields;
    std::string body;
    std::vector<std::string> kept;     // tokens the message still gives
    std::vector<std::string> dropped;  // tokens it no longer gives
  } cases[] = {
      {"list manager's footer under a separator", kMailmanList,
       Lines({"Proposal for the agenda of Thursday.", "", "_______________________________________________",
              "Widgets mailing list", "widgets@lists.example.org", "https://lists.example.org/mailman/listinfo/widgets"}),
       {"proposal", "agenda", "thursday"},
       {"widgets", "mailing", "url:lists.example.org", "url:example.org"}},
      {"footer under a signature separator; the text above names the list and stays", kMailmanList,
       Lines({"Cheap cigarettes shipped today.", "To leave widgets@lists.example.org use",
              "http://remover.example.net/trim/?widgets", "", "-- ",
              "Widget makers: widgets@lists.example.org",
              "https://lists.example.org/mailman/listinfo/widgets for (un)subscription information.",
              "List maintainer: listmaster@lists.example.org"}),
       {"cheap", "cigarettes", "leave", "url:remover.example.net"},
       {"makers", "maintainer", "listmaster", "url:lists.example.org"}},
      {"the list host's advertisement and its unsubscribe lines", kGroupsList,
       Lines({"The latest pictures of the lake monster are online.", "", "",
              "------------------------ Groups Sponsor ---------------------~-->", "4 DVDs Free Join Now",
              "http://click.groups.example.com/pt6YBB/TM",
              "---------------------------------------------------------------------~->", "",
              "To unsubscribe from this group, send an email to:", "fortean-unsubscribe@groups.example.com", "", "",
              "Your use of Groups is subject to http://docs.groups.example.com/info/terms/"}),
       {"latest", "pictures", "monster"},
       {"dvds", "join", "unsubscribe", "terms", "url:click.groups.example.com", "url:docs.groups.example.com"}},
      {"footer appended without a separator", kMailmanList,
       Lines({"Minutes of the meeting are attached.", "", "Widgets mailing list", "widgets@lists.example.org",
              "https://lists.example.org/mailman/listinfo/widgets"}),
       {"minutes", "meeting", "attached"},
       {"widgets", "mailing", "url:lists.example.org"}},
      {"no List-* fields: a listinfo link under a separator is unmistakable", kNoList,
       Lines({"Release notes for the new version.", "", "_______________________________________________",
              "Devel mailing list", "https://lists.example.org/mailman/listinfo/devel"}),
       {"release", "notes", "version"},
       {"devel", "mailing", "url:lists.example.org"}},
      {"no List-* fields: a sender's own unsubscribe lines stay", kNoList,
       Lines({"Lowest mortgage rates.", "", "----------------------------------------",
              "To unsubscribe from this mailing list reply with remove", "http://remove.example.biz/"}),
       {"lowest", "mortgage", "unsubscribe", "mailing", "remove", "url:remove.example.biz"},
       {}},
      {"footer-like lines in the middle of the text stay", kMailmanList,
       Lines({"As the old footer said:", "_______________________________________________", "Widgets mailing list",
              "https://lists.example.org/mailman/listinfo/widgets"}) + kLongOwnText,
       {"footer", "widgets", "mailing", "url:lists.example.org", "eleven", "closing", "remarks"},
       {}},
      {"a quoted original naming the list stays", kMailmanList,
       Lines({"I bought one too.", "", "-----Original Message-----", "From: widgets-owner@lists.example.org",
              "To: widgets@lists.example.org", "Subject: Re: gears", "", "Brass gears rattle less.", "- Joe"}),
       {"bought", "original", "brass", "gears", "rattle"},
       {}},
      {"a list link appended straight under a forwarded article: only the link goes", kMailmanList,
       Lines({"Forwarded for the archive:", "----------------------------------------",
              "Security news of the week, with patches.", "Copyright Example Networks.",
              "https://lists.example.org/mailman/listinfo/widgets"}),
       {"security", "patches", "copyright", "networks"},
       {"url:lists.example.org", "listinfo", "mailman"}},
      {"the writer's signature in list mail stays", kMailmanList,
       Lines({"See you there.", "", "-- ", "Ann Smith", "Blue Harbour Boats"}),
       {"see", "you", "there", "ann", "smith", "harbour", "boats"},
       {}},
  };
  // Without the second tokenization below, a dropped token that never occurs in the message (a
  // misspelling, say) would pass unnoticed.
  for (const Case& c : cases) {
    const std::vector<std::string> tokens = TokensOf(c.listFields, c.body);
    for (const std::string& token : c.kept) EXPECT_TRUE(Has(tokens, token)) << c.what << ": lost " << token;
    for (const std::string& token : c.dropped) EXPECT_FALSE(Has(tokens, token)) << c.what << ": kept " << token;
    const std::vector<std::string> everything = TokensOf(c.listFields, c.body, /*keepFooters=*/true);
    for (const std::string& token : c.dropped)
      EXPECT_TRUE(Has(everything, token)) << c.what << ": " << token << " is not in the message at all";
  }
}

// List managers that wrap the message in multipart/mixed append their footer as a part of
// its own; the whole part goes, the message's own part stays.
TEST(ListFooter, AFooterPartOfItsOwnIsLeftOut) {
  // Two text/plain parts under boundary b1: the first is the writer's text, the second holds
  // nothing but the list's separator, name, address and listinfo link.
  const std::string body = Lines({"--b1", "Content-Type: text/plain; charset=us-ascii", "",
                                  "Benchmarks of the new compiler look good.", "--b1",
                                  "Content-Type: text/plain; charset=us-ascii", "",
                                  "_______________________________________________", "Widgets mailing list",
                                  "widgets@lists.example.org", "https://lists.example.org/mailman/listinfo/widgets",
                                  "--b1--"});
  // The MIME fields follow the list fields, so the header both announces the list and declares the
  // multipart/mixed boundary used by the body.
  const std::string fields = std::string(kMailmanList) + "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b1\r\n";
  const std::vector<std::string> tokens = TokensOf(fields, body);
  EXPECT_TRUE(Has(tokens, "benchmarks"));
  EXPECT_TRUE(Has(tokens, "compiler"));
  EXPECT_FALSE(Has(tokens, "mailing"));
  EXPECT_FALSE(Has(tokens, "url:lists.example.org"));
}

// Field names are given already in lower case, as the header reader would hand them over.
TEST(ListFooter, TheListIsKnownByItsOwnFields) {
  const std::vector<HeaderField> fields = {
      {"list-id", "Widget makers <widgets.lists.example.org>"},
      {"list-unsubscribe", "<https://lists.example.org/mailman/options/widgets>, <mailto:widgets-request@lists.example.org?subject=unsubscribe>"},
      {"list-archive", "<http://archive.example.net/widgets/>"},
  };
  // The own names come from every field shown: the List-Id in angle brackets, both mailto
  // addresses, and the hosts of the https and archive URLs.
  const MailingList list = MailingListOf(fields);
  EXPECT_TRUE(list.announced);
  for (const char* name : {"widgets.lists.example.org", "widgets@lists.example.org", "widgets-request@lists.example.org",
                           "lists.example.org", "archive.example.net"})
    EXPECT_NE(std::find(list.ownNames.begin(), list.ownNames.end(), name), list.ownNames.end()) << name;
  // A header with no List-* field at all gives a list that is not announced.
  EXPECT_FALSE(MailingListOf({{"from", "a@b.example"}}).announced);
  // A text that is nothing but blank lines, or no text at all, is left as it is.
  EXPECT_EQ(WithoutListFooter("", list), "");
  EXPECT_EQ(WithoutListFooter("\r\n\r\n", list), "\r\n\r\n");
}

// The footer is sought in the last lines only, read from the end of the text: however the
// lines end, with blank lines under the footer, without a last line break, with the
// footer first in the text, and at the edge of the lines looked at.
TEST(ListFooter, TheFooterIsFoundFromTheEndHoweverTheLinesEnd) {
  // Built by hand with a single own name, so only an exact (case-insensitive) match of that
  // address marks a line as the list's.
  MailingList list;
  list.announced = true;
  list.ownNames = {"widgets@lists.example.org"};
  // With 37 blank lines the separator is the 40th line from the end: last address line, 37 blanks,
  // first address line, then "-- ". With 38 blanks it is the 41st and out of reach.
  const std::string blankLines37(37, '\n');
  const std::string blankLines38(38, '\n');
  struct Case {
    std::string text;
    // For the first text, "own text\n" is 9 bytes, "-- \n" 4 and the 25-character address plus its
    // break 26, so 9 means everything from the separator on went and 39 means the whole text
    // stayed.
    size_t keptAnnounced;  // bytes kept for list mail
    size_t keptOther;      // and for mail without List-* fields
  };
  const std::vector<Case> cases = {
      {"own text\n-- \nwidgets@lists.example.org\n", 9, 39},
      {"own text\r\n-- \r\nwidgets@lists.example.org\r\n \t\r\n\r\n", 10, 48},
      {"own text\n-- \nwidgets@lists.example.org", 9, 38},
      {"-- \nwidgets@lists.example.org\n", 0, 30},
      {"\n-- \nWIDGETS@LISTS.EXAMPLE.ORG\n", 1, 31},
      // The separator is the 40th line from the last: in reach. One more blank line puts it
      // out of reach, and the list's lines under the text are found instead.
      {"own text\n-- \nwidgets@lists.example.org\n" + blankLines37 + "widgets@lists.example.org\n", 9, 102},
      {"own text\n-- \nwidgets@lists.example.org\n" + blankLines38 + "widgets@lists.example.org\n", 13, 103},
      {"own text\n____\nsee http://lists.example.org/LISTINFO/widgets\r\n\r\n", 9, 9},
  };
  // Each text is run twice, once with the announced list and once with a default MailingList,
  // which stands for mail without List-* fields. A signature naming the list address goes only in
  // the first run, while a listinfo link under a separator goes in both, whatever the case of
  // "LISTINFO". With 38 blank lines the 13 kept bytes end just after the separator: the cut starts
  // at the first address line.
  for (const Case& c : cases) {
    EXPECT_EQ(WithoutListFooter(c.text, list).size(), c.keptAnnounced) << c.text;
    EXPECT_EQ(WithoutListFooter(c.text, MailingList{}).size(), c.keptOther) << c.text;
  }
}

}  // namespace
}  // namespace korvant
