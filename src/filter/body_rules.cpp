// CheckBody: scores the body text. The rows live in rules/body_rules.h; the steps between
// their runs are computed here.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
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
  const size_t removed = EnglishWordsRemoved(body);  // RemoveCommonEnglishWords(RemoveShortEnglishWords(body))
  if (removed == 0) return;
  const double removedShare = static_cast<double>(removed) / static_cast<double>(body.size());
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


// The ASCII word bytes ("\w" of the case-sensitive expressions), as a table: the English
// hint reads every byte of the body.
const std::array<bool, 256>& WordBytes() {
  static const std::array<bool, 256> bytes = [] {
    std::array<bool, 256> made{};
    for (size_t c = 0; c < made.size(); ++c) made[c] = IsAsciiWordByte(static_cast<char>(c));
    return made;
  }();
  return bytes;
}

// Every match of "\W(WORD)\W" replaced by a blank, left to right without overlap, where
// `isWord` tells whether a whole run of word bytes is a WORD alternative. Every alternative
// is lower-case letters, so it can only be the whole run between two non-word bytes; a match
// takes the non-word byte after its run, which then cannot open the next one. The
// expressions start a search at every byte of the body and stop at every blank; this walks
// the body once, a run at a time.
template <typename IsWord>
std::string ReplaceWordsBetweenNonWords(std::string_view text, IsWord isWord) {
  const std::array<bool, 256>& wordBytes = WordBytes();
  const auto wordByte = [&](size_t at) { return wordBytes[static_cast<uint8_t>(text[at])]; };
  // Written through a pointer into a buffer of the text's size: a match of three bytes or
  // more gives one, and appending a piece and a blank a match cost more than finding it.
  std::string result(text.size(), '\0');
  char* out = result.data();
  const auto copy = [&](size_t from, size_t to) {
    std::memcpy(out, text.data() + from, to - from);
    out += to - from;
  };
  size_t copied = 0;  // text[0, copied) is written or replaced
  size_t at = 0;
  while (true) {
    while (at < text.size() && !wordByte(at)) ++at;
    if (at == text.size()) break;
    const size_t start = at;
    while (at < text.size() && wordByte(at)) ++at;
    if (at == text.size()) break;  // no non-word byte after the run
    if (start == 0 || start - 1 < copied || !isWord(text.substr(start, at - start))) continue;
    copy(copied, start - 1);
    *out++ = ' ';
    copied = at + 1;
  }
  copy(std::min(copied, text.size()), text.size());
  result.resize(static_cast<size_t>(out - result.data()));
  return result;
}

bool IsLowerCaseLetters(std::string_view run) {
  return std::all_of(run.begin(), run.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// A run the short-word removal takes ("[a-z]{1,3}"), given a run that is not empty.
bool IsShortEnglishWord(std::string_view run) { return run.size() <= 3 && IsLowerCaseLetters(run); }

// Two texts of one length compared in place: a call of memcmp per word of a body cost more
// than comparing the few bytes of a short word.
bool SameBytes(std::string_view a, std::string_view b) {
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// The alternatives of kCommonEnglishWords by first letter and length: a run of word bytes is
// one of them only if one of its first letter and length is the run.
class CommonWords {
 public:
  CommonWords() {
    std::string_view list = kCommonEnglishWords;
    list.remove_prefix(list.find('(') + 1);
    list.remove_suffix(list.size() - list.rfind(')'));
    for (size_t start = 0; start <= list.size();) {
      const size_t end = std::min(list.find('|', start), list.size());
      const std::string_view word = list.substr(start, end - start);
      if (word.empty() || !IsLowerCaseLetters(word))
        throw std::logic_error("kCommonEnglishWords is no list of lower-case words");
      if (word.size() >= kLongestWord) throw std::logic_error("kCommonEnglishWords has a word too long");
      byStartAndLength_[static_cast<uint8_t>(word[0])][word.size()].push_back(word);
      start = end + 1;
    }
  }

  bool Is(std::string_view run) const {
    if (run.size() >= kLongestWord) return false;
    for (std::string_view word : byStartAndLength_[static_cast<uint8_t>(run[0])][run.size()])
      if (SameBytes(word, run)) return true;
    return false;
  }

 private:
  static constexpr size_t kLongestWord = 16;
  std::array<std::array<std::vector<std::string_view>, kLongestWord>, 256> byStartAndLength_;
};

}  // namespace

// "\W([a-z]{1,3})\W": a run of one to three lower-case letters.
std::string RemoveShortEnglishWords(std::string_view text) {
  return ReplaceWordsBetweenNonWords(text, IsShortEnglishWord);
}

namespace {
const CommonWords& TheCommonWords() {
  static const CommonWords words;
  return words;
}
}  // namespace

std::string RemoveCommonEnglishWords(std::string_view text) {
  return ReplaceWordsBetweenNonWords(text, [](std::string_view run) { return TheCommonWords().Is(run); });
}

// Both removals in one walk, counting instead of writing. Each match takes the non-word
// bytes on either side of its run and leaves one blank, so after the first removal the runs
// it keeps stand as they stood, each gap between two of them one non-word byte shorter per
// run removed in it (never empty: every removal took two bytes of its own), and the second
// removal is told by those gaps alone: a run goes when a gap stands before it whose last
// byte no removal took (a gap of one after a removed run), a gap follows it, and it is a
// common word.
size_t EnglishWordsRemoved(std::string_view text) {
  const std::array<bool, 256>& wordBytes = WordBytes();
  const auto wordByte = [&](size_t at) { return wordBytes[static_cast<uint8_t>(text[at])]; };
  const CommonWords& common = TheCommonWords();
  size_t removed = 0;
  // The first removal, as ReplaceWordsBetweenNonWords walks.
  size_t lastTaken = std::string_view::npos;  // the non-word byte the last first-removal match took after its run
  // The second removal over the runs the first keeps: the one kept last, not yet told.
  std::string_view kept;
  size_t gapBeforeKept = 0;
  bool keptHeadTaken = false;  // the last byte of the gap before `kept` went with a second-removal match
  size_t gap = 0;              // non-word bytes after the first removal since the run kept last
  bool anyKept = false;
  const auto tellKept = [&](size_t gapAfter) {
    const bool matched = gapBeforeKept > 0 && !keptHeadTaken && gapAfter > 0 && common.Is(kept);
    if (matched) removed += kept.size() + 1;
    return matched;
  };
  size_t at = 0;
  while (true) {
    const size_t nonWordStart = at;
    while (at < text.size() && !wordByte(at)) ++at;
    gap += at - nonWordStart;
    if (at == text.size()) break;
    const size_t start = at;
    while (at < text.size() && wordByte(at)) ++at;
    const std::string_view run = text.substr(start, at - start);
    const bool headTaken = lastTaken != std::string_view::npos && start - 1 == lastTaken;
    const bool firstMatch = at < text.size() && start > 0 && !headTaken && IsShortEnglishWord(run);
    if (firstMatch) {
      removed += run.size() + 1;
      lastTaken = at;
      gap -= 1;  // two non-word bytes and the run become one blank
      continue;
    }
    if (anyKept) {
      const bool matched = tellKept(gap);
      keptHeadTaken = matched && gap == 1;
    }
    kept = run;
    gapBeforeKept = gap;
    gap = 0;
    anyKept = true;
    if (at == text.size()) break;
  }
  if (anyKept) tellKept(gap);
  return removed;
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
