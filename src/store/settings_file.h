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
// first failure, leaving what was applied before it, and when it holds no SETUP element.
void ApplySettingsDocument(const std::string& document, Settings& settings);

enum class LoadResult { Loaded, NotFound, Failed, FromLastGood };

// "<path>.last-good": the file as last saved, once it read back whole and matched its digest.
std::string LastGoodSettingsPath(const std::string& path);

// Reads the file into `model` (quietly: loading is no user change). Logs
// "Settings file was not found. Using default setup." or
// "Failed loading all or part of settings" as the case may be. A file that cannot be read
// whole (an empty one, a folder, a document without its SETUP element), or whose digest (a
// comment line at the end of the document, inside the encryption) does not match, gives way
// to its last good copy when that reads whole and verified (FromLastGood: the model holds the
// copy's settings). Otherwise (Failed) the settings read before the failure stay applied; a
// caller about to write the file back can tell from the result that it would lose the rest.
LoadResult LoadSettings(const std::string& path, SettingsModel& model, const LogFn& log);

// After a load that was Failed or FromLastGood: the file is copied beside itself as
// "<path>.damaged-yyyymmdd-hhnnss" before anything can save over it (see KeepCopyAside; a
// folder in its place is moved there). After FromLastGood the last good copy then takes the
// file's place. Returns the one line that tells the user about it, naming the copy, or that
// none could be made after `failed` was told why, and what the program started from.
std::string KeepDamagedSettings(const std::string& path, LoadResult result, const LogFn& failed);

// How the line about a damaged file (this one or DATABASE.CFG) names what is wrong with it:
// "KORVANT.CFG is a folder", "... is empty", or that it could not be read completely.
std::string DamagedFileText(const std::string& path);

// Whether the saves of a run that started from this load may leave the last good copy with
// fewer accounts and list entries than it holds, which is what the user's removals do. Not
// when the file read whole held fewer than the copy (an older file put back, or damage no check
// could see): then `log` is told, and the copy waits until the settings hold as many again.
bool LastGoodMayShrink(const std::string& path, LoadResult result, const Settings& loaded, const LogFn& log);

// Adds the document's digest, encrypts and writes the file atomically; the written file,
// once it reads back whole and verified, becomes the last good copy (see LastGoodMayShrink).
// Returns false (and logs "Failed saving all or part of settings") when the file could not be
// written.
bool SaveSettings(const std::string& path, const Settings& settings, const LogFn& log, bool lastGoodMayShrink = true);

}  // namespace korvant
