// Messages as a user keeps them: single files, folders of files, mbox files and
// Maildir folders, each message handed over with a name for reports. Files are read as a
// stream: a message of any size costs no more memory than the part the filter analyses.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace korvant {

struct SourceMessage {
  std::string name;     // file path, "path#3" for the third message of an mbox
  std::string text;     // lines joined with CR LF, ending in a "." line; at most the analysed
                        // bytes of a larger message; empty when unusable
  std::string digest;   // MessageDigest of the whole message
  std::string problem;  // why the text is empty: empty file, unreadable, not a message
};

// Calls `each` for every message below `path`, in a stable order. False when the path
// does not exist.
bool ForEachMessage(const std::string& path, const std::function<void(const SourceMessage&)>& each);

// True for the line that starts a message in an mbox: "From sender Www Mmm dd hh:mm[:ss] yyyy"
// (a time zone may stand before or after the year). A body line such as "From 2pm to 4pm"
// is none.
bool IsMboxFromLine(const std::string& line);

}  // namespace korvant
