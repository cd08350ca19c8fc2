// The word and HTML readers the tokenizer runs over every body: ASCII words skip the
// copy when they hold no capital, and visible text is copied in runs, so these tables
// pin the edges of both (capitals, length limits, runs that mix ASCII with other bytes,
// references and markup next to text).
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace korvant
