#pragma once

namespace korvant {

// Runs the core without a window until SIGTERM or SIGINT (SIGHUP reloads the settings);
// returns the exit status.
int RunHeadless();

}  // namespace korvant
