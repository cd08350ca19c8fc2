// CheckBody: scores the body text. The rows live in rules/body_rules.h; the steps between
// their runs are computed here.
#include <algorithm>
#include <string>

#include "base/pattern.h"
#include "filter/rule_runner.h"
#include "filter/spam_filter.h"
#include "rules/body_rules.h"

namespace korvant {

namespace {

using namespace body_rules;

bool ApplyStage(TSpamFilter& filter, BodyStage stage) { return ApplyRules(filter, RowsOfStage(kRules, stage)); }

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

bool IsBlank(std::string_view body) {
  return std::all_of(body.begin(), body.end(), [](char c) { return static_cast<unsigned char>(c) <= ' '; });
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
  Pattern shortWords(kShortEnglishWords);
  std::string rest = shortWords.Replace(body, " ");
  filter.WarnIfLimitHit(shortWords);
  Pattern commonWords(kCommonEnglishWords);
  rest = commonWords.Replace(rest, " ");
  filter.WarnIfLimitHit(commonWords);
  if (rest.size() >= body.size()) return;
  const double removedShare = static_cast<double>(body.size() - rest.size()) / static_cast<double>(body.size());
  filter.DecreaseIndex(removedShare / kEnglishShareDivisor, "English words");
}

// The first language found ends the search, so English is tried only when none of the
// word lists matched.
void ScoreLanguageHints(TSpamFilter& filter) {
  if (!ApplyStage(filter, BodyStage::LanguageHints)) ScoreEnglishText(filter);
}

void ScoreGarbledText(TSpamFilter& filter) {
  WithWorldWideWebHidden(filter.BodyText, [&filter] { ApplyStage(filter, BodyStage::Garbled); });
}

}  // namespace

void TSpamFilter::CheckBody() {
  ProcScope proc(*this, "CheckBody");
  if (ScoreSignedOrEncodedBody(*this)) return;
  if (IsBlank(BodyText)) {
    ScoreEmptyBody(*this);
    // A body that is nothing but a link is blank once its link is taken out.
    ApplyStage(*this, BodyStage::UrlOnly);
  } else {
    ApplyStage(*this, BodyStage::Phrases);
    ApplyStage(*this, BodyStage::MailingListFooter);
    ApplyStage(*this, BodyStage::UrlOnly);
    ScoreLanguageHints(*this);
    ApplyStage(*this, BodyStage::Fingerprints);
  }
  ScoreGarbledText(*this);
}

}  // namespace korvant
