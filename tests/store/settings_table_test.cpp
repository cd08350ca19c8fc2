// The settings table against itself and against the manual page, which is written by hand.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>

#include "base/files.h"
#include "base/text.h"
#include "store/settings_table.h"

namespace korvant {
namespace {

// The lines of the manual page's SETTINGS section.
StringList ManualSettingsSection() {
  const std::optional<std::string> page = ReadFileBytes(std::string(KORVANT_SOURCE_DIR) + "/dist/korvant.1");
  EXPECT_TRUE(page.has_value());
  StringList section;
  bool inside = false;
  for (const std::string& line : SplitLines(page.value_or(""))) {
    if (line.starts_with(".SH ")) inside = line == ".SH SETTINGS";
    else if (inside) section.push_back(line);
  }
  return section;
}

bool Shown(const SettingRow& row) { return row.access != ConfigAccess::Hidden; }

// Each setting `korvant config` shows has its entry: ".TP", ".B NAME", then its line of the
// table; and the section names no setting the table lacks.
TEST(SettingsTable, TheManualPageDescribesEverySettingWithItsLine) {
  const StringList section = ManualSettingsSection();
  ASSERT_FALSE(section.empty()) << "dist/korvant.1 has no SETTINGS section";
  std::set<std::string> described;
  for (size_t i = 0; i + 1 < section.size(); ++i) {
    if (section[i] == ".TP" && section[i + 1].starts_with(".B ")) described.insert(section[i + 1].substr(3));
  }
  for (const SettingRow& row : SettingRows()) {
    if (!Shown(row)) continue;
    const std::string name(row.name);
    bool found = false;
    for (size_t i = 0; i + 2 < section.size() && !found; ++i) {
      found = section[i] == ".TP" && section[i + 1] == ".B " + name && section[i + 2] == row.manLine;
    }
    EXPECT_TRUE(found) << "dist/korvant.1, SETTINGS, lacks\n.TP\n.B " << name << "\n" << row.manLine;
    described.erase(name);
  }
  for (const std::string& name : described) ADD_FAILURE() << "dist/korvant.1 describes " << name << ", which is no setting";
}

// A number's line says its bounds and a choice's its items, so the page cannot drift from them.
TEST(SettingsTable, LinesOfNumbersAndChoicesNameTheirBoundsAndItems) {
  for (const SettingRow& row : SettingRows()) {
    const std::string line(row.manLine);
    if (row.type == SettingType::Port || row.type == SettingType::Number || row.type == SettingType::Choice) {
      if (row.access == ConfigAccess::Settable) {
        const std::string bounds = std::to_string(row.bounds.min) + " to " + std::to_string(row.bounds.max);
        EXPECT_NE(line.find(bounds), std::string::npos) << row.name << ": " << line;
      }
    }
    for (const char* choice : row.choices) EXPECT_NE(line.find(choice), std::string::npos) << row.name << ": " << choice;
  }
}

// Two rows of one name, or of one place in a file, would shadow each other.
TEST(SettingsTable, NamesAndPlacesAreEachOnce) {
  std::set<std::string> names;
  std::set<std::tuple<std::string_view, std::string_view, int>> places;
  for (const SettingRow& row : SettingRows()) {
    EXPECT_TRUE(names.insert(LowerCase(row.name)).second) << row.name;
    if (row.form == FileForm::NotStored || row.form == FileForm::Accounts) continue;
    const std::string_view attribute = row.form == FileForm::Option ? row.name : row.attribute;
    EXPECT_TRUE(places.insert({row.element, attribute, row.level}).second) << row.name;
    EXPECT_TRUE(row.get != nullptr && row.put != nullptr) << row.name;
  }
}

TEST(SettingsTable, ConfigValuesAreCheckedByTypeAndRule) {
  const struct {
    const char* name;
    const char* value;
    const char* stored;  // nullptr: refused
  } cases[] = {
      {"EnableFiltering", "off", "0"},        {"EnableFiltering", "2", nullptr},
      {"ActionBox2", "Store", "1"},           {"ActionBox2", "3", nullptr},
      {"IntervalBox", "week", "1"},           {"PortEdit", "0110", "0110"},
      {"PortEdit", "4097", nullptr},          {"UsernameEdit", "a\nb", nullptr},
      {"DnsBudgetSeconds", "86400", "86400"}, {"DnsBudgetSeconds", "86401", nullptr},
      {"DnsServers", "[::1]:53", "[::1]:53"}, {"DnsServers", "127.0.0.1:0", nullptr},
      {"HomePage", "http://a b/", nullptr},   {"AutoLearn", "yes", nullptr},
      {"InternalWhitelist", "a\nb", "a\r\nb\r\n"},
  };
  for (const auto& c : cases) {
    const SettingRow* row = FindConfigSetting(c.name);
    ASSERT_NE(row, nullptr) << c.name;
    Settings settings;
    const ValueError error = SetSetting(*row, settings, c.value);
    EXPECT_EQ(!error, c.stored != nullptr) << c.name << " " << c.value;
    EXPECT_EQ(row->get(settings), c.stored != nullptr ? c.stored : DefaultValue(*row)) << c.name << " " << c.value;
  }
  EXPECT_EQ(FindConfigSetting("Accounts"), nullptr) << "accounts are `korvant account`'s";
}

}  // namespace
}  // namespace korvant
