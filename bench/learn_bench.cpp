// The learning filter on the dev corpus: the cost of its scoring step per message, of
// learning messages, and the size of the database afterwards.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "bench_messages.h"
#include "filter/spam_filter.h"
#include "learn/learner.h"

namespace korvant::bench {
namespace {

namespace fs = std::filesystem;

struct LearnedCorpus {
  std::vector<MessageEvidence> evidence;
  std::vector<std::string> digests;
  std::vector<bool> spam;
};

const LearnedCorpus& Corpus() {
  static const LearnedCorpus corpus = [] {
    LearnedCorpus c;
    for (const CorpusMessage& m : CorpusMessages()) {
      c.evidence.push_back(OfflineEvidence(m.text));
      c.digests.push_back(MessageDigest(m.text));
      c.spam.push_back(m.path.find("/spam/") != std::string::npos);
    }
    return c;
  }();
  return corpus;
}

std::string FreshDatabase() {
  std::string folder = (fs::temp_directory_path() / "korvant-learn-bench-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) return "learn-bench.db";
  return folder + "/LEARNING.DB";
}

void LearnAll(Learner& learner, size_t count) {
  const LearnedCorpus& c = Corpus();
  for (size_t i = 0; i < count && i < c.evidence.size(); ++i)
    learner.Learn(c.digests[i], c.evidence[i], c.spam[i] ? MessageClass::Spam : MessageClass::Ham);
}

// The learning step proper (tokens, look-ups, combining) per corpus message, against a
// database that learned the whole corpus; the rule steps before it are not counted.
void BM_LearningStepPerMessage(benchmark::State& state) {
  const LearnedCorpus& c = Corpus();
  if (c.evidence.empty()) return state.SkipWithError("no corpus");
  const std::string path = FreshDatabase();
  Learner learner(path);
  LearnAll(learner, c.evidence.size());
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(learner.SpamProbability(c.evidence[i]));
    i = (i + 1) % c.evidence.size();
  }
  state.counters["db_MB"] = static_cast<double>(fs::file_size(path)) / (1 << 20);
  fs::remove_all(fs::path(path).parent_path());
}
BENCHMARK(BM_LearningStepPerMessage)->Unit(benchmark::kMicrosecond);

// Learning 1,000 corpus messages into a fresh database, rule steps included, as
// `korvant learn` does it (one transaction per message).
void BM_Learn1000CorpusMessages(benchmark::State& state) {
  const std::vector<CorpusMessage>& messages = CorpusMessages();
  if (messages.size() < 1000) return state.SkipWithError("fewer than 1,000 corpus messages");
  for (auto _ : state) {
    const std::string path = FreshDatabase();
    {
      Learner learner(path);
      for (size_t i = 0; i < 1000; ++i) {
        const bool spam = messages[i].path.find("/spam/") != std::string::npos;
        learner.Learn(MessageDigest(messages[i].text), OfflineEvidence(messages[i].text),
                      spam ? MessageClass::Spam : MessageClass::Ham);
      }
    }
    state.PauseTiming();
    fs::remove_all(fs::path(path).parent_path());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Learn1000CorpusMessages)->Unit(benchmark::kSecond)->Iterations(1);

// Generated mail with the shape of real mail: words drawn from a vocabulary of 60,000 by
// Zipf's law (a few very common, most rare), senders and link hosts from a few thousand
// domains, and an order number of its own in every message.
class MailGenerator {
 public:
  explicit MailGenerator(uint32_t seed) : random_(seed) {
    double sum = 0;
    for (size_t rank = 1; rank <= kVocabulary; ++rank) cumulative_.push_back(sum += 1.0 / static_cast<double>(rank));
  }

  std::string Message(bool spam) {
    const uint32_t domain = random_() % 3000;
    std::string text = "From: sender" + std::to_string(random_() % 50) + "@domain" + std::to_string(domain) +
                       ".example\r\nTo: me@example.test\r\nSubject:";
    for (int i = 0; i < 5; ++i) text += " " + Word(spam);
    text += "\r\nMessage-ID: <" + std::to_string(random_()) + "@mail" + std::to_string(domain) + ".example>\r\n\r\n";
    for (int i = 0; i < 150; ++i) text += Word(spam) + (i % 12 == 11 ? "\r\n" : " ");
    text += "\r\nhttp://www.host" + std::to_string(random_() % 2000) + ".example/page order " + std::to_string(random_()) +
            "\r\n";
    return text;
  }

 private:
  static constexpr size_t kVocabulary = 60000;

  std::string Word(bool spam) {
    const double pick = std::uniform_real_distribution<double>(0, cumulative_.back())(random_);
    const size_t rank = static_cast<size_t>(std::lower_bound(cumulative_.begin(), cumulative_.end(), pick) - cumulative_.begin());
    // Spam and ham share the common words and part from each other in the rare ones.
    const size_t word = rank < 2000 ? rank : rank + (spam ? kVocabulary : 0);
    std::string text;
    for (size_t n = word + 1; n > 0; n /= 26) text += static_cast<char>('a' + n % 26);
    return text + "ing";
  }

  std::mt19937 random_;
  std::vector<double> cumulative_;
};

// The size of the database after learning 100,000 generated messages, each in its own
// transaction as `korvant learn` does it, with expiry as it runs by itself.
void BM_DatabaseAfter100000GeneratedMessages(benchmark::State& state) {
  for (auto _ : state) {
    const std::string path = FreshDatabase();
    MailGenerator generator(5);
    uint64_t tokens = 0;
    {
      Learner learner(path);
      for (int i = 0; i < 100000; ++i) {
        MessageEvidence evidence;
        evidence.messageText = generator.Message(i % 2 == 0);
        learner.Learn("m" + std::to_string(i), evidence, i % 2 == 0 ? MessageClass::Spam : MessageClass::Ham);
      }
      tokens = learner.Totals().tokens;
    }
    state.counters["db_MB"] = static_cast<double>(fs::file_size(path) + (fs::exists(path + "-wal") ? fs::file_size(path + "-wal") : 0)) /
                              (1 << 20);
    state.counters["tokens"] = static_cast<double>(tokens);
    fs::remove_all(fs::path(path).parent_path());
  }
}
BENCHMARK(BM_DatabaseAfter100000GeneratedMessages)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
}  // namespace korvant::bench
