// Running a shell command line from a test and reading what it printed.
#pragma once

#include <string>

namespace korvant::testing {

struct ShellOutput {
  int status = -1;  // the exit code; -1 when the command could not run or did not exit
  std::string out;  // its standard output
};

ShellOutput RunShell(const std::string& command);

// `text` as one shell word, whatever characters it holds.
std::string ShellQuoted(const std::string& text);

}  // namespace korvant::testing
