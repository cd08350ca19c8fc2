// Messages as a user keeps them: single files, folders of files, mbox files and
// Maildir folders, each message handed over with a name for reports.
#pragma once

#include <functional>
#include <string>

namespace korvant {

struct SourceMessage {
  std::string name;     // file path, "path#3" for the third message of an mbox
  std::string text;     // lines joined with CR LF, ending in a "." line; empty when unusable
  std::string problem;  // why the text is empty: unreadable, not a message
};

// Calls `each` for every message below `path`, in a stable order. False when the path
// does not exist.
bool ForEachMessage(const std::string& path, const std::function<void(const SourceMessage&)>& each);

// The messages of one mbox file; a ">From " line in a body is unescaped.
void SplitMbox(const std::string& name, const std::string& bytes, const std::function<void(const SourceMessage&)>& each);

}  // namespace korvant
