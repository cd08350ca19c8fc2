/*
 * Supplies benchmark inputs: corpus messages turned into the text the engine receives, a
 * size-targeted pick among them, generated filler and newsletter mail, and the evidence the rule
 * steps leave for the learning step. CorpusMessages loads the corpus once, on its first call, and
 * caches it. CorpusMessageNear searches that cache and falls back to SyntheticMessage when nothing
 * matches.
 */
#include "bench_messages.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "base/text.h"
#include "filter/spam_filter.h"

namespace korvant::bench {

namespace {

constexpr const char* kWords[] = {
    "the",   "meeting", "about",  "report", "please", "find",    "attached", "would", "you",  "review",
    "before", "friday", "thanks", "server", "update", "release", "notes",    "free",  "offer", "click",
    "here",  "money",   "today",  "with",   "from",   "which",   "their",    "people", "work", "home",
};

std::string MessageTextOfMail(const std::string& bytes) {
  StringList lines = SplitLines(bytes);
  // A leading mbox "From " separator line is dropped, and a final "." line is appended to give the
  // stored form.
  if (!lines.empty() && lines.front().starts_with("From ")) lines.erase(lines.begin());
  lines.emplace_back(".");
  return JoinLines(lines);
}

}  // namespace

std::string CorpusFolder() {
  // An empty variable counts as unset.
  if (const char* env = std::getenv("KORVANT_CORPUS"); env && *env) return env;
#ifdef KORVANT_DEFAULT_CORPUS
  return KORVANT_DEFAULT_CORPUS;
#else
  return "../shared/corpus";
#endif
}

const std::vector<CorpusMessage>& CorpusMessages() {
  static const std::vector<CorpusMessage> messages = [] {
    std::vector<CorpusMessage> loaded;
    std::error_code error;
    // A missing folder and a filesystem error both give an empty list, which stays cached for the
    // whole process.
    if (!std::filesystem::is_directory(CorpusFolder(), error)) return loaded;
    for (const char* label : {"ham", "spam"}) {
      const std::string folder = CorpusFolder() + "/" + label;
      for (const auto& path : ScanTree(folder, "*.eml"))
        if (auto bytes = ReadFileBytes(path)) loaded.push_back({path, MessageTextOfMail(*bytes)});
    }
    // Ham and spam are sorted together by path, so the order does not depend on how the scan
    // returns files.
    std::sort(loaded.begin(), loaded.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    return loaded;
  }();
  return messages;
}

const std::string& CorpusMessageNear(size_t bytes, const std::string& containing) {
  std::vector<const CorpusMessage*> messages;
  for (const auto& m : CorpusMessages())
    if (m.text.find(containing) != std::string::npos) messages.push_back(&m);
  // With no corpus, or no text containing `containing`, one static string is rewritten on each
  // such call, so an earlier returned reference sees the new text.
  if (messages.empty()) {
    static std::string synthetic;
    synthetic = SyntheticMessage(bytes);
    return synthetic;
  }
  // The absolute difference is taken without unsigned wrap-around. For bytes 4096, sizes 3000 and
  // 5000 give 1096 and 904, so 5000 wins. On ties, min_element keeps the first candidate, which
  // has the lower path.
  auto distance = [bytes](const CorpusMessage* m) {
    return m->text.size() > bytes ? m->text.size() - bytes : bytes - m->text.size();
  };
  return (*std::min_element(messages.begin(), messages.end(),
                            [&](const auto* a, const auto* b) { return distance(a) < distance(b); }))
      ->text;
}

std::string FillerWords(size_t count, bool lineBreaks) {
  std::string text;
  text.reserve(count + 16);
  size_t lineLength = 0;
  // Whole words are appended until the text reaches `count`, then resize trims the overshoot,
  // giving exactly `count` bytes. A count of 0 gives an empty string.
  for (size_t i = 0; text.size() < count; ++i) {
    // The i / 13 term keeps the sequence from repeating every 30 words. For example, i = 13 gives
    // (91 + 1) % 30 = 2, which is "about".
    const std::string_view word = kWords[(i * 7 + i / 13) % std::size(kWords)];
    text += word;
    lineLength += word.size() + 1;
    if (lineBreaks && lineLength > 70) {
      text += "\r\n";
      lineLength = 0;
    } else {
      text += ' ';
    }
  }
  text.resize(count);
  return text;
}

std::string SyntheticMessage(size_t bytes) {
  const size_t half = bytes / 2;
  std::string plain = FillerWords(half);
  std::string html = "<html><body><p>";
  // The HTML half grows in 200-byte filler chunks followed by a link at i = 0, 3, 6 and so on, or
  // else a paragraph break. The result overshoots `bytes` by the headers and markup.
  for (size_t i = 0; html.size() < half; ++i) {
    html += FillerWords(200);
    html += i % 3 == 0 ? "<a href=\"http://www.example.com/offer?id=" + std::to_string(i) + "\">click here</a>"
                       : "</p>\r\n<p><font color=\"#336699\">";
  }
  html += "</p></body></html>";
  return "From: \"News\" <news@example.com>\r\n"
         "To: reader@example.org\r\n"
         "Subject: Weekly update: special offer inside\r\n"
         "Date: Tue, 04 Mar 2003 10:00:00 +0000\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: multipart/alternative; boundary=\"b1\"\r\n"
         "\r\n"
         "--b1\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n" +
         plain +
         "\r\n--b1\r\nContent-Type: text/html; charset=us-ascii\r\n\r\n" + html +
         "\r\n--b1--\r\n.\r\n";
}

MessageEvidence OfflineEvidence(const std::string& text) {
  TSpamFilter filter(text);
  filter.Debug = [](const std::string&) {};
  filter.HandicapCheck = [](const std::string&) { return kHandicapNoJudgement; };
  filter.HandicapTeach = [](const std::string&, SpamLevel) {};
  // Steps run in default pipeline order and stop before CheckLearned; the SafetyCopy step is
  // skipped.
  for (const PipelineStep& row : TSpamFilter::DefaultPipeline()) {
    if (row.name == "CheckLearned") break;
    if (row.name != "SafetyCopy") row.run(filter);
  }
  return filter.Evidence();
}

}  // namespace korvant::bench
