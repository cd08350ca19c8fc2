// A message file read the way the local server serves it: plain, or decoded when encrypted.
#pragma once

#include <string>

#include "base/text.h"

namespace korvant {

enum class ServedStatus {
  Ok,
  Missing,      // gone since the maildrop was built (another session's QUIT)
  Unreadable,   // exists but cannot be opened
  Undecodable,  // encrypted, and the key or the text is wrong
};

struct ServedMessage {
  ServedStatus status = ServedStatus::Missing;
  StringList lines;        // the plain lines; for Undecodable the file's own lines
  bool encrypted = false;  // the file's last line is not "."
};

ServedMessage LoadServedMessage(const std::string& path);

// Octets of lines as served: each line with CR LF, the final "." line included.
int64_t ServedOctets(const StringList& lines);

}  // namespace korvant
