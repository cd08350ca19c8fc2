// The learning filter on the dev corpus: the cost of its scoring step per message, of
// learning messages, and the size of the database afterwards.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>

#include "bench_messages.h"
#include "filter/spam_filter.h"
#include "learn/learner.h"

namespace korvant::bench {
namespace {

namespace fs = std::filesystem;

// What the learning step sees of one message: the rule steps run offline, as
// `korvant learn` runs them.
MessageEvidence EvidenceOf(const std::string& text) {
  TSpamFilter filter(text);
  filter.Debug = [](const std::string&) {};
  filter.HandicapCheck = [](const std::string&) { return kHandicapNoJudgement; };
  filter.HandicapTeach = [](const std::string&, SpamLevel) {};
  for (const PipelineStep& row : TSpamFilter::DefaultPipeline()) {
    if (row.name == "CheckLearned") break;
    if (row.name != "SafetyCopy") row.run(filter);
  }
  return filter.Evidence();
}

struct LearnedCorpus {
  std::vector<MessageEvidence> evidence;
  std::vector<std::string> digests;
  std::vector<bool> spam;
};

const LearnedCorpus& Corpus() {
  static const LearnedCorpus corpus = [] {
    LearnedCorpus c;
    for (const CorpusMessage& m : CorpusMessages()) {
      c.evidence.push_back(EvidenceOf(m.text));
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
        learner.Learn(MessageDigest(messages[i].text), EvidenceOf(messages[i].text),
                      spam ? MessageClass::Spam : MessageClass::Ham);
      }
    }
    state.PauseTiming();
    fs::remove_all(fs::path(path).parent_path());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Learn1000CorpusMessages)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
}  // namespace korvant::bench
