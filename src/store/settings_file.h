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

enum class LoadResult { Loaded, NotFound, Failed, FromLastGood };

// "<path>.last-good": the file as last saved, once it read back whole and matched its digest.
std::string LastGoodSettingsPath(const std::string& path);

// Reads the file into `model` (quietly: loading is no user change). Logs
// "Settings file was not found. Using default setup." or
// "Failed loading all or part of settings" as the case may be. A file that cannot be read
// whole, or whose digest (a comment line at the end of the document, inside the encryption)
// does not match, gives way to its last good copy when that reads whole and verified
// (FromLastGood: the model
// holds the copy's settings). Otherwise (Failed) the settings read before the failure stay
// applied; a caller about to write the file back can tell from the result that it would
// lose the rest.
LoadResult LoadSettings(const std::string& path, SettingsModel& model, const LogFn& log);

// After a load that was Failed or FromLastGood: the file is copied beside itself as
// "<path>.damaged-yyyymmdd-hhnnss" before anything can save over it (see KeepCopyAside).
// Returns the one line that tells the user about it, naming the copy, or that none could
// be made after `failed` was told why, and what the program started from.
std::string KeepDamagedSettings(const std::string& path, LoadResult result, const LogFn& failed);

// Adds the document's digest, encrypts and writes the file atomically; the written file,
// once it reads back whole and verified, becomes the last good copy. Returns false (and logs
// "Failed saving all or part of settings") when the file could not be written.
bool SaveSettings(const std::string& path, const Settings& settings, const LogFn& log);

}  // namespace korvant
