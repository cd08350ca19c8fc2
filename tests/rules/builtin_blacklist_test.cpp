// The built-in blacklist: the form every entry must have, and that the table is what its
// generator makes of the corpus.
#include "rules/builtin_blacklist.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "base/pattern.h"

namespace korvant {
namespace {

// Only ".", "@" and "-" are escaped, and each of them always is.
bool EscapedAsExpected(std::string_view pattern) {
  // A backslash consumes the byte after it too, so each escape is checked as one unit: "a\.b"
  // passes, while "a\b" and a trailing backslash fail.
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      if (i + 1 >= pattern.size() || std::string_view(".@-").find(pattern[i + 1]) == std::string_view::npos) return false;
      ++i;
    } else if (c == '.' || c == '@' || c == '-') {
      return false;
    } else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
      return false;
    }
  }
  return true;
}

// Besides the escape rule, each pattern must be unique, come from a file under "spam/", name a
// domain through at least one "\.", and hold at most one "\@" with something before it. The table
// as a whole must hold both address entries and plain domain entries.
TEST(BuiltInBlacklist, EntriesHaveTheTwoForms) {
  std::set<std::string_view> seen;
  size_t addresses = 0;
  for (const BuiltInBlacklistEntry& entry : BuiltInBlacklistEntries()) {
    SCOPED_TRACE(std::string(entry.pattern));
    EXPECT_TRUE(EscapedAsExpected(entry.pattern));
    EXPECT_TRUE(seen.insert(entry.pattern).second) << "duplicate";
    EXPECT_TRUE(entry.origin.starts_with("spam/")) << entry.origin;
    const size_t at = entry.pattern.find("\\@");
    if (at != std::string_view::npos) {
      ++addresses;
      EXPECT_EQ(entry.pattern.find("\\@", at + 1), std::string_view::npos);
      EXPECT_GT(at, 0u);
    }
    EXPECT_NE(entry.pattern.find("\\."), std::string_view::npos) << "every entry names a domain";
    Pattern compiled{std::string(entry.pattern)};
    // Running the compiled pattern once shows that it can be used, not only built.
    EXPECT_NO_THROW(compiled.Exec("x"));
  }
  EXPECT_GT(addresses, 0u);
  EXPECT_LT(addresses, BuiltInBlacklistEntries().size());
  EXPECT_EQ(BuiltInBlacklistPatterns().size(), BuiltInBlacklistEntries().size());
}

// Runs the generator in its check mode against the committed table. The test is skipped when the
// corpus beside the source tree or python3 is absent, and a non-zero exit means the table no
// longer matches the corpus.
TEST(BuiltInBlacklist, TableIsWhatTheGeneratorMakesOfTheCorpus) {
  const std::filesystem::path source(KORVANT_SOURCE_DIR);
  const std::filesystem::path corpus = source / ".." / "shared" / "corpus" / "spam";
  if (!std::filesystem::is_directory(corpus)) GTEST_SKIP() << "no corpus at " << corpus;
  if (std::system("python3 --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  const std::string command = "python3 '" + (source / "scripts" / "gen-builtin-blacklist.py").string() +
                              "' --check --corpus '" + corpus.string() + "' --output '" +
                              (source / "src" / "rules" / "builtin_blacklist.cpp").string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << "run scripts/gen-builtin-blacklist.py and commit its output";
}

}  // namespace
}  // namespace korvant
