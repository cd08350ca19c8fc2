// korvant spam: the stored spam of SPAM/ and of IMAP Junk folders, listed, given back to the
// mail client or the INBOX, or deleted (SPAM/ only).
#include <algorithm>
#include <iostream>

#include "app/commands.h"
#include "app/learn_support.h"
#include "app/spam_folder.h"
#include "base/debug_log.h"
#include "base/platform.h"
#include "app/tool_application.h"

namespace korvant {

namespace {

// The data folder's DEBUG.TXT; a log that cannot be written costs the user nothing here.
void Log(const std::string& line) {
  try {
    DebugLog(ProgramFolder::Path("DEBUG.TXT")).Write(line);
  } catch (const std::exception&) {
  }
}

int ListSpam() {
  const auto all = ListStoredSpam(ProgramFolder::Get());
  // The account column comes only with IMAP accounts' spam, so the list of SPAM/ reads as it always did.
  const bool imap = std::any_of(all.begin(), all.end(), [](const StoredSpam& s) { return !s.account.empty(); });
  std::cout << "ID\tDATE\tLEVEL\tINDEX\tSENDER\tSUBJECT" << (imap ? "\tWHERE" : "") << "\n";
  size_t inFolders = 0;
  for (const StoredSpam& s : all) {
    std::cout << s.id << "\t" << s.date << "\t" << (s.level < 0 ? std::string("?") : std::to_string(s.level)) << "\t"
              << s.index << "\t" << s.sender << "\t" << s.subject;
    if (imap) std::cout << "\t" << (s.account.empty() ? std::string("SPAM/") : s.folder + " of " + s.account);
    std::cout << "\n";
    inFolders += s.account.empty() ? 0 : 1;
  }
  std::cout << all.size() - inFolders << " stored";
  if (imap) std::cout << ", " << inFolders << " in IMAP Junk folders";
  std::cout << "\n";
  return 0;
}

// Each id names one stored message (a unique beginning of it is enough).
template <typename Action>
int ForEachId(const std::vector<std::string>& ids, const char* verb, Action action) {
  const auto all = ListStoredSpam(ProgramFolder::Get());
  int failures = 0;
  for (const std::string& id : ids) {
    const std::optional<StoredSpam> spam = FindStoredSpam(all, id);
    if (!spam) {
      std::cerr << "korvant spam " << verb << ": no single stored message has the ID " << id << "\n";
      ++failures;
      continue;
    }
    try {
      action(*spam);
    } catch (const std::exception& e) {
      std::cerr << "korvant spam " << verb << ": " << spam->id << ": " << e.what() << "\n";
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}

std::unique_ptr<Learner> OpenLearner(const std::string& folder) {
  try {
    return std::make_unique<Learner>(LearningDatabasePath(folder));
  } catch (const std::exception& e) {
    std::cerr << "korvant spam release: not learned as ham: " << e.what() << "\n";
    return nullptr;
  }
}

int ReleaseSpam(const std::vector<std::string>& ids) {
  const ToolApplication qt;  // a release from an IMAP Junk folder talks to the server
  const std::string folder = ProgramFolder::Get();
  const Settings settings = FolderSettingsOf(folder);
  std::unique_ptr<Learner> learner = OpenLearner(folder);
  return ForEachId(ids, "release", [&](const StoredSpam& spam) {
    const ReleaseOutcome outcome = ReleaseStoredSpam(spam, settings, folder, learner.get());
    const std::string line = "Released stored spam " + spam.id + " to " + outcome.mailPath +
                             (outcome.learned ? " and learned it as ham" : "") +
                             (outcome.learnError.empty() ? "" : " (not learned: " + outcome.learnError + ")");
    Log(line);
    std::cout << line << "\n";
  });
}

int DeleteSpam(const std::vector<std::string>& ids) {
  return ForEachId(ids, "delete", [](const StoredSpam& spam) {
    if (!DeleteStoredSpam(spam)) throw std::runtime_error("cannot be removed");  // throws itself for IMAP
    Log("Deleted stored spam " + spam.id);
    std::cout << "Deleted " << spam.id << "\n";
  });
}

}  // namespace

void RegisterSpamCommand(CLI::App& app, CommandContext& ctx) {
  auto* cmd = app.add_subcommand("spam", "The stored spam of SPAM/: list, release to the mail client, delete");
  cmd->require_subcommand(1);
  auto ids = std::make_shared<std::vector<std::string>>();
  auto* list = cmd->add_subcommand("list", "ID, date, level, index, sender and subject of each stored spam");
  auto* release = cmd->add_subcommand("release", "Move to MAIL/ with the subject restored, and learn as ham");
  auto* remove = cmd->add_subcommand("delete", "Delete stored spam");
  release->add_option("ID", *ids, "IDs from `korvant spam list` (a unique beginning is enough)")->required();
  remove->add_option("ID", *ids, "IDs from `korvant spam list` (a unique beginning is enough)")->required();
  for (CLI::App* sub : {cmd, list, release, remove}) AddDataDirOption(*sub, ctx);
  list->callback([&ctx] { ctx.action = [&ctx] { ResolveDataDir(ctx); return ListSpam(); }; });
  release->callback([&ctx, ids] { ctx.action = [&ctx, ids] { ResolveDataDir(ctx); return ReleaseSpam(*ids); }; });
  remove->callback([&ctx, ids] { ctx.action = [&ctx, ids] { ResolveDataDir(ctx); return DeleteSpam(*ids); }; });
}

}  // namespace korvant
