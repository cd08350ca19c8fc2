// KORVANT.CFG: the settings document, encrypted as a whole into one Base64 line.
#pragma once

#include <functional>
#include <string>

#include "store/settings.h"

namespace korvant {

using LogFn = std::function<void(const std::string&)>;

// The settings document (lines each followed by CR LF) before encryption.
std::string BuildSettingsDocument(const Settings& settings);

// Applies the document's elements to `settings` in document order; throws on the
// first failure, leaving what was applied before it.
void ApplySettingsDocument(const std::string& document, Settings& settings);

enum class LoadResult { Loaded, NotFound, Failed };

// Reads the file into `model` (quietly: loading is no user change). Logs
// "Settings file was not found. Using default setup." or
// "Failed loading all or part of settings" as the case may be. After a failure the
// settings read before it stay applied; a caller about to write the file back (the
// command-line tools) can tell from the result that it would lose the rest.
LoadResult LoadSettings(const std::string& path, SettingsModel& model, const LogFn& log);

// A settings file that exists but could not be read completely is copied beside itself as
// "<path>.damaged-yyyymmdd-hhnnss" before anything can save over it. A copy with the same
// bytes made earlier is reused; a copy is never overwritten. Returns the one line that
// tells the user about it (the copy's name, or that none could be made, after `failed` was
// told why).
std::string KeepDamagedSettings(const std::string& path, const LogFn& failed);

// Encrypts and writes the file atomically. Returns false (and logs
// "Failed saving all or part of settings") on failure.
bool SaveSettings(const std::string& path, const Settings& settings, const LogFn& log);

}  // namespace korvant
