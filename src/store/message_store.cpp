#include "store/message_store.h"

#include <cstdio>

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

std::string MessageFileName(const std::string& digestInput) {
  char tick[16];
  std::snprintf(tick, sizeof tick, "%04X", TickCount());
  std::string digest;
  try {
    digest = Md5Hex(digestInput + tick);
  } catch (...) {
    digest = std::string(32, '0');
  }
  return FormatFileStamp(LocalNow()) + digest + ".ZOK";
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
    const std::string name = MessageFileName(JoinLines(lines));
    if (choice.alterSubject) RewriteSubject(lines, choice.subjectTemplate);
    const bool toSpam = choice.action == FilterAction::Store;
    const bool encrypt = toSpam ? snapshot.EncryptStoredSpam : snapshot.EncryptMessages;
    std::string content = JoinLines(WithFinalDot(std::move(lines)));
    if (encrypt) content = Encode(content, kStoreCipher) + "\r\n";
    path = folder_ + (toSpam ? "SPAM/" : "MAIL/") + name;
    WriteFileAtomic(path, content);
  }
  settings_.NotifyChanged();
  return path;
}

}  // namespace korvant
