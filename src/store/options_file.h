// KORVANT.INI: the options the settings document has no element for (outside services,
// the quarantine password, extra trusted certificate authorities), the rows of the settings
// table kept here, in its order. Plain "Name=Value" lines; only values that differ from the
// default are written, so a changed default reaches everyone who never touched it.
#pragma once

#include <string>

#include "store/settings.h"
#include "store/settings_file.h"

namespace korvant {

// Applies the file's options quietly (loading is no user change). A missing file leaves
// the defaults without a word; a line naming no option is logged and skipped. Blank lines
// and lines starting with "#" or ";" are ignored; the value is everything after the first
// "=", blanks included.
void LoadOptions(const std::string& path, SettingsModel& model, const LogFn& log);

// Writes the file atomically; false when it cannot be written.
bool SaveOptions(const std::string& path, const Settings& settings);

}  // namespace korvant
