// `korvant filter --batch` shows its progress line only when stderr is a terminal.
#include <gtest/gtest.h>

#include <string>

#include "shell.h"

namespace korvant {
namespace {

std::string Output(const std::string& command) { return testing::RunShell(command).out; }

const std::string kBatch =
    std::string("'") + KORVANT_BINARY + "' filter --no-network --batch '" + KORVANT_SOURCE_DIR + "/tests/fixtures/html'";

TEST(FilterProgress, ATerminalSeesTheLineAndAPipeDoesNot) {
  if (Output("command -v script").empty()) GTEST_SKIP() << "needs script(1) for a terminal";
  // script(1) gives the command a terminal; the results go elsewhere, so only stderr reaches it.
  const std::string onTerminal = Output("script -qec \"" + kBatch + " >/dev/null\" /dev/null");
  EXPECT_NE(onTerminal.find("\r\033[KFiltering "), std::string::npos) << onTerminal;
  EXPECT_NE(onTerminal.find("(100%)"), std::string::npos) << onTerminal;
  EXPECT_TRUE(onTerminal.ends_with("\r\033[K")) << "the line is cleared at the end";

  const std::string piped = Output(kBatch + " 2>&1 >/dev/null");
  EXPECT_EQ(piped, "");
}

}  // namespace
}  // namespace korvant
