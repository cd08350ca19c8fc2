// The word and HTML readers the tokenizer runs over every body: ASCII words skip the
// copy when they hold no capital, and visible text is copied in runs, so these tables
// pin the edges of both (capitals, length limits, runs that mix ASCII with other bytes,
// references and markup next to text).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

#include "learn/html_reader.h"
#include "learn/unicode_words.h"

namespace korvant {
namespace {

std::vector<std::string> Words(std::string_view text, const WordLimits& limits = {}) {
  std::vector<std::string> words;
  ForEachWord(text, limits, [&](std::string_view word) {
    words.emplace_back(word);
    return true;
  });
  return words;
}

TEST(UnicodeWords, AsciiAndOtherRunsGiveTheFoldedWords) {
  const std::string thirty(30, 'A');
  struct Case {
    std::string text;
    std::vector<std::string> words;
  } cases[] = {
      {"FREE Free free fReE", {"free", "free", "free", "free"}},
      {"ab ABC a1 x9Y", {"abc", "x9y"}},
      {"Win 1000 $$$ dollars!", {"win", "1000", "dollars"}},
      {"e-mail re:RE: don't", {"mail", "don"}},
      {thirty + " " + std::string(30, 'q'), {std::string(30, 'a'), std::string(30, 'q')}},
      {thirty + "B", {"long:aaaaaaaa"}},
      {std::string(40, 'c'), {"long:cccccccc"}},
      {"Abcdefghijklmnopqrstuvwxyz0123456789", {"long:abcdefgh"}},
      {"Gr\xC3\xB6\xC3\x9F" "e GROSS", {"gr\xC3\xB6sse", "gross"}},
      {"FREE\xC3\xA9 caf\xC3\xA9", {"free\xC3\xA9", "caf\xC3\xA9"}},
      {"\xEF\xBC\xA6\xEF\xBC\xB2\xEF\xBC\xA5\xEF\xBC\xA5", {"free"}},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x9C\xAC\xE8\xAA\x9E"}},
      {"", {}},
      {"  ...  ", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Words(c.text), c.words) << c.text;

  WordLimits shortWords;
  shortWords.minLength = 1;
  shortWords.maxLength = 4;
  shortWords.longPrefix = 2;
  EXPECT_EQ(Words("A bc DEFG hIjKl", shortWords), (std::vector<std::string>{"a", "bc", "defg", "long:hi"}));
}

TEST(UnicodeWords, StopsAtTheFirstFalse) {
  std::vector<std::string> seen;
  ForEachWord("one TWO three four", WordLimits{}, [&](std::string_view word) {
    seen.emplace_back(word);
    return seen.size() < 2;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));
}

// A std::string's words are read up to the NUL after its last byte, a view's up to its
// size: both must give the same words, NUL bytes inside the text and runs at either end
// included. The view here is followed by word bytes that must not be read.
TEST(UnicodeWords, TextEndingInItsNulReadsAsABoundedView) {
  std::mt19937 random(11);
  const std::array<std::string_view, 12> pieces = {
      "a", "Bc", "free", "MONEY", std::string_view("\0", 1), " ", ".,", "\xC3\xA9", "\xE6\x97\xA5", "\xFF", "12345",
      "Abcdefghijklmnopqrstuvwxyz0123456789"};
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    for (int n = static_cast<int>(random() % 12); n > 0; --n) text.append(pieces[random() % pieces.size()]);
    const std::string withMore = text + "tail";
    const std::string_view bounded = std::string_view(withMore).substr(0, text.size());
    std::vector<std::string> fromString;
    ForEachWord(text, WordLimits{}, [&](std::string_view word) {
      fromString.emplace_back(word);
      return true;
    });
    EXPECT_EQ(fromString, Words(bounded)) << testing::PrintToString(text);
  }
}

// Runs whose only characters beyond ASCII are no-break spaces, curly quotes, dashes or
// bullets skip ICU; whatever the run, its words must be those ICU gives for it (the folding
// and normalising reading), and a false from the caller must stop them at once.
TEST(UnicodeWords, RunsBetweenPlainSeparatorsReadAsIcuReadsThem) {
  const auto icuWords = [](std::string_view text, const WordLimits& limits) {
    std::vector<std::string> words;
    words_detail::UnicodeRunWords(text, limits, [&](std::string_view word) {
      words.emplace_back(word);
      return true;
    });
    return words;
  };
  std::mt19937 random(5);
  const std::array<std::string_view, 20> pieces = {
      "a", "Bc", "free", "MONEY", "x9", "2026", "Abcdefghijklmnopqrstuvwxyz0123456789", " ", ".",
      "\xC2\xA0", "\xC2\x95", "\xE2\x80\x93", "\xE2\x80\x94", "\xE2\x80\x99", "\xE2\x80\x9C", "\xE2\x80\x9D",
      "\xE2\x80\xA2", "\xC3\xA9",  "\xE6\x97\xA5", "\xC2\xAD"};
  WordLimits tight;
  tight.minLength = 1;
  tight.maxLength = 4;
  tight.longPrefix = 2;
  WordLimits wide;
  wide.minLength = 5;
  wide.maxLength = 10;
  wide.longPrefix = 10;
  for (const WordLimits& limits : {WordLimits{}, tight, wide}) {
    for (int round = 0; round < 3000; ++round) {
      std::string text;
      // Mostly letters and the separators: the runs the fast reading takes.
      const size_t choices = round % 4 == 0 ? pieces.size() : pieces.size() - 3;
      for (int n = static_cast<int>(random() % 10); n > 0; --n) text.append(pieces[random() % choices]);
      EXPECT_EQ(Words(text, limits), icuWords(text, limits)) << testing::PrintToString(text);
    }
  }

  std::vector<std::string> seen;
  ForEachWord(std::string_view("one\xC2\xA0TWO\xE2\x80\x99three four"), WordLimits{}, [&](std::string_view word) {
    seen.emplace_back(word);
    return seen.size() < 2;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));
}

TEST(HtmlReader, VisibleTextKeepsTextBetweenMarkupAndReferences) {
  struct Case {
    const char* html;
    const char* text;
  } cases[] = {
      {"plain text", "plain text"},
      {"a&amp;b", "a&b"},
      {"x &unknown; y &", "x &unknown; y &"},
      {"t&#65;&#x42;&#X63;end", "tABcend"},
      {"fr<b>e</b>e", "free"},
      {"p1<p>p2</P>p3", "p1 p2 p3"},
      {"a < b <", "a < b <"},
      {"<style>x{}</style>vis", " vis"},
      {"<!-- hidden -->shown<!-- open", "shown"},
      {"a<br>b&lt;c<", "a b<c<"},
      {"&&amp;&", "&&&"},
  };
  for (const Case& c : cases) EXPECT_EQ(HtmlVisibleText(c.html), c.text) << c.html;

  std::vector<std::string> tags;
  HtmlVisibleText("<P><b>x</b><IMG src=y></p>", [&](std::string_view tag) { tags.emplace_back(tag); });
  EXPECT_EQ(tags, (std::vector<std::string>{"p", "b", "img"}));
}

// The reader as it was written first, one byte at a time: the one in use finds the next
// markup and reference by searching ahead and must give the same text and tags.
struct PlainHtmlReading {
  std::string text;
  std::vector<std::string> tags;
};

PlainHtmlReading ReadHtmlPlainly(std::string_view html) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  const auto letterOrDigit = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  const std::array<std::string_view, 17> inlineElements = {"a",    "abbr", "b",     "big", "em",  "font",
                                                           "i",    "s",    "small", "span", "strike", "strong",
                                                           "sub",  "sup",  "tt",    "u",    "wbr"};
  PlainHtmlReading out;
  std::string name;
  size_t i = 0;
  while (i < html.size()) {
    const char c = html[i];
    if (c == '&') {
      // References have their own table above; here one is read alone to the same effect.
      const size_t semicolon = html.substr(0, i + 13).find(';', i + 1);
      const std::string piece(html.substr(i, semicolon == std::string_view::npos ? 1 : semicolon - i + 1));
      const bool plainName = semicolon != std::string_view::npos &&
                             std::all_of(piece.begin() + 1, piece.end() - 1,
                                         [&](char n) { return n == '#' || letterOrDigit(n); });
      const std::string resolved = plainName ? HtmlVisibleText(piece) : piece;
      if (semicolon != std::string_view::npos && resolved != piece) {
        out.text += resolved;
        i = semicolon + 1;
      } else {
        out.text += c;
        ++i;
      }
      continue;
    }
    if (c != '<') {
      out.text += c;
      ++i;
      continue;
    }
    if (html.substr(i, 4) == "<!--") {
      const size_t end = html.find("-->", i + 4);
      i = end == std::string_view::npos ? html.size() : end + 3;
      continue;
    }
    size_t at = i + 1;
    const bool closing = at < html.size() && html[at] == '/';
    if (closing) ++at;
    name.clear();
    while (at < html.size() && letterOrDigit(html[at]) && name.size() < 16) name += lower(html[at++]);
    if (name.empty() && !closing && (at >= html.size() || (html[at] != '!' && html[at] != '?'))) {
      out.text += c;
      ++i;
      continue;
    }
    const size_t end = html.find('>', at);
    i = end == std::string_view::npos ? html.size() : end + 1;
    if (!closing && !name.empty()) out.tags.push_back(name);
    if (!closing && (name == "style" || name == "script")) {
      size_t skip = html.size();
      for (size_t close = html.find("</", i); close != std::string_view::npos; close = html.find("</", close + 2)) {
        std::string candidate(html.substr(close + 2, name.size()));
        std::transform(candidate.begin(), candidate.end(), candidate.begin(), lower);
        if (candidate == name) {
          const size_t gt = html.find('>', close);
          skip = gt == std::string_view::npos ? html.size() : gt + 1;
          break;
        }
      }
      i = skip;
    }
    if (std::find(inlineElements.begin(), inlineElements.end(), name) == inlineElements.end()) out.text += ' ';
  }
  return out;
}

TEST(HtmlReader, SearchingAheadReadsAsByteByByte) {
  const std::vector<std::string> pieces = {
      "<", ">", "</", "<!--", "-->", "&", ";", "&amp;", "&#65;", "&#x4g;", "&lt;", "&&", "&thetasym;", "&nbsp",
      "<b>", "</B>", "<P>", "<style>", "</STYLE>", "<script type=x>", "</script", "<!doctype html>", "<?xml?>",
      "<img src=x>", "<ABCDEFGHIJKLMNOPQRSTUV>", "<a1>", "< ", "<br/>", "<span>", "<strong>", "<wbr>", "a", "b",
      "text ", "word", "\xc3\xa9t\xc3\xa9", "\xe6\x97\xa5", " ", "\r\n", "x<y", "1&2"};
  std::mt19937 random(5);
  for (int i = 0; i < 20000; ++i) {
    std::string html;
    for (size_t n = random() % 30; n > 0; --n) html += pieces[random() % pieces.size()];
    std::vector<std::string> tags;
    const std::string text = HtmlVisibleText(html, [&](std::string_view tag) { tags.emplace_back(tag); });
    const PlainHtmlReading plain = ReadHtmlPlainly(html);
    ASSERT_EQ(text, plain.text) << html;
    ASSERT_EQ(tags, plain.tags) << html;
  }
}

}  // namespace
}  // namespace korvant
