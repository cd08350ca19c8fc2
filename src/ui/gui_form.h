// TGUIForm: the main window. A fixed-size, always-on-top window with five pages, the
// context help beside them and the status bar below; locked behind the login page each
// time it comes back from the tray. It holds no settings of its own: the pages are views
// of the core's settings model.
#pragma once

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QElapsedTimer>
#include <QTabWidget>
#include <QTimer>
#include <QWidget>

#include <functional>

#include "ui/help_texts.h"
#include "ui/model_view.h"
#include "ui/pages.h"
#include "ui/spam_page.h"
#include "ui/tray_icon.h"

namespace korvant {
class KorvantCore;
}

namespace korvant::ui {

class TAccountEditorForm;

class TGUIForm : public QWidget {
  Q_OBJECT

 public:
  // The classic client height; the line that says what pauses while the window is open comes on top.
  static constexpr int kClientHeight = 362;
  static constexpr int kCreatedWidth = 750;
  static constexpr int kWidthWithHelp = 720;
  static constexpr int kWidthWithoutHelp = 450;
  static constexpr int kHelpShift = 135;

  TGUIForm(KorvantCore& core, TAccountEditorForm& editor, QWidget* parent = nullptr);
  ~TGUIForm() override;

  // The window steps of start-up that follow the loading of the settings.
  void FinishCreate();

  void FormShow();
  void FormHide();
  void LoginAttempted();
  void LoginButtonClick();
  void LoginTextChange();
  void TabChange();
  void ShowHideContextHelpButtonClick();
  void TrayIconDblClick();
  void ExitKORVANTClick();
  // The end of the desktop session: leave as "Exit" does.
  void SessionEnding();
  // Unlocks or locks the pages without asking (screenshots).
  void SetLoggedIn(bool loggedIn) {
    loggedIn_ = loggedIn;
    LoginAttempted();
  }
  // Keeps the window on the screen after its first paint (screenshots).
  void StayShownAtStart() { hideOnFirstPaint_ = false; }

  // The tray may come later than the window (a panel that starts after korvant at log-in):
  // look for it every trayCheckMs until trayWaitMs have passed, and go there once it is up.
  void GoToTrayWhenItAppears();
  std::function<bool()> trayAvailable = &TrayIcon::Available;
  int trayCheckMs = 2000;
  int trayWaitMs = 120000;

  // Fetch passes run only while the window is in the tray and no account is being edited.
  bool PassAllowed() const;
  // What pauses while the window is open, on its status line (under every page, the login
  // page's too); the account editor says it as well.
  QLabel* PauseLine() const { return pauseLine_; }
  int ClientHeight() const { return kClientHeight + pauseHeight_; }
  bool LoggedIn() const { return loggedIn_; }
  Page CurrentPage() const;
  void ShowPage(Page page);
  bool TabShown(Page page) const;
  QString HelpText() const { return help_->toPlainText(); }
  QString StatusPanel(int index) const;
  // The status line's way to the port setting, shown while the local server cannot listen.
  QLabel* PortLink() const { return portLink_; }
  void GoToPortSetting();

  QTabWidget* PageControl() const { return tabs_; }
  LoginPage* Login() const { return login_; }
  SettingsPage* SettingsTab() const { return settings_; }
  AccountsPage* Accounts() const { return accounts_; }
  ActionPage* Actions() const { return actions_; }
  SpamPage* Spam() const { return spam_; }
  TrayIcon& Tray() { return tray_; }
  ModelView& View() { return view_; }

  // StartServer on a port change; tests watch it instead of binding ports.
  std::function<void()> restartServer;

 protected:
  bool event(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void BuildWindow();
  void BuildPauseLine();
  void ShowPauseLines();
  void BuildStatusBar();
  void WireLogin();
  void ShowStatus();
  void ApplyHelpVisibility(bool shown);
  void PortEditChange(const QString& text);
  void HideAfterFirstPaint();
  void CheckForTray();
  QWidget* PageWidget(Page page) const;

  KorvantCore& core_;
  TAccountEditorForm& editor_;
  ModelView view_;
  TrayIcon tray_;
  QTabWidget* tabs_ = nullptr;
  LoginPage* login_ = nullptr;
  SettingsPage* settings_ = nullptr;
  AccountsPage* accounts_ = nullptr;
  ListsPage* lists_ = nullptr;
  ActionPage* actions_ = nullptr;
  SpamPage* spam_ = nullptr;
  QPlainTextEdit* help_ = nullptr;
  QPushButton* helpToggle_ = nullptr;
  QLabel* statusPanels_[3] = {};
  QLabel* portLink_ = nullptr;
  QLabel* pauseLine_ = nullptr;
  int pauseHeight_ = 0;

  bool loggedIn_ = false;
  QWidget* lastPage_ = nullptr;
  bool hideOnFirstPaint_ = true;
  bool firstPaintQueued_ = false;
  bool helpShown_ = true;
  bool exitRequested_ = false;
  bool minimisedToTaskBar_ = false;
  QTimer trayWait_;
  QElapsedTimer trayWaitClock_;
};

}  // namespace korvant::ui
