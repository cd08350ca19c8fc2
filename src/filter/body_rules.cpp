// CheckBody: scores the body text. The rows live in rules/body_rules.h; the steps between
// their runs are computed here.
#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/pattern.h"
#include "filter/rule_runner.h"
#include "filter/spam_filter.h"
#include "filter/text_extraction.h"
#include "rules/body_rules.h"

namespace korvant {

namespace {

using namespace body_rules;

bool ApplyStage(TSpamFilter& filter, BodyStage stage) { return ApplyRules(filter, RowsOfStage(kRules, stage)); }

// The candidates of TextStageRows, from one prefilter pass over each text they read.
class TextStageCandidates {
 public:
  explicit TextStageCandidates(const TSpamFilter& filter) : flags_(CandidateRows(filter, TextStageRows())) {}

  bool Apply(TSpamFilter& filter, BodyStage stage) const {
    const std::span<const BodyRule> rows = RowsOfStage(kRules, stage);
    const auto first = flags_.begin() + (rows.data() - TextStageRows().data());
    return ApplyRules(filter, rows, std::vector<bool>(first, first + static_cast<std::ptrdiff_t>(rows.size())));
  }

 private:
  std::vector<bool> flags_;
};

// A signed body is scored by whether markup follows its signature; an unsigned one full
// of Base64 is scored once and gets no other body rule. True when the body counts as
// Base64-encoded.
bool ScoreSignedOrEncodedBody(TSpamFilter& filter) {
  // The dashes and "</" are gone from the flattened texts.
  const bool isSigned = filter.MatchRule(kPgpSignatureBegin, filter.BodyTextUnflattened, 0, "") ||
                        filter.MatchRule(kPgpSignatureEnd, filter.BodyTextUnflattened, 0, "");
  if (!isSigned) return ApplyStage(filter, BodyStage::Encoded);
  const bool markupAfterSignature = filter.MatchRule(kMarkupAfterSignature, filter.RawBodyUnflattened, 0, "");
  if (markupAfterSignature)
    AddIncrement(filter, kMarkupAfterSignatureIncrement, "signed body with markup after the signature");
  else
    AddIncrement(filter, kSignedBodyIncrement, "signed body");
  return false;
}

void ScoreEmptyBody(TSpamFilter& filter) {
  filter.Indicators.emplace_back(kEmptyBodyIndicator);
  AddIncrement(filter, kEmptyBodyIncrement, kEmptyBodyIndicator);
  filter.CheckGoodAttachments();  // a mail that is all attachment deserves a look at them
}

// Ordinary English lowers the index by the share of the body that is short or common
// words, removed case-sensitively with their separators.
void ScoreEnglishText(TSpamFilter& filter) {
  const std::string& body = filter.BodyText;
  if (body.empty()) return;
  const std::string rest = RemoveCommonEnglishWords(RemoveShortEnglishWords(body));
  if (rest.size() >= body.size()) return;
  const double removedShare = static_cast<double>(body.size() - rest.size()) / static_cast<double>(body.size());
  filter.DecreaseIndex(removedShare / kEnglishShareDivisor, "English words");
}

// The first language found ends the search, so English is tried only when none of the
// word lists matched.
void ScoreLanguageHints(TSpamFilter& filter, const TextStageCandidates& candidates) {
  if (!candidates.Apply(filter, BodyStage::LanguageHints)) ScoreEnglishText(filter);
}

void ScoreGarbledText(TSpamFilter& filter) {
  WithWorldWideWebHidden(filter.BodyText, [&filter] { ApplyStage(filter, BodyStage::Garbled); });
}


// Every match of "\W(WORD)\W" replaced by a blank, left to right without overlap, where
// `wordAt` gives the length of the WORD alternative that matches at a position and is
// followed by a non-word byte (npos: none). The expressions start a search at every byte of
// the body and stop at every blank; this walks the body once.
template <typename WordAt>
std::string ReplaceWordsBetweenNonWords(std::string_view text, WordAt wordAt) {
  std::string result;
  result.reserve(text.size());
  size_t copied = 0;
  for (size_t at = 0; at + 1 < text.size(); ++at) {
    if (IsAsciiWordByte(text[at])) continue;
    const size_t length = wordAt(text, at + 1);
    if (length == std::string_view::npos) continue;
    result.append(text, copied, at - copied).append(" ");
    copied = at + length + 2;
    at = copied - 1;
  }
  result.append(text, std::min(copied, text.size()));
  return result;
}

bool EndsWord(std::string_view text, size_t end) { return end < text.size() && !IsAsciiWordByte(text[end]); }

// The alternatives of kCommonEnglishWords by first letter, in the expression's order: at one
// position the first alternative that fits wins, and only those with its first letter can.
class CommonWords {
 public:
  CommonWords() {
    std::string_view list = kCommonEnglishWords;
    list.remove_prefix(list.find('(') + 1);
    list.remove_suffix(list.size() - list.rfind(')'));
    for (size_t start = 0; start <= list.size();) {
      const size_t end = std::min(list.find('|', start), list.size());
      const std::string_view word = list.substr(start, end - start);
      if (word.empty() || !std::all_of(word.begin(), word.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
        throw std::logic_error("kCommonEnglishWords is no list of lower-case words");
      byFirstLetter_[static_cast<uint8_t>(word[0])].push_back(word);
      longest_ = std::max(longest_, word.size());
      start = end + 1;
    }
  }

  // The words are lower-case letters, so one fits only as the whole run of word bytes at `at`
  // with a non-word byte after it: at most one word, of the run's length, can.
  size_t At(std::string_view text, size_t at) const {
    const std::vector<std::string_view>& words = byFirstLetter_[static_cast<uint8_t>(text[at])];
    if (words.empty()) return std::string_view::npos;
    size_t end = at;
    while (end < text.size() && end - at <= longest_ && IsAsciiWordByte(text[end])) ++end;
    if (!EndsWord(text, end)) return std::string_view::npos;
    const std::string_view run = text.substr(at, end - at);
    for (std::string_view word : words)
      if (word == run) return word.size();
    return std::string_view::npos;
  }

 private:
  std::array<std::vector<std::string_view>, 256> byFirstLetter_;
  size_t longest_ = 0;
};

}  // namespace

// "\W([a-z]{1,3})\W": the run of lower-case letters must end within three, before a non-word
// byte (a longer run gives back nothing that a non-word byte could follow).
std::string RemoveShortEnglishWords(std::string_view text) {
  return ReplaceWordsBetweenNonWords(text, [](std::string_view t, size_t at) {
    size_t end = at;
    while (end < t.size() && end - at <= 3 && t[end] >= 'a' && t[end] <= 'z') ++end;
    const size_t length = end - at;
    return length >= 1 && length <= 3 && EndsWord(t, end) ? length : std::string_view::npos;
  });
}

std::string RemoveCommonEnglishWords(std::string_view text) {
  static const CommonWords words;
  return ReplaceWordsBetweenNonWords(text, [](std::string_view t, size_t at) { return words.At(t, at); });
}

// The spans CheckBody runs: Encoded, UrlOnly (alone, for a blank body), Garbled, and the
// stages from Phrases to Fingerprints together.
void PrepareBodyRules() {
  for (BodyStage stage : {BodyStage::Encoded, BodyStage::UrlOnly, BodyStage::Garbled})
    PrepareRows(RowsOfStage(kRules, stage));
  PrepareRows(TextStageRows());
}

void TSpamFilter::CheckBody() {
  ProcScope proc(*this, "CheckBody");
  if (ScoreSignedOrEncodedBody(*this)) return;
  if (IsBlank(BodyText)) {
    ScoreEmptyBody(*this);
    // A body that is nothing but a link is blank once its link is taken out.
    ApplyStage(*this, BodyStage::UrlOnly);
  } else {
    const TextStageCandidates candidates(*this);
    candidates.Apply(*this, BodyStage::Phrases);
    candidates.Apply(*this, BodyStage::MailingListFooter);
    candidates.Apply(*this, BodyStage::UrlOnly);
    ScoreLanguageHints(*this, candidates);
    candidates.Apply(*this, BodyStage::Fingerprints);
  }
  ScoreGarbledText(*this);
}

}  // namespace korvant
