// The desktop face: the core with the main window, the account editor and the tray icon.
#pragma once

#include <functional>
#include <string>

class QMessageBox;

class QString;

namespace korvant::ui {

struct DesktopOptions {
  // Not empty: write a picture of every page and of the account editor into this folder, then end.
  std::string screenshotDir;
  // Started by the log-in autostart entry: a user who never set KORVANT up, or whose folder a
  // running korvant (the daemon service) already owns, gets nothing, not even a data folder.
  bool autostart = false;
  // Shows a notice that ends the start (another korvant owns the data folder) and waits for
  // the user; empty: QMessageBox::exec. Tests look at the box instead of waiting.
  std::function<void(QMessageBox&)> showNotice;
};

// What the window says when another korvant (the background service, most likely) already
// runs on `folder`: who holds it, how to stop it, and that the command line works beside it.
QString OtherKorvantNotice(const std::string& folder);

// Runs until "Exit", SIGTERM/SIGINT or the end of the desktop session; returns the exit status.
int RunDesktop(const DesktopOptions& options = {});

}  // namespace korvant::ui
