// Micro-benchmarks of the engine: the pattern dialect, RemoveHTML, CheckBody and the whole
// pipeline, network off (a bare TSpamFilter never asks the network).
//
//   build-bench/bench/korvant_bench [--benchmark_filter=Pipeline]
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>

#include "base/pattern.h"
#include "base/text.h"
#include "base/platform.h"
#include "bench_messages.h"
#include "filter/spam_filter.h"

namespace korvant::bench {

namespace {

// The filter writes its safety copy into the program folder's TEMP/.
void UseScratchProgramFolder() {
  static const bool done = [] {
    const auto folder = std::filesystem::temp_directory_path() / ("korvant-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder / "TEMP");
    ProgramFolder::Set(folder);
    std::atexit([] {
      std::error_code error;
      std::filesystem::remove_all(ProgramFolder::Get(), error);
    });
    return true;
  }();
  (void)done;
}

TSpamFilter NewFilter(const std::string& text) {
  UseScratchProgramFolder();
  TSpamFilter filter(text);
  filter.Debug = [](const std::string&) {};
  filter.Message = [](const std::string& out, SpamLevel) { benchmark::DoNotOptimize(out.data()); };
  filter.HandicapCheck = [](const std::string&) { return kHandicapNoJudgement; };
  filter.HandicapTeach = [](const std::string&, SpamLevel) {};
  // Writing and syncing the safety copy would time the disk, not the filter (as in
  // `korvant filter`, the name is still set).
  filter.NameSafetyCopyWithoutWriting();
  return filter;
}

// ---- Pattern dialect ---------------------------------------------------------------------

// A literal, a rule with bounded gaps and alternations, and a rule with nested repeats;
// none of them matches the text, so every search runs over all of it.
constexpr std::string_view kPatterns[] = {
    R"(addresses on cd)",
    R"(([^r]son|parent|father|mother|daughter|sister|brother|chic|gay|lesbian|child).{1,40}([^r]son|parent|father|mother|daughter|sister|brother|chic|gay|lesbian|child))",
    R"((([l1].[l1][i1][t7].|\W*slut|\W*whore|\W*porn|\W*babes\W*|\W*tits\W*).{0,10}){2,})",
};

// What MatchRule does per rule: a fresh object, case-insensitive, found in the cache.
void BM_PatternCachedMatch10K(benchmark::State& state) {
  const std::string text = FillerWords(10 * 1024);
  const std::string_view expression = kPatterns[state.range(0)];
  PatternModifiers caseless;
  caseless.i = true;
  for (auto _ : state) {
    Pattern re(expression, caseless);
    benchmark::DoNotOptimize(re.Exec(text));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_PatternCachedMatch10K)->DenseRange(0, std::size(kPatterns) - 1);

// ---- Steps -------------------------------------------------------------------------------

// A filter whose pipeline ran up to (not including) `step`.
TSpamFilter FilterBefore(const std::string& text, std::string_view step) {
  TSpamFilter filter = NewFilter(text);
  filter.Pipeline = TSpamFilter::DefaultPipeline();
  for (const PipelineStep& row : filter.Pipeline) {
    if (row.name == step) break;
    if (row.name != "SafetyCopy") row.run(filter);
  }
  return filter;
}

void BM_RemoveHTML(benchmark::State& state) {
  const TSpamFilter prepared = FilterBefore(CorpusMessageNear(static_cast<size_t>(state.range(0)), "<html"),
                                            "RemoveHTML");
  for (auto _ : state) {
    state.PauseTiming();
    TSpamFilter filter = prepared;
    state.ResumeTiming();
    filter.RemoveHTML();
    benchmark::DoNotOptimize(filter.BodyText.data());
  }
}
BENCHMARK(BM_RemoveHTML)->Arg(4 << 10)->Arg(40 << 10)->Arg(200 << 10)->Unit(benchmark::kMicrosecond);

void BM_CheckBody(benchmark::State& state) {
  const TSpamFilter prepared = FilterBefore(CorpusMessageNear(static_cast<size_t>(state.range(0))), "CheckBody");
  for (auto _ : state) {
    state.PauseTiming();
    TSpamFilter filter = prepared;
    state.ResumeTiming();
    filter.CheckBody();
    benchmark::DoNotOptimize(filter.SpamIndex);
  }
}
BENCHMARK(BM_CheckBody)->Arg(4 << 10)->Arg(40 << 10)->Arg(200 << 10)->Unit(benchmark::kMicrosecond);

// ---- Whole pipeline ----------------------------------------------------------------------

void RunPipeline(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    TSpamFilter filter = NewFilter(text);
    filter.Execute();
    benchmark::DoNotOptimize(filter.SpamIndex);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}

// Small, medium and large corpus messages (about 4 KB, 40 KB and 200 KB).
void BM_PipelineCorpus(benchmark::State& state) {
  RunPipeline(state, CorpusMessageNear(static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_PipelineCorpus)->Arg(4 << 10)->Arg(40 << 10)->Arg(200 << 10)->Unit(benchmark::kMillisecond);

// Generated newsletters, for sizes the corpus lacks.
void BM_PipelineSynthetic(benchmark::State& state) {
  RunPipeline(state, SyntheticMessage(static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_PipelineSynthetic)
    ->Arg(1 << 10)
    ->Arg(4 << 10)
    ->Arg(16 << 10)
    ->Arg(64 << 10)
    ->Arg(256 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);

// Filter threads sharing one process, as the daemon's workers do: each thread takes every
// n-th corpus message (the rule caches and prefilters are shared, the filters are not).
void BM_PipelineThreads(benchmark::State& state) {
  const std::vector<CorpusMessage>& messages = CorpusMessages();
  const std::string synthetic = SyntheticMessage(8 << 10);
  size_t next = static_cast<size_t>(state.thread_index());
  for (auto _ : state) {
    const std::string& text = messages.empty() ? synthetic : messages[next % messages.size()].text;
    next += static_cast<size_t>(state.threads());
    TSpamFilter filter = NewFilter(text);
    filter.Execute();
    benchmark::DoNotOptimize(filter.SpamIndex);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_PipelineThreads)->Threads(1)->Threads(2)->Threads(7)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace korvant::bench

BENCHMARK_MAIN();
