#pragma once

namespace korvant {

// Runs the core without a window until SIGTERM, SIGINT or SIGHUP; returns the exit status.
int RunHeadless();

}  // namespace korvant
