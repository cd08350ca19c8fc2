// Every setting of KORVANT once: its name (the window's control, and what `korvant config`
// calls it), where the files keep it (an element and attribute of KORVANT.CFG, or a line of
// KORVANT.INI under its name), its type, default, bounds, whether `korvant config` may change
// it, and its line in the manual page. The settings file's writer and reader, the options
// file and `korvant config` all go through this table; the manual page is checked against it.
#pragma once

#include <climits>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "store/settings.h"

namespace korvant {

// Why a value is refused; nothing: accepted.
using ValueError = std::optional<std::string>;

// What a value is, for `korvant config`: how it is given, checked and shown.
enum class SettingType : uint8_t {
  Flag,      // 0 or 1 (true/false, yes/no, on/off accepted)
  Text,      // one line
  Secret,    // one line, shown masked
  Lines,     // one entry a line
  Port,      // kMinPort..kMaxPort
  Number,    // a decimal number within the row's bounds
  Choice,    // a position in a drop-down list, given by number or by the item's name
  Accounts,  // the remote accounts, which `korvant account` lists and changes
};

// How KORVANT.CFG (or KORVANT.INI) holds the value.
enum class FileForm : uint8_t {
  Flag,          // "1" or "0"; read as true when "1", "ON", "YES" or "TRUE" in any case
  InvertedFlag,  // the same, stored inverted
  Switch,        // a box's CHECKED and, after it, its ENABLED state
  Base64,
  Escaped,       // as it is, with entities for what would end the attribute
  Decimal,       // a number; one that does not read, or lies outside the bounds, reads as `unreadable`
                 // or the default
  Content,       // Base64 of the lines as the element's content
  NotStored,     // not written; set when its element is read
  Accounts,      // one element per account
  Option,        // a "Name=Value" line of KORVANT.INI
};

enum class ConfigAccess : uint8_t { Settable, ReadOnly, Hidden };

struct SettingBounds {
  int32_t min = INT32_MIN;
  int32_t max = INT32_MAX;
};

struct SettingRow {
  std::string_view name;
  SettingType type;
  ConfigAccess access;
  std::string_view element;    // KORVANT.CFG's element; empty for an option of KORVANT.INI
  std::string_view attribute;  // its attribute (a switch's CHECKED)
  FileForm form;
  // The value as text (a flag "1" or "0", numbers in decimal, lines joined) and back.
  std::string (*get)(const Settings&) = nullptr;
  void (*put)(Settings&, const std::string&) = nullptr;
  std::string_view manLine;  // what the manual page says under the name
  int level = -1;            // FILTERING: the level, the element's ID
  SettingBounds bounds{};
  std::span<const char* const> choices{};          // Choice: the items' names by position
  ValueError (*check)(std::string_view) = nullptr;  // `config set`: instead of the type's rule
  // Reading the file: how the value read (decoded, a flag as "1" or "0") applies, when not by `put`.
  void (*apply)(Settings&, const std::string& read) = nullptr;
  int32_t unreadable = 0;              // Decimal: what a value that is no number reads as
  Switch Settings::*box = nullptr;     // Switch: the box, whose ENABLED is written after CHECKED
};

// In the order of `korvant config list`; the settings document's elements and attributes come
// in the order of their first row.
std::span<const SettingRow> SettingRows();

// A row `korvant config` knows (not Hidden), by name in any letter case.
const SettingRow* FindConfigSetting(std::string_view name);

// The value of a new data folder.
std::string DefaultValue(const SettingRow& row);

bool InOptionsFile(const SettingRow& row);

// `korvant config set`: checks the value by the row's type and rule and puts it; why not otherwise.
ValueError SetSetting(const SettingRow& row, Settings& settings, const std::string& value);

std::string FlagText(bool flag);
bool AllDigits(std::string_view text);
ValueError CheckPort(std::string_view value);
ValueError CheckNoBlanks(std::string_view value);

}  // namespace korvant
