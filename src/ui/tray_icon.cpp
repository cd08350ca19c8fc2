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
  // Desktops differ in what they send (many only a click): a click and a double-click both
  // open the window, as do a middle click and "Configure"; the menu stays on the right button.
  connect(&icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick ||
        reason == QSystemTrayIcon::MiddleClick)
      emit ConfigureRequested();
  });
}

void TrayIcon::SetActive(bool active) {
  if (active == active_) return;
  active_ = active;
  icon_.setVisible(active);
}

}  // namespace korvant::ui
