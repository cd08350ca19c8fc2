// Compares settings of the learning filter (classifier constants, what the tokenizer
// reads) on the dev corpus, each on the same splits: every split learns its training
// messages into a fresh database and judges its test messages through the whole
// pipeline with the box ticked, as `korvant learn` and `korvant filter` would. Run by
// scripts/learner-variants.sh, which writes the splits; not part of the test suite.
//
//   korvant_learner_variants --splits FILE --variant SPEC [--variant SPEC ...] [--scores FILE]
//   korvant_learner_variants --show-footers      (what is left out as list footers)
//
// FILE: one line per corpus message, "label/name<TAB>fold 0-4<TAB>train|test" (the time
// split). SPEC: "name:key=value,..." with keys strength, assumed, mindev, mincount,
// maxsig (classifier), footers=keep|drop and pairs=0|1 (tokenizer).
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "base/platform.h"
#include "bench_messages.h"
#include "filter/network_options.h"
#include "filter/spam_filter.h"
#include "learn/learner.h"
#include "learn/list_footer.h"

namespace korvant::bench {
namespace {

namespace fs = std::filesystem;

struct Sample {
  std::string name;  // "spam/0001.eml"
  const std::string* text = nullptr;
  bool spam = false;
  bool viaList = false;  // has List-* fields
  int fold = 0;
  bool timeTrain = false;
  MessageEvidence evidence;  // the rule steps' view, the box off
  std::string digest;
};

struct Variant {
  std::string name;
  LearnerOptions options;
};

// Which messages a split learns and which it judges.
struct Split {
  std::string name;
  bool timeSplit;
  int fold;
  bool Trains(const Sample& s) const { return timeSplit ? s.timeTrain : s.fold != fold; }
};

// The level a fresh data folder with the box ticked gives, offline.
SpamLevel FilteredLevel(const std::string& text, const std::shared_ptr<LearnerHandle>& learning) {
  FilterSwitches switches;
  switches.EnableBayesianFilter = true;
  switches.EnableVirusDetection = switches.EnableVirusCompression = true;  // as a new data folder has them
  TSpamFilter filter(std::string(text), switches);
  filter.Network = NetworkOptionsOf(Settings{}, /*offline=*/true);
  filter.Debug = [](const std::string&) {};
  filter.HandicapCheck = [](const std::string&) { return kHandicapNoJudgement; };
  filter.HandicapTeach = [](const std::string&, SpamLevel) {};
  SpamLevel level = SpamLevel::Clean;
  filter.Message = [&level](const std::string&, SpamLevel l) { level = l; };
  filter.Learning = learning;
  filter.NameSafetyCopyWithoutWriting();
  filter.Execute();
  return level;
}

Variant ParseVariant(const std::string& spec) {
  Variant v;
  const size_t colon = spec.find(':');
  v.name = spec.substr(0, colon);
  std::stringstream rest(colon == std::string::npos ? "" : spec.substr(colon + 1));
  for (std::string pair; std::getline(rest, pair, ',');) {
    const size_t eq = pair.find('=');
    const std::string key = pair.substr(0, eq), value = eq == std::string::npos ? "" : pair.substr(eq + 1);
    ClassifierParams& c = v.options.classifier;
    if (key == "strength") c.strength = std::stod(value);
    else if (key == "assumed") c.assumed = std::stod(value);
    else if (key == "mindev") c.minDeviation = std::stod(value);
    else if (key == "mincount") c.minMessages = static_cast<uint32_t>(std::stoul(value));
    else if (key == "maxsig") c.maxSignificant = std::stoul(value);
    else if (key == "pairs") v.options.tokens.wordPairs = value == "1";
    else if (key == "footers") v.options.tokens.keepListFooters = value == "keep";
    else throw std::runtime_error("unknown key in variant: " + pair);
  }
  return v;
}

bool HasListField(const std::string& text) {
  const std::string_view header = std::string_view(text).substr(0, text.find("\r\n\r\n"));
  return header.starts_with("List-") || header.find("\nList-") != std::string_view::npos;
}

std::vector<Sample> LoadSamples(const std::string& splitsFile) {
  std::map<std::string, const std::string*> byName;
  for (const CorpusMessage& m : CorpusMessages()) {
    const fs::path p(m.path);
    byName[p.parent_path().filename().string() + "/" + p.filename().string()] = &m.text;
  }
  std::vector<Sample> samples;
  std::ifstream in(splitsFile);
  for (std::string line; std::getline(in, line);) {
    std::stringstream fields(line);
    Sample s;
    std::string fold, timePart;
    std::getline(fields, s.name, '\t');
    std::getline(fields, fold, '\t');
    std::getline(fields, timePart, '\t');
    const auto found = byName.find(s.name);
    if (found == byName.end()) throw std::runtime_error("not in the corpus: " + s.name);
    s.text = found->second;
    s.spam = s.name.starts_with("spam/");
    s.viaList = HasListField(*s.text);
    s.fold = std::stoi(fold);
    s.timeTrain = timePart == "train";
    samples.push_back(std::move(s));
  }
  for (Sample& s : samples) {
    s.evidence = OfflineEvidence(*s.text);
    s.digest = MessageDigest(*s.text);
  }
  return samples;
}

struct Judged {
  bool spam;
  bool viaList;
  double probability;
  SpamLevel level;
};

std::string ScratchFolder() {
  std::string folder = (fs::temp_directory_path() / "korvant-learner-variants-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) throw std::runtime_error("cannot create a scratch folder");
  fs::create_directory(fs::path(folder) / "TEMP");
  return folder;
}

std::vector<Judged> RunSplit(const std::vector<Sample>& samples, const Split& split, const Variant& variant,
                             const std::string& folder, std::ostream* scores) {
  const std::string path = folder + "/" + split.name + "-" + variant.name + ".db";
  {
    Learner learner(path, variant.options);
    for (const Sample& s : samples)
      if (split.Trains(s))
        learner.Learn(s.digest, learner.TokensOf(s.evidence), s.spam ? MessageClass::Spam : MessageClass::Ham);
  }
  Learner learner(path, variant.options);
  const auto handle = std::make_shared<LearnerHandle>(path, variant.options);
  std::vector<Judged> judged;
  for (const Sample& s : samples) {
    if (split.Trains(s)) continue;
    const double p = learner.SpamProbability(learner.TokensOf(s.evidence)).value_or(0.5);
    judged.push_back({s.spam, s.viaList, p, FilteredLevel(*s.text, handle)});
    if (scores)
      *scores << variant.name << '\t' << split.name << '\t' << s.name << '\t' << p << '\t'
              << static_cast<int>(judged.back().level) << '\n';
  }
  return judged;
}

// Spam caught when the threshold lets through at most `hamShare` of the ham: the
// threshold lies just above the highest probability of the ham that may not pass.
double SpamCaughtAt(const std::vector<Judged>& judged, double hamShare) {
  std::vector<double> ham, spam;
  for (const Judged& j : judged) (j.spam ? spam : ham).push_back(j.probability);
  std::sort(ham.rbegin(), ham.rend());
  const size_t allowed = static_cast<size_t>(hamShare * static_cast<double>(ham.size()));
  const double threshold = allowed < ham.size() ? ham[allowed] : -1.0;
  const auto caught = std::count_if(spam.begin(), spam.end(), [&](double p) { return p > threshold; });
  return spam.empty() ? 0 : 100.0 * static_cast<double>(caught) / static_cast<double>(spam.size());
}

// Spam that came through a mailing list and that the learner alone takes for ham.
std::string ListSpamMissed(const std::vector<Judged>& judged) {
  size_t missed = 0, all = 0;
  for (const Judged& j : judged) {
    if (!j.spam || !j.viaList) continue;
    ++all;
    if (j.probability < 0.5) ++missed;
  }
  return std::to_string(missed) + "/" + std::to_string(all);
}

std::string AtHighLevels(const std::vector<Judged>& judged, bool spam) {
  size_t high = 0, all = 0;
  for (const Judged& j : judged) {
    if (j.spam != spam) continue;
    ++all;
    if (j.level >= SpamLevel::MostLikely) ++high;
  }
  char cell[64];
  std::snprintf(cell, sizeof cell, "%zu/%zu (%.1f %%)", high, all, all ? 100.0 * static_cast<double>(high) / static_cast<double>(all) : 0.0);
  return cell;
}

// What the tokenizer leaves out as list footers, message by message, to check by eye.
int ShowFooters() {
  for (const CorpusMessage& m : CorpusMessages()) {
    const ReadableMessage message = ReadMessage(m.text);
    const MailingList list = MailingListOf(message.headers);
    for (const TextPart& part : message.parts) {
      if (part.html) continue;
      const size_t kept = WithoutListFooter(part.text, list).size();
      if (kept == part.text.size()) continue;
      std::printf("==== %s (%s, %zu of %zu bytes left out)\n%s\n", m.path.c_str(), list.announced ? "list" : "no list",
                  part.text.size() - kept, part.text.size(), part.text.substr(kept).c_str());
    }
  }
  return 0;
}

int Main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--show-footers") return ShowFooters();
  std::string splitsFile, scoresFile;
  std::vector<Variant> variants;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--splits") splitsFile = argv[i + 1];
    else if (key == "--variant") variants.push_back(ParseVariant(argv[i + 1]));
    else if (key == "--scores") scoresFile = argv[i + 1];
    else throw std::runtime_error("unknown option " + key);
  }
  if (splitsFile.empty() || variants.empty()) throw std::runtime_error("give --splits FILE and at least one --variant");
  const std::string folder = ScratchFolder();
  ProgramFolder::Set(folder);
  const std::vector<Sample> samples = LoadSamples(splitsFile);
  std::ofstream scoresOut;
  if (!scoresFile.empty()) scoresOut.open(scoresFile);
  const Split splits[] = {{"fold0", false, 0}, {"fold1", false, 1}, {"fold2", false, 2},
                          {"fold3", false, 3}, {"fold4", false, 4}, {"time", true, 0}};
  std::printf("| variant | evaluation | spam at levels 2–3 | ham at levels 2–3 | learner alone: spam caught at ≤ 1 %% ham | at ≤ 2 %% ham | list spam below 0.5 |\n");
  std::printf("|---|---|---:|---:|---:|---:|---:|\n");
  for (const Variant& variant : variants) {
    std::vector<Judged> folds, time;
    for (const Split& split : splits) {
      std::vector<Judged> judged = RunSplit(samples, split, variant, folder, scoresFile.empty() ? nullptr : &scoresOut);
      (split.timeSplit ? time : folds).insert((split.timeSplit ? time : folds).end(), judged.begin(), judged.end());
    }
    for (const auto& [evaluation, judged] : {std::pair{"5-fold random", &folds}, std::pair{"time split", &time}})
      std::printf("| %s | %s | %s | %s | %.1f %% | %.1f %% | %s |\n", variant.name.c_str(), evaluation,
                  AtHighLevels(*judged, true).c_str(), AtHighLevels(*judged, false).c_str(), SpamCaughtAt(*judged, 0.01),
                  SpamCaughtAt(*judged, 0.02), ListSpamMissed(*judged).c_str());
    std::fflush(stdout);
  }
  fs::remove_all(folder);
  return 0;
}

}  // namespace
}  // namespace korvant::bench

int main(int argc, char** argv) {
  try {
    return korvant::bench::Main(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "korvant_learner_variants: " << e.what() << "\n";
    return 2;
  }
}
