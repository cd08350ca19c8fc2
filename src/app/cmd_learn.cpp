// korvant learn: teaches the learning filter from mail the user has sorted, or makes it
// forget messages again.

#include <iostream>

#include "app/commands.h"
#include "app/learn_support.h"
#include "app/message_sources.h"
#include "base/platform.h"
#include "base/progress_line.h"
#include "store/options_file.h"
#include "store/settings_file.h"

namespace korvant {

namespace {

struct LearnOptions {
  std::vector<std::string> spam;
  std::vector<std::string> ham;
  std::vector<std::string> forget;
};

struct LearnTally {
  int learned = 0;
  int relearned = 0;
  int known = 0;
  int forgotten = 0;
  int notKnown = 0;
  int skipped = 0;
  int missingPaths = 0;
};

Settings FolderSettings(const std::string& folder) {
  SettingsModel model;
  LoadSettings(folder + "KORVANT.CFG", model, [](const std::string&) {});
  LoadOptions(folder + "KORVANT.INI", model, [](const std::string&) {});
  return model.Snapshot();
}

void Count(LearnTally& tally, LearnResult result) {
  if (result == LearnResult::Learned) ++tally.learned;
  if (result == LearnResult::Relearned) ++tally.relearned;
  if (result == LearnResult::AlreadyKnown) ++tally.known;
}

void RunPaths(const std::vector<std::string>& paths, LearnTally& tally, ProgressLine& progress,
              const std::function<void(const SourceMessage&)>& handle) {
  for (const std::string& path : paths) {
    const bool exists = ForEachMessage(path, [&](const SourceMessage& message) {
      if (message.text.empty()) {
        ++tally.skipped;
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

void PrintSummary(const LearnTally& t, Learner& learner) {
  const StoreTotals totals = learner.Totals();
  std::cout << "learned " << t.learned << ", moved to the other class " << t.relearned << ", already known " << t.known
            << ", forgotten " << t.forgotten << ", not known " << t.notKnown << ", skipped " << t.skipped << "\n"
            << "database: " << totals.spamMessages << " spam, " << totals.hamMessages << " ham, " << totals.tokens
            << " tokens\n";
}

int RunLearn(const LearnOptions& options) {
  const std::string folder = ProgramFolder::Get();
  const Settings settings = FolderSettings(folder);
  std::unique_ptr<Learner> learner;
  try {
    learner = std::make_unique<Learner>(LearningDatabasePath(folder));
  } catch (const std::exception& e) {
    std::cerr << "korvant learn: " << e.what() << "\n";
    return 255;
  }
  LearnTally tally;
  {
    // Messages of mbox files and folders are counted only as they are read: no total.
    ProgressLine progress("Learning", 0);
    auto learnAs = [&](MessageClass cls) {
      return [&, cls](const SourceMessage& m) { Count(tally, LearnMessage(*learner, m.text, cls, settings)); };
    };
    try {
      RunPaths(options.spam, tally, progress, learnAs(MessageClass::Spam));
      RunPaths(options.ham, tally, progress, learnAs(MessageClass::Ham));
      RunPaths(options.forget, tally, progress, [&](const SourceMessage& m) {
        ++(learner->Forget(MessageDigest(m.text)) ? tally.forgotten : tally.notKnown);
      });
    } catch (const std::exception& e) {
      progress.Clear();
      std::cerr << "korvant learn: " << e.what() << "\n";
      PrintSummary(tally, *learner);
      return 255;
    }
  }
  PrintSummary(tally, *learner);
  return tally.skipped > 0 || tally.missingPaths > 0 ? 1 : 0;
}

}  // namespace

void RegisterLearnCommand(CLI::App& app, CommandContext& ctx) {
  auto options = std::make_shared<LearnOptions>();
  auto* cmd = app.add_subcommand("learn", "Teach the learning filter spam and ham (files, folders, mbox, Maildir)");
  auto* spam = cmd->add_option("--spam", options->spam, "Messages that are spam");
  auto* ham = cmd->add_option("--ham", options->ham, "Messages that are not spam");
  auto* forget = cmd->add_option("--forget", options->forget, "Messages to unlearn");
  AddDataDirOption(*cmd, ctx);
  cmd->callback([&ctx, options, spam, ham, forget] {
    ctx.action = [&ctx, options, spam, ham, forget] {
      if (spam->count() + ham->count() + forget->count() == 0) {
        std::cerr << "korvant learn: give --spam PATH..., --ham PATH... or --forget PATH...\n";
        return 255;
      }
      ResolveDataDir(ctx);
      return RunLearn(*options);
    };
  });
}

}  // namespace korvant
