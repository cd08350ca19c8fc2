#include "store/message_store.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/dates.h"
#include "base/digest.h"
#include "base/files.h"
#include "base/platform.h"
#include "store/cipher.h"
#include "store/message_file.h"

namespace korvant {

std::string ApplySubjectTemplate(const std::string& subjectTemplate, const std::string& value) {
  std::string out;
  for (size_t i = 0; i < subjectTemplate.size(); ++i) {
    const char c = subjectTemplate[i];
    const char next = i + 1 < subjectTemplate.size() ? subjectTemplate[i + 1] : '\0';
    if (c == '%' && next == 's') {
      out += value, ++i;
    } else if (c == '%' && next == '%') {
      out += '%', ++i;
    } else {
      out += c;
    }
  }
  return out;
}

void RewriteSubject(StringList& lines, const std::string& subjectTemplate) {
  const size_t headerEnd = HeaderLineCount(lines);
  for (size_t i = 0; i < headerEnd; ++i) {
    if (!StartsWithCaseless(lines[i], "subject:")) continue;
    const std::string value = Trim(std::string_view(lines[i]).substr(lines[i].find(':') + 1));
    lines[i] = "Subject: " + ApplySubjectTemplate(subjectTemplate, value);
    return;
  }
  lines.insert(lines.begin(), "Subject: " + ApplySubjectTemplate(subjectTemplate, "NO SUBJECT"));
}

// Identical texts stored within one millisecond share text and tick. A clash is counted
// into the digest rather than onto the name, so every name keeps the 52-character form and
// the 32 hexadecimal digits the local server hands out as unique ids.
std::string MessageFileName(const std::string& digestInput, uint32_t tick, int attempt) {
  char tickHex[16];
  std::snprintf(tickHex, sizeof tickHex, "%04X", tick);
  std::string digest;
  try {
    digest = Md5Hex(digestInput + tickHex + (attempt > 0 ? "#" + std::to_string(attempt) : std::string()));
  } catch (...) {
    char counted[40];
    std::snprintf(counted, sizeof counted, "%032x", attempt);
    digest = counted;
  }
  return FormatFileStamp(LocalNow()) + digest + ".ZOK";
}

std::string MessageFileName(const std::string& digestInput) { return MessageFileName(digestInput, TickCount()); }

std::string MessageStore::WriteUniqueFile(const std::string& folder, const std::string& digestInput,
                                          const std::string& content) {
  constexpr int kMaxAttempts = 10000;
  const uint32_t now = tick ? tick() : TickCount();
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    const std::string path = folder + MessageFileName(digestInput, now, attempt);
    if (WriteFileExclusive(path, content)) return path;
  }
  throw std::system_error(EEXIST, std::generic_category(), "No free message file name in " + folder);
}

std::string MessageStore::StoreMessage(const std::string& text, int level) {
  const std::string versioned = std::string(kVersionHeader) + "\r\n" + text;
  const bool known = level >= 0 && level < kLevelCount;
  LevelChoice choice{FilterAction::Deliver, false, ""};
  Settings snapshot;
  settings_.UpdateQuietly([&](Settings& s) {
    ++s.FetchedCount;
    if (known) {
      ++s.LevelCount[level];
      choice = s.Levels[level];
    }
    snapshot = s;
  });

  std::string path;
  if (choice.action != FilterAction::Delete) {
    StringList lines = SplitLines(versioned);
    const std::string digestInput = JoinLines(lines);
    if (choice.alterSubject) RewriteSubject(lines, choice.subjectTemplate);
    const bool toSpam = choice.action == FilterAction::Store;
    const bool encrypt = toSpam ? snapshot.EncryptStoredSpam : snapshot.EncryptMessages;
    std::string content = JoinLines(WithFinalDot(std::move(lines)));
    if (encrypt) content = Encode(content, kStoreCipher) + "\r\n";
    path = WriteUniqueFile(folder_ + (toSpam ? "SPAM/" : "MAIL/"), digestInput, content);
  }
  settings_.NotifyChanged();
  return path;
}

}  // namespace korvant
