// The desktop face: the core with the main window, the account editor and the tray icon.
#pragma once

#include <string>

namespace korvant::ui {

struct DesktopOptions {
  // Not empty: write a picture of every page and of the account editor into this folder, then end.
  std::string screenshotDir;
  // Started by the log-in autostart entry: a user who never set KORVANT up, or whose folder a
  // running korvant (the daemon service) already owns, gets nothing, not even a data folder.
  bool autostart = false;
};

// Runs until "Exit", SIGTERM/SIGINT or the end of the desktop session; returns the exit status.
int RunDesktop(const DesktopOptions& options = {});

}  // namespace korvant::ui
