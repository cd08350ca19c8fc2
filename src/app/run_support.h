// What the desktop and the daemon both do around the core: the program folder and its
// lock, and the end of the session arriving as a signal.
#pragma once

#include <string>
#include <system_error>

#include "app/data_lock.h"

namespace korvant {

class KorvantCore;

// Creates a missing program folder (and its parents) readable by its owner only: it will hold
// mail and account passwords. An existing folder keeps its rights.
bool CreateProgramFolder(const std::string& folder, std::error_code& error);

// Creates the program folder and takes its lock; says why on stderr and returns false
// when korvant must not run on it (another korvant holds it, or one of its subfolders is a
// symbolic link).
bool PrepareProgramFolder(const std::string& folder, DataFolderLock& lock);

// The user has set KORVANT up in this folder: it holds a settings file (the first run, a
// `korvant config set` or `korvant account add` writes one).
bool IsSetUp(const std::string& folder);

// Lets `korvant config` and `korvant account` change the running core (the folder's socket).
void StartAdministration(KorvantCore& core);

// SIGTERM, SIGINT and SIGHUP are caught from now on and wait for WatchSignals.
bool InstallSignalHandlers();

// On the main thread (needs the Qt application): SIGTERM and SIGINT become core.RequestExit(),
// SIGHUP core.ReloadSettings(), as a daemon's reload does.
void WatchSignals(KorvantCore& core);

}  // namespace korvant
