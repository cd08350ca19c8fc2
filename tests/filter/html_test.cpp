// HTML analysis and normalisation: fixtures through the text steps of the pipeline, and the
// folding table of CleanTypos on its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/pattern.h"
#include "filter/spam_filter.h"
#include "filter/pattern_steps.h"
#include "filter/text_extraction.h"
#include "mime_test_support.h"

namespace korvant {
namespace {

using test::Expect;
using test::Field;
using test::FixtureRow;

const std::string kHtmlOnly = "Message is HTML-posting with no plaintext version";

// Pipeline steps 1, 2, 4 and 5.
void TextSteps(TSpamFilter& filter) {
  filter.ParseParts();
  filter.CheckParts();
  filter.RemoveHTML();
  filter.CleanTypos(false);
}

TEST(HtmlFixtures, TextSteps) {
  // A single-part body ends in one blank once its last line break is a blank.
  const std::vector<FixtureRow> rows = {
      // 20 of 50 characters are a comment.
      {"comments_40.eml", {"Message consists 40% of HTML-comments"}, 0.4,
       {{Field::BodyText, Expect::Equals, "Buy our fine goods today okay"}}},
      // 7 of 70: exactly a tenth adds its share but no indicator.
      {"comments_10.eml", {}, 0.1,
       {{Field::BodyText, Expect::Equals, "Plain words here and there with nothing odd in them at all now"}}},
      // 10 of 50, weighted three times.
      {"invalid_comments_20.eml", {"Message consists 20% of invalid HTML-comments"}, 0.2 * 3,
       {{Field::BodyText, Expect::Equals, "Nothing to see here but a few words now"}}},
      {"three_scripts.eml", {"Message includes an embedded script", kHtmlOnly}, 3 * 0.375 + 0.6,
       {{Field::BodyText, Expect::Equals, "Hello dear friend"}, {Field::RawBody, Expect::Lacks, "script"}}},
      // HTML only: 7 of 23 characters were tags, s / 2 + 1.5.
      {"html_only.eml", {kHtmlOnly}, 0.6 + 7.0 / 23 / 2 + 1.5,
       {{Field::BodyText, Expect::Equals, "Cheap offer now"}}},
      // A plain version too: 7 of 39 characters were tags, s / 8; the halves match.
      {"alternative.eml", {}, 7.0 / 39 / 8 - 1.5,
       {{Field::BodyText, Expect::Equals, "Cheap offer now Cheap offer now"}}},
      // Two white fonts, then 54 of 60 characters of markup.
      {"white_font_twice.eml", {R"(Message uses "invisible ink" to confuse filters)"}, 0.375 + 0.05 + 54.0 / 60 / 8,
       {{Field::BodyText, Expect::Equals, "ab cd"}}},
      // The 21-character declaration is the markup share; the unknown tags then lower the index.
      {"xml_unknown_tags.eml", {}, 21.0 / 47 / 8 - 0.1, {{Field::BodyText, Expect::Equals, "hello world"}}},
      {"unknown_tags.eml", {"Message has unknown HTML-tags as disguise"}, 0.25,
       {{Field::BodyText, Expect::Equals, "hello world"}}},
      {"strange_typing.eml", {"S.T.R.A.N.G.E  T.Y.P.I.N.G  I.N  M.E.S.S.A.G.E  B.O.D.Y"}, 0.5 + 2 * 0.15,
       {{Field::BodyText, Expect::Equals, "free money"}}},
      // The run moves, decoded, to the end: 33 characters became 28 (s / 8).
      {"base64_word.eml", {}, 5.0 / 33 / 8, {{Field::BodyText, Expect::Equals, "hello world Free money now"}}},
      {"typos_utf8.eml", {}, 0,
       {{Field::BodyText, Expect::Equals, "cafe creme"}, {Field::Subject, Expect::Equals, "cafe Bar ol"}}},
      {"typos_lone_lead.eml", {}, 0,
       {{Field::BodyText, Expect::Equals, "price now"}, {Field::Subject, Expect::Equals, "lone *byte"}}},
      {"typos_1252_only.eml", {}, 0,
       {{Field::BodyText, Expect::Equals, "Grune a Ax"}, {Field::Subject, Expect::Equals, "Bar"}}},
      // Upper-case schemes escape the link removal, so both anchors are seen: 2.25 + 0.75;
      // 135 of 141 characters were markup.
      {"linking_image.eml", {kHtmlOnly, "Message has linking image loaded from external source"},
       0.6 + 2.25 + 0.75 + 135.0 / 141 / 2 + 1.5,
       {{Field::BodyText, Expect::Equals, "and"}, {Field::Links, Expect::Equals, ""}}},
      // Lower-case URLs are links and leave RawBody, yet the image rules still see them.
      {"linking_image_lowercase.eml", {kHtmlOnly, "Message has linking image loaded from external source"},
       0.6 + 2.25 + 27.0 / 28 / 2 + 1.5,
       {{Field::Links, Expect::Equals, "http://x.example/go|http://x.example/i.gif"},
        {Field::BodyText, Expect::Equals, ""}}},
  };
  for (const FixtureRow& row : rows) test::CheckFixtureRow("html", row, TextSteps);
}

TEST(HtmlText, FoldTyposTable) {
  struct Row {
    std::string input;
    std::string folded;
  };
  const std::vector<Row> rows = {
      {"caf\xC3\xA9", "cafe"},
      {"x\xC3 y", "x*y"},                 // lone lead byte and the blank after it
      {"\xC3\xC1", "A"},                  // the table's own second byte, not UTF-8's
      {"\xC2\xA6", "I"},                  // "|" from stage 1, then "I" from stage 2
      {"\xC3\x9F\xC3\xBE", "ssph"},
      {"\xC3\xC3\xA7 \xC2\xA3\xC3\x91\xC3\xE0", "Ac LNa"},  // rows of every place in one text
      {"\xC3x", "Ax"},                    // no stage 1: the lead byte is folded as a character
      {"\xC3x \xC3\xA9", "Ax e"},
      {"\xE4\xF6\x80$|\x8C\x9C\xC6", "aoeSIOEoeAE"},
      {"\xC3", "A"},                      // nothing follows: not a lone lead byte
      {"plain ASCII", "plain ASCII"},
  };
  for (const Row& row : rows) EXPECT_EQ(FoldTypos(row.input), row.folded) << row.input;
}

// Stage 2 folds byte by byte: a text folds as its bytes one at a time would, whichever rows
// they come from and in whatever order (the lead bytes of stage 1 aside).
TEST(HtmlText, FoldTyposFoldsEveryPairAsItsBytes) {
  const auto single = [](char c) { return FoldTypos(std::string(1, c)); };
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const char first = static_cast<char>(a);
      const char second = static_cast<char>(b);
      if (first == '\xC2' || first == '\xC3' || second == '\xC2' || second == '\xC3') continue;
      const std::string pair{first, second};
      ASSERT_EQ(FoldTypos(pair), single(first) + single(second)) << a << " " << b;
    }
  }
}

// Long texts are folded a block at a time where a block holds nothing to fold: a byte to
// fold anywhere in a long text, near block edges and at its end, folds as it does alone.
TEST(HtmlText, FoldTyposOfLongTextsFoldsEveryByteAsItsOwn) {
  const auto single = [](char c) { return FoldTypos(std::string(1, c)); };
  std::mt19937 random(19);
  std::uniform_int_distribution<size_t> length(0, 200);
  std::uniform_int_distribution<int> plain('a', 'z');
  std::uniform_int_distribution<int> anyByte(0, 255);
  std::uniform_int_distribution<int> oneIn(0, 40);
  for (int i = 0; i < 20000; ++i) {
    std::string text(length(random), ' ');
    for (char& c : text) {
      c = static_cast<char>(oneIn(random) == 0 ? anyByte(random) : plain(random));
      if (c == '\xC2' || c == '\xC3') c = 'x';  // stage 1 reads pairs
    }
    std::string expected;
    for (char c : text) expected += single(c);
    ASSERT_EQ(FoldTypos(text), expected) << text;
  }
}

// Lead bytes are sought a block at a time: a text padded on both sides with plain letters,
// which neither stage reads as part of a sequence, folds as the text itself between them,
// wherever the lead bytes fall in the blocks.
TEST(HtmlText, FoldTyposFindsLeadBytesAnywhereInLongTexts) {
  const std::string alphabet = "\xC2\xC3\xC3\xA7\xA9\xC1\x80 .x9\xE6";
  std::mt19937 random(23);
  std::uniform_int_distribution<size_t> length(0, 12);
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<size_t> padding(0, 70);
  for (int i = 0; i < 20000; ++i) {
    std::string text(length(random), ' ');
    for (char& c : text) c = alphabet[pick(random)];
    const std::string before(padding(random), 'x');
    const std::string after(padding(random), 'y');
    ASSERT_EQ(FoldTypos(before + text + after), before + FoldTypos(text) + after) << text;
  }
}

// Random texts of few distinct bytes make runs, near-runs and chains of every length; the
// written-out scans must agree with the expressions they stand in for.
std::string RandomText(std::mt19937& random, std::string_view alphabet, size_t maxLength) {
  std::uniform_int_distribution<size_t> length(0, maxLength);
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::string text(length(random), ' ');
  for (char& c : text) c = alphabet[pick(random)];
  return text;
}

// `count` random texts of each alphabet, each as `fast` and as `slow` gives it.
struct RandomTexts {
  std::string alphabet;
  size_t maxLength;
  int count;
};
template <class Fast, class Slow>
void ExpectAgreementOnRandomTexts(std::initializer_list<RandomTexts> cases, unsigned seed, Fast fast, Slow slow) {
  std::mt19937 random(seed);
  for (const RandomTexts& c : cases) {
    for (int i = 0; i < c.count; ++i) {
      const std::string text = RandomText(random, c.alphabet, c.maxLength);
      ASSERT_EQ(fast(text), slow(text)) << text;
    }
  }
}

TEST(HtmlText, Base64RunStartAgreesWithItsExpression) {
  PatternModifiers caseless;
  caseless.i = true;
  Pattern runStart(R"re([a-zA-Z0-9\+\/\=]{15})re", caseless);
  // Mostly Base64 bytes; blanks, marks and 1252 letters (ä, Ä) break the runs.
  const std::string alphabet = "aZ9+/=aaaaaaaaaaaa -\n\xE4\xC4_";
  std::mt19937 random(15);
  for (int i = 0; i < 20000; ++i) {
    const std::string text = RandomText(random, alphabet, 70);
    for (size_t from = 0; from <= text.size(); from += 7) {
      const size_t expected = runStart.Exec(text, from) ? runStart.MatchPos() : std::string_view::npos;
      ASSERT_EQ(FindBase64RunStart(text, from), expected) << text << " from " << from;
    }
  }
}

TEST(HtmlText, StrangeTypingScanAgreesWithItsExpression) {
  PatternModifiers caseless;
  caseless.i = true;
  Pattern strange(R"re(\W*([a-z][-_\.\,\:\;\'\~\s]{1,3}){5,})re", caseless);
  // Letters of both cases and above 127 (ä, Ä), every kind of mark, the vertical tab \s
  // leaves out, digits and other non-letters.
  const std::string alphabet = "aBzz.. -'~\t\n\r\f\v!0_\xE4\xC4";
  std::mt19937 random(5);
  for (int i = 0; i < 50000; ++i) {
    const std::string text = RandomText(random, alphabet, 30);
    ASSERT_EQ(MayTypeStrangely(text), strange.Exec(text)) << text;
  }
  const std::vector<std::pair<std::string, bool>> rows = {
      {"a.b.c.d.e.", true},   {"a.b.c.d.", false},      {"a.b.c.d.e", false},
      {"a.b.c.d....e.", false}, {"a.b.c.d.e....", true}, {"xa b c d e ", true},
      {"a b c d4e ", false},  {"\xE4.b.c.d.e.f.", true}, {"a\vb.c.d.e.f.", true},
      // The longest chain a scan from one place must see whole, after bytes of neither class.
      {"000000a...b...c...d...e.", true}, {"000000a...b...c...d...e", false},
  };
  for (const auto& [text, matches] : rows) EXPECT_EQ(MayTypeStrangely(text), matches) << text;
}

// Long texts of words, single letters and marks: chains anywhere, at the end, after a run of
// letters and broken by a byte outside both classes must be found as the expression finds them.
TEST(HtmlText, StrangeTypingInLongTextsAgreesWithItsExpression) {
  PatternModifiers caseless;
  caseless.i = true;
  Pattern strange(R"re(\W*([a-z][-_\.\,\:\;\'\~\s]{1,3}){5,})re", caseless);
  const std::vector<std::string> pieces = {"the", "Cat", "a", "I", "b", "Z", " ", " ", ". ", ",", "-", "  ",
                                           "\t", "\v", "4", "\xE4", "'", "~~~~", "\r\n", "x.", "y ", "q-", "R_ ", "s;"};
  std::mt19937 random(9);
  std::uniform_int_distribution<size_t> count(0, 120);
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  std::array<int, 2> outcomes{};
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    for (size_t n = count(random); n > 0; --n) text += pieces[pick(random)];
    const bool expected = strange.Exec(text);
    ASSERT_EQ(MayTypeStrangely(text), expected) << text;
    ++outcomes[expected];
  }
  EXPECT_GT(outcomes[0], 2000);  // both kinds of text are tried often
  EXPECT_GT(outcomes[1], 2000) << outcomes[0];
}

// The two linking-image rows share one prefilter scan, which may end at the first place both
// could match: each must still be rated in its turn, once per match, in either case, and
// the invisible-ink row likewise; a text without them rates nothing.
TEST(HtmlText, LinkingImageAndInvisibleInkRowsRateInAnyCase) {
  const std::string external = "Message has linking image loaded from external source";
  const std::string internal = "Message has linking image loaded from internal source";
  const std::string ink = R"(Message uses "invisible ink" to confuse filters)";
  struct Row {
    std::string body;
    StringList indicators;
    double index;
  };
  const std::vector<Row> rows = {
      {R"(<a href="http://x.example/"><img src="http://y.example/i.gif"></a>)", {external}, 2.25},
      {R"(<A HREF="http://x.example/"><IMG SRC="ftp://y.example/i.gif"></A> <a href="https://z.example/"><iMg src="http://y.example/j"></a>)",
       {external}, 3.0},
      {R"(<a href="http://x.example/"><Img src="cls:7/pic"></a>)", {internal}, 0.5},
      {R"(<a href="http://x.example/">< img src="http://y.example/i.gif"></a>)", {}, 0},
      {R"(<a href="http://x.example/">no picture</a>)", {}, 0},
      {"< / font size=2 COLOR=\"White\">hidden</font>", {ink}, 0.375},
      {"<FONT color=#ffffff>a</FONT><Font color = white >b</Font>", {ink}, 0.425},
      {"<fon t color=white>", {}, 0},
  };
  for (const Row& row : rows) {
    TSpamFilter filter;
    filter.RawBody = row.body;
    filter.ExtractedBody = row.body;
    PatternSteps re(filter);
    AnalyzeHTML(filter, re);
    EXPECT_EQ(filter.Indicators, row.indicators) << row.body;
    EXPECT_NEAR(filter.SpamIndex, row.index, 1e-9) << row.body;
  }
}

TEST(HtmlText, WrittenOutRowsAgreeWithTheirExpressions) {
  PatternModifiers modifiers;  // as AnalyzeHTML searches them
  modifiers.i = true;
  modifiers.s = true;
  modifiers.g = true;
  // Escapes in both cases and broken ones, line breaks in every pairing, the quote marks,
  // and letters above 127 whose folding must not make them hex digits.
  const std::string alphabet = "==0aAdD39 2\r\n\r\n>|:#x\xE1\xC1";
  std::mt19937 random(3);
  size_t rows = 0;
  for (const WrittenOutRow& row : QuotedPrintableRows()) {
    if (row.matchAt == nullptr) continue;
    ++rows;
    Pattern re(row.pattern, modifiers);
    for (int i = 0; i < 20000; ++i) {
      const std::string text = RandomText(random, alphabet, 24);
      const std::string expected = re.Replace(text, row.replacement);
      std::string written = text;
      ReplaceWrittenOut(written, row.starts, row.matchAt, row.replacement);
      ASSERT_EQ(written, expected) << row.pattern << " on " << text;
      written = text;
      ReplaceWrittenOutInPlace(written, row.starts, row.matchAt, row.replacement);
      ASSERT_EQ(written, expected) << row.pattern << " in place on " << text;
    }
  }
  EXPECT_GE(rows, 8u);
}

// Entities are words of several bytes, so texts are drawn from pieces: whole and cut
// entities in both cases, numeric ones with and without x's and hex digits, the no-break
// space between tags, and a 1252 letter whose folding must not make it a Latin one.
TEST(HtmlText, EntityRowsAgreeWithTheirExpressions) {
  PatternModifiers modifiers;  // as AnalyzeHTML searches them
  modifiers.i = true;
  modifiers.s = true;
  modifiers.g = true;
  const std::vector<std::string> pieces = {"&nbsp;", "&NbSP;", "&nbsp", "&nbs;", "&", "&#", "#", "x", "X", "aF",
                                           "g", "9", ";", ">", "<", "\xA0", "\xE1", " ", "&amp;", "&#x2F;"};
  std::mt19937 random(11);
  std::uniform_int_distribution<size_t> count(0, 12);
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  for (const WrittenOutRow& row : EntityRows()) {
    Pattern re(row.pattern, modifiers);
    for (int i = 0; i < 20000; ++i) {
      std::string text;
      for (size_t n = count(random); n > 0; --n) text += pieces[pick(random)];
      const std::string expected = re.Replace(text, row.replacement);
      std::string written = text;
      ReplaceWrittenOutInPlace(written, row.starts, row.matchAt, row.replacement);
      ASSERT_EQ(written, expected) << row.pattern << " on " << text;
    }
  }
}

// Texts of blocks whole, cut and spread over lone and paired line breaks in either case:
// wherever the uuencoded-block row matches, the quick test must let the text through, and it
// must turn away texts the row does not match as well.
TEST(HtmlText, UuencodedBlockTestLetsThroughEveryMatch) {
  PatternModifiers modifiers;  // as AnalyzeHTML searches it
  modifiers.i = true;
  modifiers.s = true;
  Pattern block(R"re([\r\n]begin [0-9]* [a-z0-9\.\-\_][\r\n]+.+[\r\n]end[\r\n])re", modifiers);
  const std::vector<std::string> pieces = {"\r", "\n", "\r\n", "begin ", "BeGiN ", "begin", "644 ", " ", "f", "M86)C",
                                           "end", "END", "\xE9", "x", "\nbegin 644 f\r\n", "\rBEGIN  9\n", "\nend\r"};
  std::mt19937 random(13);
  std::uniform_int_distribution<size_t> count(0, 16);
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  std::array<int, 3> outcomes{};  // turned away, let through without a match, with one
  for (int i = 0; i < 30000; ++i) {
    std::string text;
    for (size_t n = count(random); n > 0; --n) text += pieces[pick(random)];
    const bool matches = block.Exec(text);
    const bool mayHold = MayHoldUuencodedBlock(text);
    ASSERT_TRUE(mayHold || !matches) << text;
    ++outcomes[mayHold + matches];
  }
  EXPECT_GT(outcomes[0], 1000);
  EXPECT_GT(outcomes[2], 100) << outcomes[1];
}

// The tag rows as RemoveHTML runs them, once with the byte scans where they stand in for the
// expressions and once with the pattern engine only; text and XML finding must agree.
struct TagRowsResult {
  std::string text;
  bool xml = false;
  bool operator==(const TagRowsResult&) const = default;
};
TagRowsResult RemoveTagRowsBy(std::string text, TagRowPath path) {
  TSpamFilter filter;
  PatternModifiers modifiers;  // as RemoveHTML searches them
  modifiers.i = true;
  modifiers.s = true;
  modifiers.g = false;
  PatternSteps re(filter, modifiers);
  const bool xml = RemoveTagRows(re, text, path);
  return {std::move(text), xml};
}

void ExpectTagPathsAgree(const std::string& text) {
  const TagRowsResult scanned = RemoveTagRowsBy(text, TagRowPath::WrittenOutWhereExact);
  const TagRowsResult searched = RemoveTagRowsBy(text, TagRowPath::PatternEngineOnly);
  ASSERT_EQ(scanned, searched) << "on \"" << text << "\"";
}

TEST(HtmlText, TagScansAgreeWithTheirExpressions) {
  // Tags made by an earlier removal, names as prefixes of longer words, blanks and slashes
  // before a name (not the vertical tab), line ends across a tag, 1252 letters (ä, Ä, ÿ, Ÿ)
  // next to names, and a "<" without a ">" after it, where the engine searches.
  struct Row {
    std::string text;
    std::string removed;  // what both paths leave
  };
  const std::vector<Row> rows = {
      {"x<<p>b>y", "xy"},  // "<p>" goes first, then "< b>"
      {"x<b<br>r>y", "xy"},
      {"<<br>br>", "< br>"},  // the line-break row wants its name right after "<"
      {"a<Pxyz q>b", "a b"},
      {"a< / \t\r\n\f/Div class=\"a\">b", "a b"},
      {"a<\vdiv>b", "a<\vdiv>b"},
      {"a<di\r\nv>b<p\r\n>c", "a<di\r\nv>b c"},
      {"a<ab>c<a\n>d<a >e<a>f", "a<ab>c<a\n>def"},
      {"<?xml version=\"1.0\"?><!DOCTYPE x><html>t</html>", "t"},
      {"<\xE4>x<b\xE4>y<\xC4\xFF><p\x9F>", "<\xE4>x<b\xE4>y<\xC4\xFF> "},
      {"<font>a<font", "a<font"},
      {"<b>bold</b> <u x>und</u", "bold und</u"},
      {"1 < 2 <p>x<3 <b>y", "1 < 2  x<3 y"},  // "<" of running text, taken by no row whatever follows
      {"<b <i>x>y", "x>y"},                    // "<b " could be a tag: the rows in order
      {"<br<em>>", " >"},                       // the line-break row takes all up to the first ">"
      {"<di<p>v>", "<di v>"},
  };
  for (const Row& row : rows) {
    ExpectTagPathsAgree(row.text);
    EXPECT_EQ(RemoveTagRowsBy(row.text, TagRowPath::WrittenOutWhereExact).text, row.removed) << row.text;
  }

  const std::vector<std::string> pieces = {
      "<", "<", "<", ">", ">", "/", " ", "\t", "\r\n", "\n", "\v", "\f", "br", "BR", "b", "p", "P",
      "div", "Di", "h1", "H7", "!doctype", "?XML", "!xm", "a", "A ", "s", "u", "q", "i", "tr", "table",
      "font", "o:p", "x", "=\"", "\xE4", "\xC4", "\xFF", "\x9F", "\xA0"};
  std::mt19937 random(21);
  std::uniform_int_distribution<size_t> count(0, 24);
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  for (int i = 0; i < 30000; ++i) {
    std::string text;
    for (size_t n = count(random); n > 0; --n) text += pieces[pick(random)];
    if (i % 2 == 0) text += '>';  // most then take the scans
    ExpectTagPathsAgree(text);
  }
  // Tags standing apart, each "<" closed before the next: the one pass over all rows.
  const std::vector<std::string> inside = {
      " ", "/", "\t", "\r\n", "\v", "br", "B", "p", "Pre", "div", "h6", "!DOCTYPE", "?xml", "a", "u ", "s",
      "td", "font", "o:p", "x", "=\"", "\xE4", "\xFF", ">"};
  std::uniform_int_distribution<size_t> tagLength(0, 4);
  std::uniform_int_distribution<size_t> pickInside(0, inside.size() - 2);  // no ">" inside
  for (int i = 0; i < 30000; ++i) {
    std::string text;
    for (size_t n = count(random) / 3; n > 0; --n) {
      text += pick(random) % 3 == 0 ? "x>" : "y ";
      text += '<';
      for (size_t k = tagLength(random); k > 0; --k) text += inside[pickInside(random)];
      text += '>';
    }
    if (i % 3 == 0) text += "<a  ";  // an open end
    ExpectTagPathsAgree(text);
  }
  // Such tags with a "<" of running text before, between and inside them ("a < b", "<3",
  // "<<", "x<b", a name cut by the next "<"): the one pass takes those no row can take
  // whatever follows, the rows in order all others.
  const std::vector<std::string> stray = {"< ", "<3", "<<", "<-", "< b", "<b", "<d", "<br", "<p", "<h", "<!",
                                          "< /", "<\xE4", "<x", "<ab", "<di", "<ta", "<a\v"};
  std::uniform_int_distribution<size_t> pickStray(0, stray.size() - 1);
  for (int i = 0; i < 30000; ++i) {
    std::string text;
    for (size_t n = count(random) / 3; n > 0; --n) {
      text += pick(random) % 2 == 0 ? "x " : stray[pickStray(random)];
      text += '<';
      for (size_t k = tagLength(random); k > 0; --k)
        text += pick(random) % 4 == 0 ? stray[pickStray(random)] : inside[pickInside(random)];
      text += '>';
    }
    if (i % 3 == 0) text += stray[pickStray(random)];
    ExpectTagPathsAgree(text);
  }
}

// Texts the scans take (at most a short stretch after the last ">") that make the engine work
// hardest, at the largest size the scans take: the engine must not give up on any (nor warn
// of it), or the paths would part.
TEST(HtmlText, TagScansTakeNoTextTheEngineGivesUpOn) {
  const size_t size = 256 << 10;
  const auto repeated = [size](std::string_view piece) {
    std::string text;
    while (text.size() + piece.size() < size) text += piece;
    return text + ">";
  };
  const std::vector<std::string> texts = {
      "<a" + std::string(size - 3, ' ') + ">",
      "<a" + std::string(size - 4, ' ') + "x>",
      repeated("<a "),
      repeated("<a x"),
      repeated("<a   "),
      repeated("< \t\r\n/ / x"),
      repeated("<" + std::string(40, ' ') + "/"),
      "<p" + repeated("<a  "),
      repeated("<<<<br"),
      repeated("<x"),
      repeated("</ "),
      repeated("<br") + "<a" + std::string(1000, ' '),  // the longest open end the scans take
      repeated("<p>") + "<a " + std::string(600, ' ') + "<a x<a<",
  };
  for (const std::string& text : texts) {
    const uint64_t before = Pattern::LimitHitCount();
    ExpectTagPathsAgree(text);
    EXPECT_EQ(Pattern::LimitHitCount(), before) << text.substr(0, 40);
  }
}

TEST(HtmlText, BlankingAndCollapsingAgreeWithTheirExpressions) {
  PatternModifiers caseless;  // as NormalizeText searches it
  caseless.i = true;
  Pattern nonLetters("[^a-z\xE5\xE4\xF6" "A-Z\xC5\xC4\xD6" "0-9]", caseless);
  std::string everyPair;
  for (int a = 0; a < 256; ++a)
    for (int b = 0; b < 256; b += 7) everyPair += {static_cast<char>(a), static_cast<char>(b), static_cast<char>(b)};
  EXPECT_EQ(BlankNonLettersAndCollapse(everyPair), CollapseRepeatedNonWord(nonLetters.Replace(everyPair, " ")));
  // Runs of letters above 127 in both cases (ä Ä), blanks made from different bytes, word bytes.
  const std::string alphabet = "aZ9_ \t.\xE4\xC4\xE4\xD6\xF6\xE5\xFF\x9F\x8A\x9A";
  std::mt19937 random(31);
  for (int i = 0; i < 30000; ++i) {
    const std::string text = RandomText(random, alphabet, 20);
    const std::string kept = CollapseRepeatedNonWord(nonLetters.Replace(text, " "));
    ASSERT_EQ(BlankNonLettersAndCollapse(text), kept) << text;
    // Leaving out the leading blank leaves out the repeats it collapsed, and nothing else.
    ASSERT_EQ(BlankNonLettersAndCollapse(text, LeadingBlank::Dropped), kept.starts_with(' ') ? kept.substr(1) : kept)
        << text;
  }
}

// The flattening skips rows that cannot change its result; text, index and every recorded
// change of it must be what all the rows in order give.
TEST(HtmlText, NormalizeTextAgreesWithItsRowsInOrder) {
  const std::vector<std::string> pieces = {
      "a", "Bb", "it", "'s ", "n't ", "'", "s", "S", "n", "N", "t", "T", "'S.", "N'T\r", " ", "\r\n", "\n", "\r", "\t", ".", "..", "!", "?", ",", "-",
      "*", ">", "|", ":", "_", "1", "http://", "www.", "x.y/z", "\xE4", "\xC4", "\xF6", "\xFF", "\x92", "\xA0",
      "> >", "\x01", std::string(1, '\0')};
  std::mt19937 random(41);
  std::uniform_int_distribution<size_t> count(0, 30);
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  const auto changes = [](const TSpamFilter& filter) {
    std::string list;
    for (const IndexChange& change : filter.IndexChanges) {
      char amounts[64];
      std::snprintf(amounts, sizeof amounts, "%.17g %.17g", change.amount, change.total);
      list += change.step + "|" + change.name + "|" + amounts + "\n";
    }
    return list;
  };
  for (int i = 0; i < 30000; ++i) {
    std::string text;
    for (size_t n = count(random); n > 0; --n) text += pieces[pick(random)];
    for (const bool score : {false, true}) {
      TSpamFilter fast;
      TSpamFilter rows;
      fast.RecordIndexChanges = rows.RecordIndexChanges = true;
      ASSERT_EQ(NormalizeText(fast, text, score, false), NormalizeTextByRows(rows, text, score)) << text;
      ASSERT_EQ(fast.SpamIndex, rows.SpamIndex) << text;
      ASSERT_EQ(changes(fast), changes(rows)) << text;
    }
  }
}

// Side by side escape rows go in one scan; it must give what their expressions give in order.
TEST(HtmlText, EscapeRowsInOneScanAgreeWithTheirExpressionsInOrder) {
  PatternModifiers modifiers;  // as AnalyzeHTML searches them
  modifiers.i = true;
  modifiers.s = true;
  modifiers.g = true;
  const std::span<const WrittenOutRow> rows = QuotedPrintableRows();
  // "=3D" makes a "=" the "=20" row before it never sees; broken and doubled escapes.
  const std::string alphabet = "===0aAdD3920 \r\nx\xE1";
  std::mt19937 random(61);
  size_t groups = 0;
  for (size_t i = 0; i < rows.size();) {
    size_t end = i;
    while (end < rows.size() && IsEscapeRow(rows[end])) ++end;
    if (end - i < 2) {
      i = std::max(end, i + 1);
      continue;
    }
    ++groups;
    const std::span<const WrittenOutRow> group = rows.subspan(i, end - i);
    for (int k = 0; k < 20000; ++k) {
      const std::string text = RandomText(random, alphabet, 24);
      std::string expected = text;
      for (const WrittenOutRow& row : group) expected = Pattern(row.pattern, modifiers).Replace(expected, row.replacement);
      std::string scanned = text;
      ReplaceEscapesInPlace(scanned, group);
      ASSERT_EQ(scanned, expected) << text;
    }
    i = end;
  }
  EXPECT_EQ(groups, 2u);  // "=0A" "=0D" "=09", and "=20" "=3D"
  std::string text = "=3D20=3D3D=0=0A9";
  ReplaceEscapesInPlace(text, rows.subspan(6, 2));
  EXPECT_EQ(text, "=20=3D=0=0A9");
}

// Side by side line-break rows go in one scan, run by run of their bytes; it must give what
// their expressions give in order, on short texts of nothing but those bytes and a letter,
// and on long ones where the line breaks stand far apart (the scan passes blocks of bytes).
TEST(HtmlText, LineBreakRowsInOneScanAgreeWithTheirExpressionsInOrder) {
  PatternModifiers modifiers;  // as AnalyzeHTML searches them
  modifiers.i = true;
  modifiers.s = true;
  modifiers.g = true;
  const std::span<const WrittenOutRow> rows = QuotedPrintableRows();
  size_t first = 0;
  while (first < rows.size() && !IsLineBreakRow(rows[first])) ++first;
  size_t end = first;
  while (end < rows.size() && IsLineBreakRow(rows[end])) ++end;
  ASSERT_EQ(end - first, 3u);  // soft breaks, quote marks, CR LF pairs
  const std::span<const WrittenOutRow> group = rows.subspan(first, end - first);
  const auto byExpressions = [&](std::string text) {
    for (const WrittenOutRow& row : group) text = Pattern(row.pattern, modifiers).Replace(text, row.replacement);
    return text;
  };
  const auto scanned = [&](std::string text) {
    ReplaceLineBreakRowsInPlace(text, group);
    return text;
  };
  ExpectAgreementOnRandomTexts({{"==\r\n\r\n>|:# x", 24, 30000},
                                {std::string("=\r\n> x\xE1\0", 8), 12, 20000},
                                {"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx  =\r\n>", 400, 3000}},
                               29, scanned, byExpressions);
  // A soft break takes its line break along, so the quote after it stays; a lone CR quotes
  // as a line break does, with the blank after its mark; a soft break of LF CR.
  std::string text = "a=\r\n> b\r\n\r\n\n\rc\r# d= \r\n=\n\r";
  ReplaceLineBreakRowsInPlace(text, group);
  EXPECT_EQ(text, byExpressions("a=\r\n> b\r\n\r\n\n\rc\r# d= \r\n=\n\r"));
  EXPECT_EQ(text, "a> b cd=  ");
}

TEST(HtmlText, ApostropheRemovalAgreesWithItsExpression) {
  PatternModifiers modifiers;  // as RemoveHTML searches it
  modifiers.i = true;
  modifiers.g = false;
  Pattern re(R"re((I|we|you|they|don|can|there)')re", modifiers);
  // The words' letters in both cases, 1252 look-alikes (ý, Ý), apostrophes in a row.
  const std::string alphabet = "''''IiwWeEyYoOuUtThHrRdDnNcCaA x\xFD\xDD";
  std::mt19937 random(7);
  for (int i = 0; i < 50000; ++i) {
    const std::string text = RandomText(random, alphabet, 20);
    std::string written = text;
    RemoveApostrophesAfterWords(written);
    ASSERT_EQ(written, re.Replace(text, "$1")) << text;
  }
}

TEST(HtmlText, RepeatedPunctuationRemovalAgreesWithItsExpression) {
  PatternModifiers caseless;  // as NormalizeText searches it
  caseless.i = true;
  Pattern re(R"re(([\!\?\.\,\-\*])\1+)re", caseless);
  const auto removed = [](std::string text) {
    const size_t matches = RemoveRepeatedPunctuation(text);
    return std::pair(matches, text);
  };
  const auto byExpression = [&](const std::string& text) {
    size_t matches = 0;
    for (bool found = re.Exec(text); found; found = re.ExecNext()) ++matches;
    return std::pair(matches, re.Replace(text, ""));
  };
  // Then long stretches without a mark, and NULs, where the search for the next mark stops too.
  ExpectAgreementOnRandomTexts({{"!!??..,,--**a ;", 20, 50000},
                                {std::string("abcdefghijklmnopqrstuvwxyz 0123456789 ..!!\0\0", 44), 300, 5000}},
                               11, removed, byExpression);
}

// The marks between letters as the expression takes them, repeated until nothing changes, on
// chains of marks and letters, NULs and long stretches without a mark.
TEST(HtmlText, MarksBetweenLettersRemovalAgreesWithItsExpressionRepeated) {
  PatternModifiers caseless;  // as NormalizeText searches it
  caseless.i = true;
  caseless.g = false;
  Pattern mark(R"re(([a-z0-9])[\!\?\.\,\-\*]([a-z0-9]))re", caseless);
  const auto byExpression = [&](std::string text) {
    for (std::string next = mark.Replace(text, "$1$2"); next != text; next = mark.Replace(text, "$1$2")) text = next;
    return text;
  };
  ExpectAgreementOnRandomTexts({{std::string("a1Z.!?,-* \0\xE4", 12), 24, 30000},
                                {std::string("abcdefghijklmnopqrstuvwxyz 0123456789 .-\0", 41), 300, 3000}},
                               17, [](const std::string& text) { return RemoveMarksBetweenLetters(text); },
                               byExpression);
}

// The scans read their classes from the engine; a class read wrongly would change every scan.
TEST(HtmlText, ByteClassesAreTheEnginesOwn) {
  struct Row {
    std::string expression;
    size_t times;
    std::string members;  // every byte of the class, in byte order
  };
  const std::vector<Row> rows = {
      {R"re([\r\n])re", 1, "\n\r"},
      {R"re([-_\.\,\:\;\'\~\s])re", 1, "\t\n\f\r ',-.:;_~"},  // no vertical tab
      {R"re([a-c])re", 1, "ABCabc"},                             // caseless, ASCII only
      {R"re([\xE4])re", 1, "\xC4\xE4"},                          // 1252 folding: ä and Ä
      {R"re([a-c\=]{15})re", 15, "=ABCabc"},
      {R"re([a-c]{2,3})re", 5, ""},  // five bytes of the class are more than one match
      {R"re([a-c]{2})re", 1, ""},    // one byte is too few
      {R"re(a|b)re", 1, "ABab"},     // no class: asked byte by byte
  };
  for (const Row& row : rows) {
    const ByteClass bytes = ByteClassOf(row.expression, row.times);
    std::string members;
    for (size_t c = 0; c < bytes.size(); ++c)
      if (bytes[c]) members += static_cast<char>(c);
    EXPECT_EQ(members, row.members) << row.expression;
  }
}

// ScanScripts leaves a text alone where MayHoldScript says no: the engine must find nothing
// there, and give up on nothing, also in the largest texts the scans take.
TEST(HtmlText, ScriptOpeningScanAgreesWithItsExpressions) {
  PatternModifiers modifiers;  // as ScanScripts searches them
  modifiers.i = true;
  modifiers.g = false;
  std::vector<Pattern> rows;
  rows.emplace_back(R"re(<\ *script[^>]*jscript.encode[^>]*>(.*)<[^\/]*/script[^>]*>)re", modifiers);
  rows.emplace_back(R"re(<\ *script[^>]*>(.*)<[^\/]*/script[^>]*>)re", modifiers);
  const std::vector<std::string> pieces = {"<", "<", " ", "  ", "\t", "/", ">", "script", "SCRIPT", "scrip", "Scr",
                                           "ipt", "jscript.encode", "</script>", "x", "\xE4", "<\n"};
  std::mt19937 random(51);
  std::uniform_int_distribution<size_t> count(0, 16);
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  size_t absent = 0;
  for (int i = 0; i < 30000; ++i) {
    std::string text;
    for (size_t n = count(random); n > 0; --n) text += pieces[pick(random)];
    if (MayHoldScript(text)) continue;
    ++absent;
    for (Pattern& row : rows) ASSERT_FALSE(row.Exec(text) || row.LimitHit()) << row.Expression() << " on " << text;
  }
  EXPECT_GT(absent, 10000u);
  const size_t size = 256 << 10;
  for (const std::string& text : {"<" + std::string(size, ' ') + "scrip>", std::string(size, '<') + ">",
                                  [size] { std::string t; while (t.size() < size) t += "< scrip<\tscript>"; return t; }()}) {
    ASSERT_FALSE(MayHoldScript(text));
    for (Pattern& row : rows) EXPECT_FALSE(row.Exec(text) || row.LimitHit()) << row.Expression();
  }
}

// AnalyzeHTML seeks a block opening with a name only where MayHoldTagNamed finds the name:
// elsewhere the engine must find nothing and give up on nothing, also in the largest texts.
TEST(HtmlText, NamedBlockScanAgreesWithItsExpressions) {
  PatternModifiers modifiers;  // as AnalyzeHTML searches them
  modifiers.i = true;
  modifiers.s = true;
  modifiers.g = false;
  const std::vector<std::pair<std::string, std::string>> blocks = {
      {R"re(<[\s\/]*\s*(STYLE)\s*.*>.*<[\s\/]*\s*(STYLE)(\s*.*>|>))re", "STYLE"},
      {R"re(<[\s\/]*\s*(SCRIPT)\s*.*>.*<[\s\/]*\s*(SCRIPT)(\s*.*>|>))re", "SCRIPT"},
      {R"re(<[\s\/]*\s*(TITLE)\s*.*>.*<[\s\/]*\s*(TITLE)(\s*.*>|>))re", "TITLE"},
  };
  const std::vector<std::string> pieces = {"<", "<", " ", "/", "\t", "\r\n", "\v", ">", "style", "STYLE", "styl",
                                           "script", "Scrip", "title", "TITL", "</", "x", "\xE4"};
  std::mt19937 random(71);
  std::uniform_int_distribution<size_t> count(0, 16);
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  for (const auto& [expression, name] : blocks) {
    Pattern block(expression, modifiers);
    size_t absent = 0;
    for (int i = 0; i < 20000; ++i) {
      std::string text;
      for (size_t n = count(random); n > 0; --n) text += pieces[pick(random)];
      if (MayHoldTagNamed(text, name)) continue;
      ++absent;
      ASSERT_FALSE(block.Exec(text) || block.LimitHit()) << expression << " on " << text;
    }
    EXPECT_GT(absent, 5000u) << name;
    const size_t size = 256 << 10;
    for (const std::string& text : {"<" + std::string(size, ' ') + "styl>", std::string(size, '<') + ">",
                                    [size] { std::string t; while (t.size() < size) t += "< / \t/ x><"; return t; }()}) {
      ASSERT_FALSE(MayHoldTagNamed(text, name));
      EXPECT_FALSE(block.Exec(text) || block.LimitHit()) << name;
    }
  }
}

TEST(HtmlText, ScanScriptsRatesEncryptedScripts) {
  TSpamFilter filter;
  filter.RawBody = "a<script language=\"JScript.Encode\">#@~^x</script>b<script>c</script>d";
  ScanScripts(filter);
  EXPECT_EQ(filter.RawBody, "abd");
  EXPECT_EQ(filter.Indicators,
            (StringList{"Message includes an embedded encrypted script", "Message includes an embedded script"}));
  EXPECT_NEAR(filter.SpamIndex, 1.5 + 0.375, 1e-9);
}

TEST(HtmlText, AnalyzeHtmlUndoesQuotedPrintableAndEntities) {
  struct Row {
    std::string raw;
    std::string body;
  };
  const std::vector<Row> rows = {
      {"a=3Db=20c=\r\nd", "a=b cd"},
      {"x&nbsp;y&amp;z&#233;", "x y?z?"},
      {"<b>\xA0</b>", "<b></b>"},
      {"one\r\n> quoted\r\ntwo", "one\rquoted two"},  // the CR before the quote mark stays
  };
  for (const Row& row : rows) {
    TSpamFilter filter;
    filter.RawBody = row.raw;
    PatternSteps re(filter);
    AnalyzeHTML(filter, re);
    EXPECT_EQ(filter.BodyText, row.body) << row.raw;
  }
}

}  // namespace
}  // namespace korvant
