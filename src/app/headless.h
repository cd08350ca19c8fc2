#pragma once

namespace korvant {

// The daemon's exit status when the local server can never listen as set (no permission
// for the port, or no such port).
inline constexpr int kExitNoLocalServer = 3;

// Runs the core without a window until SIGTERM or SIGINT (SIGHUP reloads the settings);
// returns the exit status. Every log line also goes to stderr with `logToStderr` or under
// systemd; problems always do.
int RunHeadless(bool logToStderr = false);

}  // namespace korvant
