/*
 * Loads and saves the plain options file from the settings table rows marked for it. Loading
 * parses Name=Value lines and hands each value to its row's put. Saving writes only the rows whose
 * get differs from the row's default.
 */
#include "store/options_file.h"

#include <exception>
#include <optional>

#include "base/files.h"
#include "base/text.h"
#include "store/settings_table.h"

namespace korvant {

namespace {

const SettingRow* FindOption(std::string_view name) {
  for (const SettingRow& row : SettingRows()) {
    // A linear search where names compare exactly, so case matters.
    if (InOptionsFile(row) && row.name == name) return &row;
  }
  return nullptr;
}

bool IsCommentOrBlank(std::string_view line) {
  const std::string trimmed = Trim(line);
  return trimmed.empty() || trimmed[0] == '#' || trimmed[0] == ';';
}

}  // namespace

void LoadOptions(const std::string& path, SettingsModel& model, const LogFn& log) {
  const std::optional<std::string> bytes = ReadFileBytes(path);
  if (!bytes) return;
  model.UpdateQuietly([&](Settings& s) {
    for (const std::string& line : SplitLines(*bytes)) {
      if (IsCommentOrBlank(line)) continue;
      const size_t equals = line.find('=');
      // With no "=", substr with npos takes the whole line, which then names that line in the log.
      const std::string name = Trim(std::string_view(line).substr(0, equals));
      const SettingRow* option = equals == std::string::npos ? nullptr : FindOption(name);
      if (option == nullptr) {
        log("Unknown line in KORVANT.INI ignored: " + name);
        continue;
      }
      // The value is not trimmed: "Port= 25" hands " 25" to put.
      option->put(s, line.substr(equals + 1));
    }
  });
}

bool SaveOptions(const std::string& path, const Settings& settings) {
  std::string text = "# KORVANT options; only values that differ from the default are listed\r\n";
  for (const SettingRow& option : SettingRows()) {
    if (!InOptionsFile(option)) continue;
    // The value is compared as text, so a value spelled differently from the default is still
    // written.
    const std::string value = option.get(settings);
    if (value != DefaultValue(option)) text += std::string(option.name) + "=" + value + "\r\n";
  }
  try {
    WriteFileAtomic(path, text);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace korvant
