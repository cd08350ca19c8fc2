// korvant learn: teaches the learning filter from mail the user has sorted (files, or the
// folders of an IMAP account), or makes it forget messages again.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <optional>
#include <variant>

#include "app/cmd_learn_imap.h"
#include "app/commands.h"
#include "app/tool_application.h"
#include "app/learn_support.h"
#include "app/message_sources.h"
#include "learn/readiness.h"
#include "base/platform.h"
#include "base/progress_line.h"

namespace korvant {

namespace {

struct LearnOptions {
  std::vector<std::string> spam;
  std::vector<std::string> ham;
  std::vector<std::string> forget;
  std::vector<std::string> sent;
  bool status = false;
  bool prune = false;
  bool resetWeights = false;
  int account = 0;  // 0: the paths are files and folders; else the IMAP account whose folders they name
  int sinceDays = 0;
};

struct LearnTally {
  int learned = 0;
  int relearned = 0;
  int known = 0;
  int forgotten = 0;
  int notKnown = 0;
  int sentCounted = 0;
  int sentKnown = 0;
  int sentOlder = 0;
  int skipped = 0;
  int missingPaths = 0;
};

void Count(LearnTally& tally, LearnResult result) {
  if (result == LearnResult::Learned) ++tally.learned;
  if (result == LearnResult::Relearned) ++tally.relearned;
  if (result == LearnResult::AlreadyKnown) ++tally.known;
}

// Walks each path in turn and calls handle once per readable message. A message with empty text is
// counted as skipped, its problem is printed, and it is neither handled nor advanced on the
// progress line. A path that ForEachMessage reports as absent adds to missingPaths, and the loop
// goes on with the next path.
void RunPaths(const std::vector<std::string>& paths, LearnTally& tally, ProgressLine& progress,
              const std::function<void(const SourceMessage&)>& handle) {
  for (const std::string& path : paths) {
    const bool exists = ForEachMessage(path, [&](const SourceMessage& message) {
      if (message.text.empty()) {
        ++tally.skipped;
        // Clears the progress line before writing the warning to stderr, so the two do not share a
        // line.
        progress.Clear();
        std::cerr << "korvant learn: skipped " << message.name << ": " << message.problem << "\n";
        return;
      }
      handle(message);
      progress.Advance();
    });
    if (!exists) {
      ++tally.missingPaths;
      progress.Clear();
      std::cerr << "korvant learn: " << path << " does not exist\n";
    }
  }
}

// The same for folders of an IMAP account, read over one connection; of sent mail only the
// header fields that name its recipients.
void RunImapFolders(const std::vector<std::string>& folders, ImapClient& client, const Account& account, int sinceDays,
                    bool sentHeaders, LearnTally& tally, ProgressLine& progress,
                    const std::function<void(const SourceMessage&)>& handle) {
  // Unlike RunPaths, there is no empty-text check here: every message the IMAP reader delivers
  // goes to handle.
  const auto each = [&](const SourceMessage& message) {
    handle(message);
    progress.Advance();
  };
  for (const std::string& folder : folders) {
    // The sent-header reader is the only one of the two that is not given account.host.
    const bool exists = sentHeaders ? ForEachImapSentHeader(client, folder, sinceDays, each)
                                    : ForEachImapMessage(client, account.host, folder, sinceDays, each);
    if (!exists) {
      ++tally.missingPaths;
      progress.Clear();
      std::cerr << "korvant learn: the server has no folder " << folder << "\n";
    }
  }
}

// The account the options name, when it is an IMAP account; else why not.
std::variant<Account, std::string> ImapAccountOf(const Settings& settings, int id) {
  // Account IDs are 1-based. With two accounts, IDs 1 and 2 map to indexes 0 and 1, while 0, 3 or
  // a negative ID returns the error text.
  if (id < 1 || static_cast<size_t>(id) > settings.Accounts.size())
    return "there is no account " + std::to_string(id) + " (korvant account list)";
  const Account& account = settings.Accounts[static_cast<size_t>(id - 1)];
  // Any account kind other than Imap is refused with this text.
  if (account.kind != AccountKind::Imap) return "account " + std::to_string(id) + " is a POP3 account; --account needs IMAP";
  return account;
}

// The database line is read fresh from the learner, so it includes everything learned or forgotten
// before the call. The sent line appears only when --sent paths were given.
void PrintSummary(const LearnTally& t, Learner& learner, bool sent) {
  const StoreTotals totals = learner.Totals();
  std::cout << "learned " << t.learned << ", moved to the other class " << t.relearned << ", already known " << t.known
            << ", forgotten " << t.forgotten << ", not known " << t.notKnown << ", skipped " << t.skipped << "\n";
  if (sent) {
    std::cout << "sent messages: " << t.sentCounted << " counted, " << t.sentKnown << " already known";
    if (t.sentOlder > 0) std::cout << ", " << t.sentOlder << " older than the sent messages kept";
    std::cout << "\n";
  }
  std::cout << "database: " << totals.spamMessages << " spam, " << totals.hamMessages << " ham, " << totals.tokens
            << " tokens\n";
}

// Sent mail teaches only who the user writes to, in batches: one transaction each.
class SentBatch {
 public:
  // Sent messages are recorded in groups of this size. For example, 1200 messages give RecordSent
  // calls of 500 and 500 from Add, then 200 from the final Flush in RunLearn.
  static constexpr size_t kMessages = 500;
  SentBatch(Learner& learner, LearnTally& tally) : learner_(learner), tally_(tally) {}
  void Add(const std::string& text) {
    // Parses the message using the learner's correspondents options.
    batch_.push_back(ReadSentMessage(text, learner_.Options().correspondents));
    if (batch_.size() >= kMessages) Flush();
  }
  // Adds the report's counts to the shared tally and empties the batch. RunLearn must call this
  // once after the sent paths, or a final partial batch would never be recorded.
  void Flush() {
    const SentReport report = learner_.Correspondents().RecordSent(batch_);
    tally_.sentCounted += static_cast<int>(report.messages);
    tally_.sentKnown += static_cast<int>(report.alreadyKnown);
    tally_.sentOlder += static_cast<int>(report.older);
    batch_.clear();
  }

 private:
  Learner& learner_;
  LearnTally& tally_;
  std::vector<SentMessage> batch_;
};

std::string LocalTime(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  // localtime_r is the POSIX re-entrant form. The formatted text is 19 characters, which fits the
  // 32-byte buffer.
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

std::string Megabytes(uint64_t bytes) {
  char text[32];
  // Divides by 1024², so 1572864 bytes prints as "1.5 MB".
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

// The rules whose weight moved furthest from the printed 1 come first.
constexpr size_t kMovedRulesShown = 10;

std::string Number(double value) {
  char text[32];
  // Two decimals, so 0.456 prints as "0.46".
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

void PrintWeighting(Learner& learner) {
  const WeightingStatus w = learner.WeightsStatus();
  // A default-constructed FitOptions supplies the minimum spam and ham counts printed when no fit
  // is in force.
  const FitOptions needs;
  std::cout << "labelled messages with rule inputs: " << w.inputsSpam << " spam, " << w.inputsHam << " ham\n";
  if (!w.problem.empty()) std::cout << "learned weighting: " << w.problem << "\n";
  // When no fit is in force, the function stops here and no rule list is printed.
  if (!w.fitted) {
    std::cout << "learned weighting: not in force (needs " << needs.minSpam << " labelled spam and " << needs.minHam
              << " ham); the printed weights and learning step apply\n";
    return;
  }
  std::cout << "learned weighting: in force, fitted " << LocalTime(w.fittedAt) << " on " << w.fittedSpam + w.fittedHam
            << " labelled messages (" << w.fittedSpam << " spam, " << w.fittedHam << " ham), " << w.printedWrong
            << " of them corrections (the printed rules had them on the wrong side)\n";
  std::vector<std::pair<std::string, double>> moved;
  for (const auto& [name, weight] : w.model->Moved()) {
    // Entries whose name starts with '(' are printed at once, in the model's order. Every other
    // entry goes into the ranked list.
    if (name.starts_with('(')) {
      std::cout << "  " << name << ": " << Number(weight) << "\n";
    } else {
      moved.emplace_back(name, weight);
    }
  }
  // Ranks rules by distance from weight 1, largest first. For example, 0.2 (distance 0.8) comes
  // before 1.5 (distance 0.5). The stable sort keeps the model's order among equal distances.
  std::stable_sort(moved.begin(), moved.end(),
                   [](const auto& a, const auto& b) { return std::fabs(a.second - 1) > std::fabs(b.second - 1); });
  // Only the first kMovedRulesShown rules after ranking are printed.
  if (moved.size() > kMovedRulesShown) moved.resize(kMovedRulesShown);
  std::cout << "rules moved most (printed weight 1):\n";
  for (const auto& [name, weight] : moved) std::cout << "  " << Number(weight) << "  " << name << "\n";
}

// First, in plain words: whether the learner is used at all, and what it still lacks.
void PrintReadiness(Learner& learner, const Settings& settings) {
  const StoreTotals totals = learner.Totals();
  const WeightingStatus w = learner.WeightsStatus();
  // Combines the stored message totals with the counts of labelled messages that have rule inputs.
  // ReadinessLines also gets whether the Bayesian filter setting is checked.
  const LearnedCounts counts{totals.spamMessages, totals.hamMessages, w.inputsSpam, w.inputsHam};
  for (const std::string& line : ReadinessLines(settings.EnableBayesianFilter.checked, counts)) std::cout << line << "\n";
}

// Prints readiness first, then store details, known correspondents and the weighting. It always
// returns 0.
int PrintStatus(Learner& learner, const Settings& settings) {
  PrintReadiness(learner, settings);
  const StoreStatus s = learner.Status();
  std::cout << "learned spam: " << s.totals.spamMessages << " (" << s.automaticSpam << " automatically)\n"
            << "learned ham: " << s.totals.hamMessages << " (" << s.automaticHam << " automatically)\n"
            << "tokens: " << s.totals.tokens << "\n"
            << "file: " << learner.Path() << " (" << Megabytes(s.fileBytes) << ")\n"
            << "last learning: "
            << (s.lastLearned == 0 ? std::string("never")
                                   : LocalTime(s.lastLearned) +
                                         (s.lastSource == LearnSource::Automatic ? " (automatic)" : " (by hand)"))
            << "\n"
            << "messages that can be forgotten exactly: " << s.exactMessages << "\n";
  const CorrespondentTotals known = learner.Correspondents().Totals();
  std::cout << "known correspondents: " << known.correspondents << " (from " << known.sentMessages
            << " sent messages known)\n";
  PrintWeighting(learner);
  return 0;
}

// Status is printed after the reset, so it already shows the state with no fit in force.
int ResetWeights(Learner& learner, const Settings& settings) {
  learner.ResetWeights();
  std::cout << "learned weighting reset: the printed weights apply until enough mail is labelled again\n";
  return PrintStatus(learner, settings);
}

int PrintPruned(Learner& learner, const Settings& settings) {
  // Prunes with compaction and reports the three removal counts before printing status.
  const PruneReport report = learner.Prune(/*compact=*/true);
  std::cout << "pruned " << report.tokensRemoved << " tokens and the token lists of " << report.tokenListsDropped
            << " messages, " << report.correspondentRowsRemoved << " correspondents and sent messages\n";
  return PrintStatus(learner, settings);
}

// Opens the learning database first. --reset-weights, then --prune, then --status win in that
// order and return before any path is read, even when paths were also given. Any exception from
// opening or from these actions ends the run with 255.
int RunLearn(const LearnOptions& options) {
  const std::string folder = ProgramFolder::Get();
  const Settings settings = FolderSettingsOf(folder);
  std::unique_ptr<Learner> learner;
  try {
    learner = std::make_unique<Learner>(LearningDatabasePath(folder));
    if (options.resetWeights) return ResetWeights(*learner, settings);
    if (options.prune) return PrintPruned(*learner, settings);
    if (options.status) return PrintStatus(*learner, settings);
  } catch (const std::exception& e) {
    std::cerr << "korvant learn: " << e.what() << "\n";
    return 255;
  }
  std::optional<Account> account;
  // Locals are destroyed in reverse order of declaration, so declaring qt before client means the
  // client is destroyed before qt.
  std::optional<ToolApplication> qt;  // before the client, which must go first
  std::unique_ptr<ImapClient> client;
  if (options.account > 0) {
    // The ToolApplication is created only for IMAP mode.
    qt.emplace();
    auto found = ImapAccountOf(settings, options.account);
    if (auto* error = std::get_if<std::string>(&found)) {
      std::cerr << "korvant learn: " << *error << "\n";
      return 255;
    }
    // Copies the account out of the variant, because RunImapFolders later reads it through
    // *account.
    account = std::get<Account>(found);
    try {
      client = ConnectToImapAccount(*account, settings, folder);
    } catch (const std::exception& e) {
      std::cerr << "korvant learn: " << account->user << "@" << account->host << ": " << e.what() << "\n";
      return 255;
    }
  }
  LearnTally tally;
  {
    // Messages of mbox files and folders are counted only as they are read: no total.
    ProgressLine progress("Learning", 0);
    auto run = [&](const std::vector<std::string>& paths, const std::function<void(const SourceMessage&)>& handle,
                   bool sentHeaders = false) {
      // With a client, every option, --sent included, names IMAP folders. Without one, each is a
      // file or folder path.
      if (client) {
        RunImapFolders(paths, *client, *account, options.sinceDays, sentHeaders, tally, progress, handle);
      } else {
        RunPaths(paths, tally, progress, handle);
      }
    };
    auto learnAs = [&](MessageClass cls) {
      // Captures cls by value, because the outer call returns before the inner lambda runs;
      // everything else is captured by reference. Refit::Later defers the weighting fit to the
      // single Refit after all paths.
      return [&, cls](const SourceMessage& m) {
        Count(tally, LearnMessage(*learner, m.text, cls, settings, m.digest, Refit::Later));
      };
    };
    SentBatch sent(*learner, tally);
    try {
      // The four groups run in this fixed order: spam, ham, forget, then sent.
      run(options.spam, learnAs(MessageClass::Spam));
      run(options.ham, learnAs(MessageClass::Ham));
      run(options.forget, [&](const SourceMessage& m) {
        // ForgetMessage's result picks which counter to increment: forgotten when true, notKnown
        // when false.
        ++(ForgetMessage(*learner, m.text, settings, m.digest) ? tally.forgotten : tally.notKnown);
      });
      run(options.sent, [&](const SourceMessage& m) { sent.Add(m.text); }, /*sentHeaders=*/true);
      // Records the sent messages left over from the last partial batch.
      sent.Flush();
    } catch (const std::exception& e) {
      progress.Clear();
      std::cerr << "korvant learn: " << e.what() << "\n";
      PrintSummary(tally, *learner, !options.sent.empty());
      return 255;
    }
  }
  // Logs out only after the progress scope has closed, that is, once every path has been
  // processed.
  if (client) client->Logout();
  try {
    learner->Refit();  // once for the whole run: the order of the messages does not matter
  } catch (const std::exception& e) {
    std::cerr << "korvant learn: the learned weighting was not fitted: " << e.what() << "\n";
  }
  PrintSummary(tally, *learner, !options.sent.empty());
  PrintReadiness(*learner, settings);
  // Returns 1 when any message was skipped or any path or folder was missing, and 0 otherwise.
  return tally.skipped > 0 || tally.missingPaths > 0 ? 1 : 0;
}

}  // namespace

void RegisterLearnCommand(CLI::App& app, CommandContext& ctx) {
  // Held by shared_ptr so both lambdas below keep the options alive after this function returns.
  auto options = std::make_shared<LearnOptions>();
  auto* cmd = app.add_subcommand("learn", "Teach the learning filter spam and ham (files, folders, mbox, Maildir, or the folders of an IMAP account)");
  auto* spam = cmd->add_option("--spam", options->spam, "Messages that are spam");
  auto* ham = cmd->add_option("--ham", options->ham, "Messages that are not spam");
  auto* forget = cmd->add_option("--forget", options->forget, "Messages to unlearn");
  auto* sent = cmd->add_option("--sent", options->sent,
                               "Mail you sent: its To, Cc and Bcc become known correspondents (only their headers are read)");
  cmd->add_flag("--status", options->status, "Print what the database holds and when it last learned");
  cmd->add_flag("--reset-weights", options->resetWeights,
                "Go back to the printed rule weights and forget the labelled messages' rule inputs (tokens stay)");
  cmd->add_flag("--prune", options->prune, "Expire old rare tokens and old token lists now, and shrink the file");
  auto* account = cmd->add_option("--account", options->account,
                                  "An IMAP account (ID from `korvant account list`): --spam, --ham and --forget name its "
                                  "folders, read without changing anything on the server");
  // Must be positive when given. The default of 0 leaves RunLearn reading files and folders.
  account->check(CLI::PositiveNumber);
  cmd->add_option("--since", options->sinceDays, "With --account: only the messages of the last DAYS days")
      ->check(CLI::PositiveNumber)
      ->needs(account);
  AddDataDirOption(*cmd, ctx);
  // The parse callback only stores the action in ctx, so the learning itself runs when ctx.action
  // is invoked.
  cmd->callback([&ctx, options, spam, ham, forget, sent] {
    ctx.action = [&ctx, options, spam, ham, forget, sent] {
      // Refuses to run unless at least one path option was given or one of the three flags is set.
      if (spam->count() + ham->count() + forget->count() + sent->count() == 0 && !options->status && !options->prune &&
          !options->resetWeights) {
        std::cerr << "korvant learn: give --spam PATH..., --ham PATH..., --forget PATH..., --sent PATH..., --status, "
                     "--prune or --reset-weights\n";
        return 255;
      }
      // Resolves the data directory first, because RunLearn reads ProgramFolder::Get().
      ResolveDataDir(ctx);
      return RunLearn(*options);
    };
  });
}

}  // namespace korvant
