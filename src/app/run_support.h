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
// when korvant must not run on it.
bool PrepareProgramFolder(const std::string& folder, DataFolderLock& lock);

// Lets `korvant config` and `korvant account` change the running core (the folder's socket).
void StartAdministration(KorvantCore& core);

// SIGTERM, SIGINT and SIGHUP are caught from now on and wait for WatchExitSignals.
bool InstallExitSignals();

// A caught signal becomes core.RequestExit() on the main thread (needs the Qt application).
void WatchExitSignals(KorvantCore& core);

}  // namespace korvant
