#include "filter/warm_up.h"

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>

#include "filter/rule_runner.h"
#include "filter/spam_filter.h"
#include "filter/text_extraction.h"
#include "rules/subject_rules.h"

namespace korvant {

namespace {

// Each stage's rows as the family's check asks for them, so their prefilters are the ones used.
template <typename Stage, size_t N>
void PrepareTable(const std::array<RuleRow<Stage>, N>& table) {
  for (size_t i = 0; i < N; ++i)
    if (i == 0 || table[i].stage != table[i - 1].stage) PrepareRows(RowsOfStage(table, table[i].stage));
}

// Plain and HTML halves, Base64 text, links, an address and a received line: enough to take
// every text step down its usual path.
constexpr std::string_view kSampleMessage =
    "Received: from relay.example.org (relay.example.org [192.0.2.1]) by mx.example.net\r\n"
    "From: Sample Sender <sender@example.org>\r\n"
    "To: reader@example.net\r\n"
    "Subject: Warm-up message, FREE offer!!!\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/alternative; boundary=\"b\"\r\n"
    "\r\n"
    "--b\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "Dear friend, see http://www.example.org/a?b=1 or write to info@example.org.\r\n"
    "> quoted line... v.i.a.g.r.a $100\r\n"
    "--b\r\n"
    "Content-Type: text/html\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "<html><body><p>Dear friend, see <a href=3D\"http://www.example.org/a\">this</a>&nbsp;=\r\n"
    "<font color=3D\"#FFFFFF\">hidden</font><br>SGVsbG8gd29ybGQsIHRoaXMgaXMgQmFzZTY0IHRleHQu</p></body></html>\r\n"
    "--b--\r\n"
    ".\r\n";

constexpr std::array<std::string_view, 11> kScoringSteps = {
    "ParseParts", "CheckParts",  "CheckGoodAttachments", "RemoveHTML", "CleanTypos",   "CheckSubject",
    "CheckBody",  "CheckSender", "CheckRecipientLinks",  "CheckRoute", "CheckLearned",
};

void ScoreSampleMessage(const std::shared_ptr<LearnerHandle>& learning, const TSpamFilter::DebugCallback& debug) {
  TSpamFilter filter{std::string(kSampleMessage)};
  filter.Network.Offline = true;
  filter.Switches.EnableBayesianFilter = learning != nullptr;
  filter.Learning = learning;
  filter.AutoLearn = false;
  filter.Debug = debug ? debug : [](const std::string&) {};
  for (const PipelineStep& step : filter.Pipeline) {
    if (std::find(kScoringSteps.begin(), kScoringSteps.end(), step.name) == kScoringSteps.end()) continue;
    try {  // a failing step leaves the later ones still worth warming
      step.run(filter);
    } catch (...) {
    }
  }
}

}  // namespace

void WarmUpFilter(const std::shared_ptr<LearnerHandle>& learning, const TSpamFilter::DebugCallback& debug) {
  // Whatever fails here fails again, and is reported, where a message needs it.
  try {
    PrepareTable(subject_rules::kRules);
    PrepareBodyRules();
    ScoreSampleMessage(learning, debug);
  } catch (...) {
  }
}

}  // namespace korvant
