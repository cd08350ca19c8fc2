// TrayIcon: the notification-area icon with its menu "Configure" / "Exit". `Active`
// adds or removes the icon; the window and the icon take turns.
#pragma once

#include <QAction>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

namespace korvant::ui {

class TrayIcon : public QObject {
  Q_OBJECT

 public:
  explicit TrayIcon(QObject* parent = nullptr);

  // Setting the same value again does nothing.
  void SetActive(bool active);
  bool Active() const { return active_; }

  // Some desktops (and virtual displays) have no notification area.
  static bool Available() { return QSystemTrayIcon::isSystemTrayAvailable(); }

  QMenu& TrayPopup() { return menu_; }
  QSystemTrayIcon& Icon() { return icon_; }

 signals:
  void ConfigureRequested();  // a click or double-click on the icon, or "Configure"
  void ExitRequested();

 private:
  QSystemTrayIcon icon_;
  QMenu menu_;
  bool active_ = false;
};

}  // namespace korvant::ui
