// The row shape shared by the pattern rule families (subject, body, ...).
//
// A family is one constexpr table whose order is the order of evaluation. Each row names
// the stage of its family it belongs to; the family's check runs the rows of one stage at a
// time, with its computed steps in between. Rows are plain data so that the tables need
// nothing but this header, and a lint test can compile every pattern.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace korvant {

// The filter text a pattern is matched against. A rule that looks for characters which the
// clean-up removes reads the text as it was before they went.
enum class RuleText : uint8_t {
  Subject,
  Body,
  BodyInBlanks,  // the body with one blank added before and after it
  RawBody,
  SubjectUncleaned,    // the subject before its unrecognized characters went ("{", "_")
  BodyUnflattened,     // the body before it was flattened to words (punctuation kept)
  RawBodyUnflattened,  // the raw body before it was flattened to words (markup kept)
  ExtractedBody,       // the text parts as extracted: links, "$" and markup kept
};

// When a row's exception pattern matches its text, the row's increment is skipped.
struct RuleException {
  std::string_view pattern;
  RuleText text = RuleText::Body;
};

// Where a search may begin, for an expression PCRE2 would otherwise try at every byte: an
// attempt at a byte with none of the literals (ASCII, caseless) starting within its reach
// after it fails within a few steps, neither matching nor running into a limit. So the search
// begins at the earliest such byte, and a text without any of the literals has no match; its
// matches, their positions and its limits are those of the search from the text's start.
struct SearchStart {
  struct Literal {
    std::string_view text;
    size_t reach = 0;  // bytes an attempt may start before it
    // When set, an occurrence counts only where this begins within the `reach` bytes before it.
    std::string_view after = {};
  };
  std::array<Literal, 8> literals{};
  // The expression opens with "\W*": an attempt may also begin anywhere in the run of non-word
  // bytes before such a byte.
  bool overNonWord = false;

  constexpr bool Any() const { return !literals[0].text.empty(); }
};

enum class IndicatorMode : uint8_t {
  AtMatch,      // MatchRule adds the indicator as soon as the pattern matches
  WhenApplied,  // the pattern is a bare test; the indicator comes with the increment
};

template <typename Stage>
struct RuleRow {
  Stage stage;
  std::string_view indicator;  // empty: a test without indicator
  std::string_view pattern;
  double repeatWeight = 0;  // MatchRule's weight for a second match
  double increment = 0;     // negative values go through DecreaseIndex
  // 0: the row stands alone. Neighbouring rows with the same non-zero id form a chain in
  // which the first row that matches takes effect and ends the chain.
  int chain = 0;
  RuleText text = RuleText::Body;
  std::array<RuleException, 2> exceptions{};
  IndicatorMode indicatorMode = IndicatorMode::AtMatch;
  // Names a row without indicator in the record of index changes.
  std::string_view name = {};
  // Only the few rows that need one point at a search start, which keeps every row small.
  const SearchStart* start = nullptr;
  // What the Hyperscan prefilter is given instead of `pattern`, for a row whose own shape
  // Hyperscan scans slowly: an expression matching at least every text `pattern` matches
  // (caseless), so the prefilter still never rules out a match; PCRE2 judges `pattern` alone.
  std::string_view prefilterForm = {};
  // False for a row PCRE2 searches more cheaply than Hyperscan rules it out: the prefilter is
  // given no expression for it (an empty one), so it is a candidate for every text.
  bool prefiltered = true;

  constexpr std::string_view PrefilteredPattern() const {
    if (!prefiltered) return {};
    return prefilterForm.empty() ? pattern : prefilterForm;
  }

  constexpr RuleRow Repeat(double weight) const {
    RuleRow row = *this;
    row.repeatWeight = weight;
    return row;
  }
  constexpr RuleRow InChain(int id) const {
    RuleRow row = *this;
    row.chain = id;
    return row;
  }
  constexpr RuleRow On(RuleText target) const {
    RuleRow row = *this;
    row.text = target;
    return row;
  }
  constexpr RuleRow Except(std::string_view exceptionPattern, RuleText target) const {
    RuleRow row = *this;
    (row.exceptions[0].pattern.empty() ? row.exceptions[0] : row.exceptions[1]) = {exceptionPattern, target};
    return row;
  }
  constexpr RuleRow Named(std::string_view ruleName) const {
    RuleRow row = *this;
    row.name = ruleName;
    return row;
  }
  constexpr RuleRow StartsNear(const SearchStart& searchStart) const {
    RuleRow row = *this;
    row.start = &searchStart;
    return row;
  }
  constexpr RuleRow PrefilteredAs(std::string_view form) const {
    RuleRow row = *this;
    row.prefilterForm = form;
    return row;
  }
  constexpr RuleRow NotPrefiltered() const {
    RuleRow row = *this;
    row.prefiltered = false;
    return row;
  }
  constexpr RuleRow IndicatorWhenApplied() const {
    RuleRow row = *this;
    row.indicatorMode = IndicatorMode::WhenApplied;
    return row;
  }
};

// "www" is an ordinary word, not garbled text: the garbled-text rules run while it stands
// as three currency signs (code page 1252 byte A4).
inline constexpr std::string_view kWorldWideWeb = "www";
inline constexpr std::string_view kWorldWideWebStandIn = "\xA4\xA4\xA4";

// The contiguous rows of one stage; tables keep each stage's rows together.
template <typename Stage, size_t N>
constexpr std::span<const RuleRow<Stage>> RowsOfStage(const std::array<RuleRow<Stage>, N>& table, Stage stage) {
  size_t first = 0;
  while (first < N && table[first].stage != stage) ++first;
  size_t last = first;
  while (last < N && table[last].stage == stage) ++last;
  return std::span<const RuleRow<Stage>>(table.data() + first, last - first);
}

}  // namespace korvant
