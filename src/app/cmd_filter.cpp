// korvant filter: runs the filter pipeline synchronously on message files, for
// checking rules by hand and for measuring the engine on a corpus.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include <unistd.h>

#include "app/commands.h"
#include "app/filter_handoff.h"
#include "app/learn_support.h"
#include "base/files.h"
#include "base/named_tree.h"
#include "base/platform.h"
#include "base/progress_line.h"
#include "filter/network_options.h"
#include "filter/spam_filter.h"
#include "filter/verdict.h"
#include "filter/warm_up.h"
#include "fetch/mail_thread.h"
#include "rules/handicaps.h"
#include "store/authserv_trust.h"
#include "store/cipher.h"
#include "store/message_account.h"
#include "store/message_file.h"
#include "store/options_file.h"
#include "store/settings_file.h"

namespace korvant {

namespace {
namespace fs = std::filesystem;

struct FilterOptions {
  std::string input;
  std::string batchDir;
  bool summary = false;
  bool explain = false;
  bool noNetwork = false;
  bool debug = false;
  std::string trustText;                // --trust-authserv as given
  std::optional<AuthservTrust> trust;   // given: for every message; else each message's account's
  std::shared_ptr<LearnerHandle> learning;  // the data folder's learning database while its box is ticked
  // The data folder's reputation database, asked but never taught, so that the verdict is
  // the one the daemon would give.
  std::shared_ptr<THandicaps> reputation;
  std::string receivedFrom;  // --received-from: the receipt line an account's fetch puts on top
};

struct FilterOutcome {
  std::string text;
  SpamLevel level = SpamLevel::Clean;
  double index = 0;
  StringList indicators;
  std::string status;  // the verdict line without its header name; empty for a quarantined message
  std::vector<IndexChange> changes;  // only when asked to explain
  std::vector<InputShare> shares;    // the learned weighting's inputs, when it set the index
  bool learning = false;             // the learning step ran
  std::optional<MessageClass> autoLearn;  // what the daemon's automatic learning would learn
  AutoLearnFacts autoLearnFacts;
  AuthservTrust trust;               // the servers whose results were read
  bool trustGiven = false;           // by --trust-authserv rather than by the message's account
  SenderAuthentication auth;
};

constexpr std::string_view kStatusHeader = "X-KORVANT-Status: ";
constexpr std::string_view kIndicatorHeader = "X-KORVANT-Indicator: ";

// Raw mail as a mail client or an mbox file holds it, or a stored message file. The bytes
// become the message text in place: a large message is held once.
// With --received-from the text gets the receipt line a fetch from that host puts on top (a
// stored message has its own), so the learner and the trusted result headers read it alike.
// The text comes back with its line ends normalised, as the filter keeps a message.
// `bytes` are as ReadTextFile or StandardInputText give them, whose normalising reader has
// made every line end CR LF already: raw mail is taken as it is, not read through again.
std::string MessageTextOf(std::string bytes, const std::string& name, const std::string& receivedFrom = {}) {
  if (MatchesMask(fs::path(name).filename().string(), "*.ZOK")) return NormalizeLineEnds(MessageTextOfFile(bytes));
  std::string text = std::move(bytes);
  // Cut after a line break and ended by a whole line, a normalised text stays so; only the
  // receipt lines (a host name given by hand) may bring other breaks.
  if (text.starts_with("From ")) text.erase(0, text.find("\r\n") + 2);
  if (!receivedFrom.empty()) text.insert(0, TMailThread::ReceiptLines(receivedFrom));
  AppendFinalDot(text);
  if (!receivedFrom.empty()) text = NormalizeLineEnds(std::move(text));
  return text;
}

// Standard input read the way ReadTextFile reads a file.
std::string StandardInputText() {
  std::string text;
  LineEndNormalizer normalizer(text);
  std::vector<char> buffer(size_t{1} << 20);
  while (std::cin.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || std::cin.gcount() > 0)
    normalizer.Append(std::string_view(buffer.data(), static_cast<size_t>(std::cin.gcount())));
  normalizer.Finish();
  return text;
}

FilterOutcome RunFilter(std::string text, const Settings& settings, const FilterOptions& options) {
  FilterSwitches switches = SwitchesOf(settings);
  if (options.noNetwork) switches.EnableExternalBlacklist = switches.EnableExternalGoogle = false;
  TSpamFilter filter({}, switches, settings.EnableInternalWhitelist ? settings.InternalWhitelist : StringList{},
                     settings.EnableInternalBlacklist ? settings.InternalBlacklist : StringList{});
  // Normalised already: given to the constructor, the text would be read through once more.
  filter.MessageText = std::move(text);
  filter.QuarantinePassword = settings.QuarantinePassword;
  filter.TrustedAuthserv = options.trust ? *options.trust : TrustedAuthservOf(settings.Accounts, filter.MessageText);
  // Without the network the tests that need DNS or HTTP are skipped, not failed.
  filter.Network = NetworkOptionsOf(settings, options.noNetwork);
  FilterOutcome outcome;
  filter.Debug = [&options](const std::string& line) {
    if (options.debug) std::cerr << line << "\n";
  };
  bool handedOver = false;
  filter.Message = [&outcome, &handedOver](const std::string&, SpamLevel level) {
    handedOver = true;
    outcome.level = level;
  };
  filter.HandicapCheck = [&options](const std::string& domain) {
    return options.reputation ? static_cast<uint8_t>(options.reputation->CheckDomain(domain)) : kHandicapNoJudgement;
  };
  filter.HandicapTeach = [](const std::string&, SpamLevel) {};
  filter.Learning = options.learning;  // scores only: checking by hand teaches nothing
  filter.NameSafetyCopyWithoutWriting();  // the file being filtered is its own safety copy
  filter.RecordIndexChanges = options.explain;
  filter.Execute();
  // What the hand-over gave is the filter's own text: taken over, not copied.
  if (handedOver) outcome.text = std::move(filter.MessageText);
  outcome.index = filter.SpamIndex;
  outcome.changes = std::move(filter.IndexChanges);
  outcome.shares = std::move(filter.WeightedShares);
  outcome.learning = options.learning != nullptr;
  outcome.autoLearn = filter.AutoLearnDecision();
  outcome.autoLearnFacts = filter.FiledFacts();
  outcome.trust = filter.TrustedAuthserv;
  outcome.trustGiven = options.trust.has_value();
  outcome.auth = std::move(filter.SenderAuth);
  // The header block only: splitting a message of many megabytes would cost more than the filter.
  std::string_view rest = outcome.text;
  while (!rest.empty()) {
    const size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) break;
    if (line.starts_with(kIndicatorHeader)) outcome.indicators.emplace_back(line.substr(kIndicatorHeader.size()));
    if (line.starts_with(kStatusHeader) && outcome.status.empty()) outcome.status = line.substr(kStatusHeader.size());
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return outcome;
}

std::string SummaryLine(const std::string& name, const FilterOutcome& o) {
  char index[32];
  std::snprintf(index, sizeof index, "%.2f", o.index);
  std::string line = name + "\t" + std::to_string(static_cast<int>(o.level)) + "\t" + index + "\t";
  for (size_t i = 0; i < o.indicators.size(); ++i) line += (i ? "; " : "") + o.indicators[i];
  return line;
}

// Which result headers were read, from which line, and what they said about the From.
std::string AuthenticationExplanation(const FilterOutcome& o) {
  if (o.trust.Empty())
    return "authentication results: not read (no trusted server ids: --trust-authserv, or the account's)\n";
  std::string text = "authentication results: trusted " + AuthservTrustText(o.trust) +
                     (o.trustGiven ? " (--trust-authserv)" : " (the account's)") + "\n";
  for (const UsedResultHeader& used : o.auth.used)
    text += "  line " + std::to_string(used.line) + (used.readable ? ": " : " (unreadable): ") + used.text + "\n";
  if (o.auth.used.empty()) {
    const std::optional<std::string>& topmost = o.auth.topmostAuthservId;
    text += "  none written by a trusted server (topmost result header: " +
            (topmost ? (topmost->empty() ? std::string("without id") : *topmost) : std::string("none")) + ")\n";
  }
  const std::string from = o.auth.fromAddress.empty() ? std::string("From") : "From " + o.auth.fromAddress;
  text += "  " + from + ": " + (o.auth.fromAuthenticated ? "authenticated, " : "not authenticated, ") + o.auth.verdict + "\n";
  for (const std::string& note : o.auth.whitelistNotes) text += "  " + note + "\n";
  for (const std::string& match : o.auth.whitelistMatches) text += "  " + match + "\n";
  return text;
}

// Each input's share of the index the learned weighting set, largest first.
std::string WeightingExplanation(const FilterOutcome& o) {
  std::string text;
  if (!o.shares.empty()) {
    std::vector<InputShare> shares = o.shares;
    std::stable_sort(shares.begin(), shares.end(),
                     [](const InputShare& a, const InputShare& b) { return std::fabs(a.share) > std::fabs(b.share); });
    char line[200];
    text += "learned weighting (spam log-odds = index - 0.5; the indicator lines add their bonus after it):\n";
    std::snprintf(line, sizeof line, "  %9s %9s %9s  %s\n", "share", "input", "weight", "name");
    text += line;
    double total = 0;
    for (const InputShare& s : shares) {
      std::snprintf(line, sizeof line, "  %+9.4f %9.4f %9.4f  ", s.share, s.value, s.weight);
      text += line + s.name + "\n";
      total += s.share;
    }
    std::snprintf(line, sizeof line, "  %+9.4f = the index before the indicator bonus\n", total);
    text += line;
  }
  if (o.learning) {
    text += "automatic learning: ";
    text += o.autoLearn ? (*o.autoLearn == MessageClass::Spam ? "would learn it as spam" : "would learn it as ham")
                        : "would leave it";
    const AutoLearnFacts& f = o.autoLearnFacts;
    char learner[32] = "silent";
    if (f.learnerProbability) std::snprintf(learner, sizeof learner, "%.1f %% spam", *f.learnerProbability * 100);
    char facts[160];
    std::snprintf(facts, sizeof facts, " (rules' index %.2f, learner %s, From %s)\n", f.ruleIndex, learner,
                  f.fromAuthenticated ? "authenticated" : "not authenticated");
    text += facts;
  }
  return text;
}

// Every change of the index in order, then the verdict: enough to tell why a message
// scored what it did.
std::string Explanation(const FilterOutcome& o) {
  std::string text;
  char line[160];
  std::snprintf(line, sizeof line, "%-20s %9s %9s  %s\n", "step", "amount", "total", "rule");
  text += line;
  for (const IndexChange& change : o.changes) {
    std::snprintf(line, sizeof line, "%-20s %+9.4f %9.4f  ", change.step.c_str(), change.amount, change.total);
    text += line + change.name + (change.network ? " (network answer)" : "") + "\n";
  }
  if (o.changes.empty()) text += "(no rule changed the index)\n";
  text += WeightingExplanation(o);
  text += "verdict: level " + std::to_string(static_cast<int>(o.level)) + ", " +
          (o.status.empty() ? std::string("no status line (quarantined as a suspected virus)") : o.status) + "\n";
  return text + AuthenticationExplanation(o);
}

// The filter keeps its safety copies in the program folder's TEMP; a scratch folder
// keeps the user's data folder untouched by a command-line run.
struct ScratchFolder {
  ScratchFolder() {
    std::string tmpl = (fs::temp_directory_path() / "korvant-filter-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot create a scratch folder");
    path = tmpl;
    MakePrivateFolder((path / "TEMP").string());
    ProgramFolder::Set(path);
  }
  ~ScratchFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

Settings LoadedSettings(const std::string& dataFolder) {
  SettingsModel model;
  LoadSettings(dataFolder + "KORVANT.CFG", model, [](const std::string&) {});
  LoadOptions(dataFolder + "KORVANT.INI", model, [](const std::string&) {});  // name servers, zones, search host
  return model.Snapshot();
}

int FilterOne(const FilterOptions& options, const Settings& settings) {
  std::string bytes;
  if (options.input == "-") {
    bytes = StandardInputText();
  } else if (auto read = ReadTextFile(options.input)) {
    bytes = std::move(*read);
  } else {
    std::cerr << "korvant filter: cannot read " << options.input << "\n";
    return 255;
  }
  const FilterOutcome outcome =
      RunFilter(MessageTextOf(std::move(bytes), options.input, options.receivedFrom), settings, options);
  if (options.explain) {
    std::cout << Explanation(outcome);
  } else if (options.summary) {
    std::cout << SummaryLine(options.input, outcome) << "\n";
  } else {
    std::cout.write(outcome.text.data(), static_cast<std::streamsize>(outcome.text.size()));
  }
  return static_cast<int>(outcome.level);
}

int FilterBatch(const FilterOptions& options, const Settings& settings) {
  if (!fs::is_directory(options.batchDir)) {
    std::cerr << "korvant filter: " << options.batchDir << " is not a folder\n";
    return 255;
  }
  // Start-up work, not the first message's.
  WarmUpFilter(options.learning, [&options](const std::string& line) {
    if (options.debug) std::cerr << line << "\n";
  });
  int perLevel[kLevelCount] = {};
  int messages = 0, unreadable = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto paths = ScanNamedTree(options.batchDir, "*");
  ProgressLine progress("Filtering", paths.size());
  const bool outputOnTerminal = ::isatty(STDOUT_FILENO) == 1;  // then the line makes room for each result
  for (const auto& path : paths) {
    auto bytes = ReadTextFile(path);
    std::string text;
    try {
      if (bytes) text = MessageTextOf(std::move(*bytes), path, options.receivedFrom);
    } catch (const ECipherException&) {
    }
    if (text.empty()) {
      ++unreadable;
      progress.Advance();
      continue;
    }
    const auto filterStart = std::chrono::steady_clock::now();
    const FilterOutcome outcome = RunFilter(std::move(text), settings, options);
    const double milliseconds =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - filterStart).count();
    ++perLevel[static_cast<int>(outcome.level)];
    ++messages;
    // The filter time of this message (ms) follows the summary columns.
    if (outputOnTerminal) progress.Clear();
    std::printf("%s\t%.3f\n", SummaryLine(path, outcome).c_str(), milliseconds);
    if (options.explain) std::printf("%s\n", Explanation(outcome).c_str());
    progress.Advance();
  }
  progress.Clear();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << "messages " << messages << ", unreadable " << unreadable;
  for (int level = 0; level < kLevelCount; ++level) std::cout << ", level " << level << " " << perLevel[level];
  std::printf("; %.1f messages/second\n", seconds > 0 ? messages / seconds : 0.0);
  return 0;
}
}  // namespace

void RegisterFilterCommand(CLI::App& app, CommandContext& ctx) {
  auto options = std::make_shared<FilterOptions>();
  auto* cmd = app.add_subcommand("filter", "Filter message files and print the result (exit status = spam level)");
  auto* input = cmd->add_option("FILE", options->input, "Message file (.eml, mbox with one message, .ZOK) or - for stdin");
  auto* batch = cmd->add_option("--batch", options->batchDir, "Filter every file below this folder; one summary line each");
  input->excludes(batch);
  auto* summary = cmd->add_flag("--summary", options->summary, "Print level, index and indicators instead of the message");
  cmd->add_flag("--explain", options->explain,
                "Print every change of the spam index in order (step, amount, running total, rule), then the verdict, "
                "instead of the message; with --batch after each summary line")
      ->excludes(summary);
  cmd->add_flag("--no-network", options->noNetwork, "Skip every test that needs DNS or HTTP (mail exchangers, blacklists, newsgroup search)");
  cmd->add_flag("--debug", options->debug, "Print the filter's debug lines on stderr");
  cmd->add_option("--received-from", options->receivedFrom,
                  "Put the receipt line of a fetch from this host on top of a message file, as the daemon does for "
                  "mail of an account on that host (IMAP in place included)");
  auto* trust = cmd->add_option("--trust-authserv", options->trustText,
                  "Judge the From by the Authentication-Results of these servers (ids separated by commas; \"no-id\": "
                  "the topmost result header written without id), instead of those of the account named in the "
                  "message's receipt line; \"\" reads none");
  AddDataDirOption(*cmd, ctx);
  cmd->callback([&ctx, options, input, batch, trust] {
    ctx.action = [&ctx, options, input, batch, trust] {
      if (input->count() == 0 && batch->count() == 0) {
        std::cerr << "korvant filter: give a FILE or --batch DIR\n";
        return 255;
      }
      if (trust->count() > 0) {
        std::string error;
        options->trust = ParseAuthservTrust(options->trustText, &error);
        if (!options->trust) {
          std::cerr << "korvant filter: --trust-authserv: " << error << "\n";
          return 255;
        }
      }
      ResolveDataDir(ctx);
      const Settings settings = LoadedSettings(ProgramFolder::Get());
      // The daemon logs these at its start; a run by hand says them where its user looks.
      for (const std::string& problem : NetworkSettingsProblems(settings)) std::cerr << "korvant filter: " << problem << "\n";
      if (SwitchesOf(settings).EnableBayesianFilter)
        options->learning = std::make_shared<LearnerHandle>(LearningDatabasePath(ProgramFolder::Get()));
      options->reputation = std::make_shared<THandicaps>();
      options->reputation->LoadDatabase(ProgramFolder::Get() + "DATABASE.CFG");
      options->reputation->Detach();  // read, never written from here
      ScratchFolder scratch;
      return options->batchDir.empty() ? FilterOne(*options, settings) : FilterBatch(*options, settings);
    };
  });
}

}  // namespace korvant
