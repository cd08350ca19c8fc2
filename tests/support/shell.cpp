/*
 * Runs a command line through popen, keeping all of its standard output and its exit code, and
 * quotes text so the shell reads it as one word.
 */
#include "shell.h"

#include <sys/wait.h>

#include <cstdio>

namespace korvant::testing {

ShellOutput RunShell(const std::string& command) {
  ShellOutput result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.out.append(buffer, n);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  // Each quote ends the quoted run, adds an escaped quote and starts a new run: it's becomes
  // 'it'\''s'.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace korvant::testing
