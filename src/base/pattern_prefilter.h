// Finds in one pass over a text which expressions of a fixed list may match it, so that
// PCRE2 (Pattern, the judge) runs only those. Built on Hyperscan when the build has it;
// without it, or for an expression it cannot judge safely, every expression is a candidate.
//
// A prefilter answer may be wrong only towards "may match": each expression goes to
// Hyperscan in prefilter mode with its large or open counted repeats widened to "*" or "+"
// (counts of up to two digits stay exact), and expressions whose meaning Hyperscan reads
// differently from the dialect (code page 1252 case folding of bytes above 127, "\S" and its
// vertical tab, multi-line anchors, inline options, possessive repeats, back references,
// ...) are not given to it at all.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvant {

class PatternPrefilter {
 public:
  // `caseless`: the expressions are searched with the i modifier (s on, m and x off).
  PatternPrefilter(const std::vector<std::string_view>& expressions, bool caseless);
  ~PatternPrefilter();
  PatternPrefilter(const PatternPrefilter&) = delete;
  PatternPrefilter& operator=(const PatternPrefilter&) = delete;

  // One flag per expression, in the order given; false only when it cannot match `text`.
  std::vector<bool> Candidates(std::string_view text) const;

  // For a single expression searched now and then: false only when it cannot match `text`.
  // Its prefilter is built on first use and kept for the process.
  static bool MayMatch(std::string_view expression, bool caseless, std::string_view text);
  // As MayMatch for each of several expressions searched in the same text, in one scan that
  // ends once every expression is a candidate.
  static std::vector<bool> MayMatchEach(std::span<const std::string_view> expressions, bool caseless,
                                        std::string_view text);

  // Whether this build filters at all (false: every expression is always a candidate).
  static bool Available();
  // Whether Hyperscan judges `expression` (exposed for tests).
  static bool Judges(std::string_view expression, bool caseless);

 private:
  // As Candidates, but stops reading the text once nothing more can be learned from it.
  std::vector<bool> CandidatesUntilAll(std::string_view text) const;

  struct Database;
  std::unique_ptr<Database> database_;
  size_t count_;
};

}  // namespace korvant
