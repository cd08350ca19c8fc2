#include "pop3server/served_message.h"

#include <filesystem>

#include "base/files.h"
#include "store/cipher.h"
#include "store/message_file.h"

namespace korvant {

ServedMessage LoadServedMessage(const std::string& path) {
  ServedMessage message;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return message;
  const auto bytes = ReadFileBytes(path);
  if (!bytes) {
    // Deleted between the test and the read counts as gone, not as a failure.
    message.status = std::filesystem::exists(path, ec) ? ServedStatus::Unreadable : ServedStatus::Missing;
    return message;
  }
  message.lines = SplitLines(*bytes);
  // A file without any line is plain (and empty), not an encrypted one.
  if (message.lines.empty() || IsPlainMessageText(message.lines)) {
    message.status = ServedStatus::Ok;
    return message;
  }
  message.encrypted = true;
  try {
    message.lines = SplitLines(Decode(JoinLines(message.lines), kStoreCipher));
    message.status = ServedStatus::Ok;
  } catch (const ECipherException&) {
    message.status = ServedStatus::Undecodable;
  }
  return message;
}

int64_t ServedOctets(const StringList& lines) {
  int64_t octets = 0;
  for (const auto& line : lines) octets += static_cast<int64_t>(line.size()) + 2;
  return octets;
}

}  // namespace korvant
