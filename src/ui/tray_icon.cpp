#include "ui/tray_icon.h"

#include "ui/logo.h"

namespace korvant::ui {

TrayIcon::TrayIcon(QObject* parent) : QObject(parent) {
  icon_.setIcon(ProgramIcon());
  QAction* configure = menu_.addAction("Configure");
  configure->setObjectName("ConfigureKORVANT");
  QAction* exit = menu_.addAction("Exit");
  exit->setObjectName("ExitKORVANT");
  menu_.setObjectName("TrayPopup");
  icon_.setContextMenu(&menu_);
  connect(configure, &QAction::triggered, this, &TrayIcon::ConfigureRequested);
  connect(exit, &QAction::triggered, this, &TrayIcon::ExitRequested);
  // A single click does nothing; only the double-click opens the window.
  connect(&icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::DoubleClick) emit ConfigureRequested();
  });
}

void TrayIcon::SetActive(bool active) {
  if (active == active_) return;
  active_ = active;
  icon_.setVisible(active);
}

}  // namespace korvant::ui
