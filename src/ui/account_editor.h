// TAccountEditorForm: the window in which one remote account is added or changed. It
// exists for the whole run; while it is shown the main window is hidden and no fetch
// pass runs.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QLabel>
#include <QPointer>
#include <QRadioButton>
#include <QSpinBox>
#include <QThread>
#include <QWidget>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "app/cmd_account_check.h"
#include "store/settings.h"
#include "ui/authserv_trust_box.h"
#include "ui/oauth_sign_in_box.h"
#include "ui/port_field.h"

namespace korvant::ui {

class TAccountEditorForm : public QWidget {
  Q_OBJECT

 public:
  explicit TAccountEditorForm(QWidget* parent = nullptr);
  ~TAccountEditorForm() override;

  // Fills the fields (id 0: a new account) and shows the editor. A new account's security
  // follows its port (TLS on 995) until the user picks one.
  void EditAccount(int id, const std::string& host, int port, const std::string& user, const std::string& password,
                   int intervalSeconds, AccountSecurity security = AccountSecurity::Plain,
                   bool allowInvalidCertificate = false, AccountAuth auth = AccountAuth::Password,
                   const AuthservTrust& trustedAuthserv = {});
  // The same for an account as it stands; what the editor does not show is kept on "Save".
  void EditAccount(int id, const Account& account);

  // "Save" enabled exactly when host, user name and password are filled in (an OAuth account
  // has no password) and the trusted ids can be read.
  void SettingsDidChange();
  void ButtonClick(QPushButton* sender);

  // Receives the account on "Save": the main window's list operation.
  std::function<void(int id, const Account& account)> onSave;
  // The accounts as they stand, for the delivery targets "Deliver to" offers.
  std::function<std::vector<Account>()> accountList;
  // The Yes/No question before an OAuth account is saved without its sign-in; tests answer it.
  std::function<bool(const QString& question)> confirm;
  // "Test", and "Save" before it saves: logs in with what is typed (and finds the folders).
  // Runs on a worker thread, so it must not touch widgets; the main window points it at
  // ProbeAccount. Empty: "Save" saves unchecked.
  std::function<AccountProbe(const Account& account)> probe;
  // How the check of an account that was saved went (the accounts grid shows it).
  std::function<void(const Account& account, const AccountProbe& probe)> checked;
  // Says that an account was saved although its server could not be reached; tests read it.
  std::function<void(const QString& warning)> inform;

  int EditedId() const { return id_; }
  QLineEdit* HostEdit;
  PortField* Port;
  QComboBox* TheInterval;
  QComboBox* SecurityBox;  // items in the order of kAccountSecurityNames
  QCheckBox* AllowInvalidCertificateBox;
  QRadioButton* Pop3Button;
  QRadioButton* ImapButton;
  QComboBox* ImapModeBox;  // IMAP: filter in place or fetch
  QLineEdit* JunkFolderEdit;
  QCheckBox* LearnExistingBox;  // IMAP in place or delivery target: learn the mail already sorted
  // Where a fetched account's mail goes: the local mail client (data "") or an IMAP delivery
  // target (data: its address).
  QComboBox* DeliverToBox;
  // An in-place IMAP account: log what would be moved instead of moving it, and how many days
  // of the mail already in INBOX its first start filters (0: only new mail).
  QCheckBox* DryRunBox;
  QSpinBox* ScanExistingBox;
  QLineEdit* UsernameEdit;
  QLineEdit* PasswordEdit;
  OAuthSignInBox* LogIn;
  AuthservTrustBox* TrustBox;
  QPushButton* TestButton;
  QLabel* TestResult;  // what the last "Test" or check before saving found, or the server's answer
  QLabel* PauseLine;   // what waits while the editor is open; the main window writes it
  QPushButton* SaveButton;
  // Shown when the check before saving was refused or stopped: saves what is typed unchecked.
  QPushButton* SaveAnywayButton;
  // Stops a running check before saving (the editor stays open); otherwise closes the editor.
  QPushButton* CancelButton;

  // Starts the log-in test; its answer lands in TestResult and TestFinished is emitted.
  void TestLogIn();
  bool Testing() const { return tester_ != nullptr; }
  bool CheckingSave() const { return Testing() && purpose_ == Purpose::Save; }
  // Waits for every log-in still running, whose answers are dropped: what `probe` uses must
  // outlive them.
  void AbandonTest();

 signals:
  void Shown();
  void Hidden();
  // A "Test" or the check before saving has ended (and, when it was the check, the editor
  // has saved or says why not).
  void TestFinished();

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  Account Entered() const;
  AccountSecurity ShownSecurity() const;
  void ShowSecurity(AccountSecurity security);
  void PortDidChange();
  void ShowKind(const Account& account);
  void KindDidChange();
  void ShowDeliveryTargets(const Account& account);
  void LogInDidChange();
  // OAuth sends tokens only inside TLS, to the provider's own server when it has one.
  void SecureForOAuth();
  // The window grows and shrinks with the rows of the log-in method shown.
  void FitToContents();
  bool SaveConfirmed();
  bool WantsLogInCheck(const Account& account) const;
  enum class Purpose { Test, Save };
  void StartProbe(Purpose purpose);
  void ShowTestOutcome(const Account& account, const AccountProbe& probe);
  void SaveChecked(const Account& account, const AccountProbe& probe);
  void Commit(const Account& account, const AccountProbe* probe);
  void StopSaveCheck(const QString& why);
  void ShowResult(const QString& text);

  int id_ = 0;
  Account kept_;  // the account as it was, for what the editor does not show
  bool securityChosen_ = false;  // by the user, or by the account being edited
  AccountAuth shownAuth_ = AccountAuth::Password;
  QThread* tester_ = nullptr;  // the running "Test" or check, if any
  Purpose purpose_ = Purpose::Test;
  // Checks stopped by the user: still running until their time-out, their answers dropped.
  std::vector<QPointer<QThread>> dropped_;
  int shownEdit_ = 0;          // counts the EditAccount calls, so an old test's answer is dropped
  // The account and answer of the last check before saving, for "Save anyway".
  std::optional<std::pair<Account, AccountProbe>> lastCheck_;
  std::vector<QWidget*> fields_;  // the groups a check locks, so that what is saved is what was checked
};

// Puts a window in the middle of its screen (integer halves, as at start).
void CentreOnScreen(QWidget* window);

}  // namespace korvant::ui
