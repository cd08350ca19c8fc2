/*
 * Lists, finds, releases and deletes the spam KORVANT stored. Each *.ZOK file under SPAM/ is
 * described from its name and header, and the IMAP Junk entries are appended after them. A release
 * rewrites a stored file's header back into an ordinary message, writes it to MAIL/ and only then
 * removes the SPAM/ file. Entries that carry an account go to the IMAP functions for release and
 * are refused for deletion. ReadStatus recovers the level from the status line both when listing
 * and when releasing.
 */
#include "app/spam_folder.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "app/imap_spam.h"
#include "app/learn_support.h"
#include "base/dates.h"
#include "base/files.h"
#include "filter/verdict.h"
#include "learn/readable_message.h"
#include "store/cipher.h"
#include "store/message_file.h"
#include "store/message_store.h"

namespace korvant {

namespace {
namespace fs = std::filesystem;

constexpr std::string_view kStatusPrefix = "X-KORVANT-Status: ";
constexpr std::string_view kReleasedHeader = "X-KORVANT-Released: ";
// A mail client's rule that files our spam verdicts as junk must not file it again.
constexpr std::string_view kReleasedStatus = "X-KORVANT-Status: THIS MESSAGE IS NOT SPAM (RELEASED)";

std::string HeaderValue(const StringList& lines, size_t headerEnd, std::string_view name) {
  for (size_t i = 0; i < headerEnd; ++i) {
    // The colon must follow the name directly, compared without regard to case, so "From" does not
    // match "From-X:"; the first match in the header wins, and a folded continuation is not
    // included.
    if (lines[i].size() > name.size() && lines[i][name.size()] == ':' && StartsWithCaseless(lines[i], name))
      return Trim(std::string_view(lines[i]).substr(name.size() + 1));
  }
  return {};
}

// Level and index from "X-KORVANT-Status: THIS MESSAGE IS ... (INDEX=12.40)".
void ReadStatus(const std::string& status, StoredSpam& spam) {
  // Levels are tried from the highest down, and the first whose status text (without the prefix)
  // begins the value wins; a value matching no level leaves level at -1.
  for (int level = kLevelCount - 1; level >= 0; --level) {
    const std::string_view text = StatusText(static_cast<SpamLevel>(level)).substr(kStatusPrefix.size());
    if (!status.starts_with(text)) continue;
    spam.level = level;
    // In "... (INDEX=12.40)" the text between the first '(' after the level text and the last ')'
    // is "INDEX=12.40", cut to "12.40"; "(BLACKLISTED)" stays "BLACKLISTED".
    const size_t open = status.find('(', text.size());
    const size_t close = status.rfind(')');
    if (open != std::string::npos && close > open) {
      spam.index = status.substr(open + 1, close - open - 1);
      if (spam.index.starts_with("INDEX=")) spam.index.erase(0, 6);
    }
    return;
  }
}

std::string DateOfName(const std::string& id) {
  // "yyyymmdd-hhnnss-..."
  if (id.size() < 15 || id[8] != '-') return {};
  return id.substr(0, 4) + "-" + id.substr(4, 2) + "-" + id.substr(6, 2) + " " + id.substr(9, 2) + ":" + id.substr(11, 2) +
         ":" + id.substr(13, 2);
}

StoredSpam Describe(const std::string& path) {
  StoredSpam spam;
  spam.path = path;
  spam.id = fs::path(path).stem().string();
  spam.date = DateOfName(spam.id);
  const std::optional<std::string> text = ReadMessageFile(path);
  // An unreadable file keeps only its path, id and date, with level -1.
  if (!text) return spam;
  const StringList lines = SplitLines(*text);
  const size_t headerEnd = HeaderLineCount(lines);
  ReadStatus(HeaderValue(lines, headerEnd, "X-KORVANT-Status"), spam);
  spam.sender = DecodedHeaderValue(HeaderValue(lines, headerEnd, "From"));
  spam.subject = DecodedHeaderValue(HeaderValue(lines, headerEnd, "Subject"));
  return spam;
}

}  // namespace

std::vector<StoredSpam> ListStoredSpam(const std::string& programFolder) {
  std::vector<StoredSpam> all;
  for (const std::string& path : ScanTree(programFolder + "SPAM/", "*.ZOK")) all.push_back(Describe(path));
  // Ids begin with the storing time, so ids in descending order put the newest first; only the
  // SPAM/ files are sorted, and the IMAP entries follow in their own order.
  std::sort(all.begin(), all.end(), [](const StoredSpam& a, const StoredSpam& b) { return a.id > b.id; });
  for (StoredSpam& spam : ListImapSpam(programFolder)) all.push_back(std::move(spam));
  return all;
}

std::optional<StoredSpam> FindStoredSpam(const std::vector<StoredSpam>& all, const std::string& id) {
  // A whole id wins over the ids it begins ("imap-1" and "imap-12").
  for (const StoredSpam& spam : all) {
    if (spam.id == id) return spam;
  }
  std::optional<StoredSpam> found;
  for (const StoredSpam& spam : all) {
    // An empty id matches no prefix, so it finds only an entry whose id is itself empty.
    if (!id.empty() && spam.id.starts_with(id)) {
      // Two entries that both begin with the id give nothing rather than a guess.
      if (found) return std::nullopt;  // ambiguous
      found = spam;
    }
  }
  return found;
}

std::optional<std::string> UnrewrittenSubject(const std::string& subject, const std::string& subjectTemplate) {
  const size_t value = subjectTemplate.find("%s");
  // Only a template with exactly one "%s" can be undone; none, or two or more, give nothing.
  if (value == std::string::npos || subjectTemplate.find("%s", value + 2) != std::string::npos) return std::nullopt;
  // With a template of "[SPAM] %s" whose text ApplySubjectTemplate leaves as is, before is "[SPAM]
  // " and after is empty, so "[SPAM] Hello" gives "Hello".
  const std::string before = ApplySubjectTemplate(subjectTemplate.substr(0, value), "");
  const std::string after = ApplySubjectTemplate(subjectTemplate.substr(value + 2), "");
  // A subject that is too short, or not framed by both parts, gives nothing and is left as stored.
  if (subject.size() < before.size() + after.size() || !subject.starts_with(before) || !subject.ends_with(after))
    return std::nullopt;
  return subject.substr(before.size(), subject.size() - before.size() - after.size());
}

std::string ReleasedText(const std::string& storedText, const Settings& settings) {
  StringList lines = SplitLines(storedText);
  size_t headerEnd = HeaderLineCount(lines);
  StoredSpam status;
  ReadStatus(HeaderValue(lines, headerEnd, "X-KORVANT-Status"), status);
  // A message with no status line (level -1), or whose level did not rewrite subjects, keeps its
  // subject.
  if (status.level >= 0 && settings.Levels[static_cast<size_t>(status.level)].alterSubject) {
    const std::string& subjectTemplate = settings.Levels[static_cast<size_t>(status.level)].subjectTemplate;
    for (size_t i = 0; i < headerEnd; ++i) {
      // Only the first Subject line is looked at, and only its first physical line; the loop stops
      // there either way.
      if (!StartsWithCaseless(lines[i], "subject:")) continue;
      const std::string value = Trim(std::string_view(lines[i]).substr(8));
      if (const auto original = UnrewrittenSubject(value, subjectTemplate)) lines[i] = "Subject: " + *original;
      break;
    }
  }
  for (size_t i = 0; i < headerEnd; ++i) {
    if (!StartsWithCaseless(lines[i], kStatusPrefix)) continue;
    // Every status line in the header is replaced, not only the first.
    lines[i] = kReleasedStatus;
    // A folded status line has no continuation of its own any more.
    while (i + 1 < headerEnd && !lines[i + 1].empty() && (lines[i + 1][0] == ' ' || lines[i + 1][0] == '\t')) {
      // Each erase shifts the lines up, so headerEnd drops with it to keep the header's bound
      // correct for the loop.
      lines.erase(lines.begin() + static_cast<long>(i) + 1);
      --headerEnd;
    }
  }
  // Inserted only after both loops, so their header indexes were never shifted by it.
  lines.insert(lines.begin(), std::string(kReleasedHeader) + GetMailDate());
  return JoinLines(WithFinalDot(std::move(lines)));
}

ReleaseOutcome ReleaseStoredSpam(const StoredSpam& spam, const Settings& settings, const std::string& programFolder,
                                 Learner* learner) {
  if (!spam.account.empty()) return ReleaseImapSpam(spam, settings, programFolder, learner);
  const std::optional<std::string> stored = ReadMessageFile(spam.path);
  // An unreadable file throws before anything is written.
  if (!stored) throw std::runtime_error("cannot read " + spam.path);
  const std::string text = ReleasedText(*stored, settings);
  ReleaseOutcome outcome;
  outcome.mailPath = programFolder + "MAIL/" + MessageFileName(text);
  if (const FolderOutcome made = MakePrivateFolder(programFolder + "MAIL"); !made.problem.empty())
    throw std::runtime_error(made.problem);
  // Written before the SPAM/ file is removed; when encryption is on, the encoded text is stored
  // with a trailing CRLF.
  WriteFileAtomic(outcome.mailPath, settings.EncryptMessages ? Encode(text, kStoreCipher) + "\r\n" : text);
  // The throwing overload: if removal fails, the message stays in both folders and the release
  // throws.
  fs::remove(spam.path);
  try {
    // A failed learning is only reported in learnError; the move stands.
    if (learner) outcome.learned = LearnMessage(*learner, text, MessageClass::Ham, settings);
  } catch (const std::exception& e) {
    outcome.learnError = e.what();
  }
  return outcome;
}

bool DeleteStoredSpam(const StoredSpam& spam) {
  if (!spam.account.empty())
    throw std::runtime_error("it lies in " + spam.folder + " of " + spam.account +
                             "; delete it there with your mail program (KORVANT never deletes mail on the server)");
  std::error_code error;
  // Also false when the file was already gone, since remove then returns false.
  return fs::remove(spam.path, error) && !error;
}

}  // namespace korvant
