// Files written before the settings table: every setting in both files, read and saved again,
// gives the same bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "base/files.h"
#include "store/options_file.h"
#include "store/settings.h"
#include "store/settings_file.h"

namespace korvant {
namespace {

namespace fs = std::filesystem;

// The dereference assumes the fixture exists under the source tree.
std::string Fixture(const std::string& name) {
  return *ReadFileBytes(std::string(KORVANT_SOURCE_DIR) + "/tests/fixtures/settings/" + name);
}

TEST(SettingsFormat, EveryElementAndOptionOfAnEarlierFileReadsAndSavesByteForByte) {
  const std::string document = Fixture("document.txt");
  Settings settings;
  ApplySettingsDocument(document, settings);
  EXPECT_EQ(settings.Accounts.size(), 4u);
  // The empty and padded entries come back as written, whitespace included, so the rebuilt
  // document can match byte for byte.
  EXPECT_EQ(settings.InternalBlacklist, (StringList{"spam\\.example\\.com", "", "  padded  "}));
  EXPECT_EQ(settings.FetchedCount, 4321);
  EXPECT_EQ(BuildSettingsDocument(settings), document);

  const fs::path folder = fs::temp_directory_path() / ("korvant-format-" + std::to_string(std::random_device{}()));
  fs::create_directories(folder);
  const std::string ini = (folder / "KORVANT.INI").string();
  WriteFileAtomic(ini, Fixture("KORVANT.INI"));
  SettingsModel model;
  // Any line the loader reports fails the test, so every line of the fixture must be understood.
  LoadOptions(ini, model, [](const std::string& line) { ADD_FAILURE() << line; });
  EXPECT_EQ(model.Snapshot().DnsServers, "127.0.0.1:5353,[::1]:53");
  EXPECT_EQ(model.Snapshot().BlacklistSpamCop, "");
  ASSERT_TRUE(SaveOptions(ini, model.Snapshot()));
  // Saving what was loaded must reproduce the fixture exactly, which covers the order, spacing and
  // formatting of every option.
  EXPECT_EQ(ReadFileBytes(ini), Fixture("KORVANT.INI"));
  fs::remove_all(folder);
}

}  // namespace
}  // namespace korvant
