// The account editor's log-in part: password, or OAuth 2.0 with a provider, the user's
// client id and a "Sign in" that opens the browser (authorization code with PKCE, the answer
// arriving on 127.0.0.1). The tokens go straight to the data folder's token file.
#pragma once

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "store/oauth_token_file.h"
#include "store/settings.h"

namespace korvant::ui {

class OAuthSignInBox : public QGroupBox {
  Q_OBJECT

 public:
  explicit OAuthSignInBox(QWidget* parent = nullptr);

  AccountAuth Auth() const;
  // Shows the account's method; an OAuth account's provider and client come from its sign-in.
  void Show(AccountAuth auth, const SignInKey& account);
  // Opens the browser for the account, waits for its answer and stores the tokens; the state
  // line tells how it went. False when no tokens were stored.
  bool SignIn(const SignInKey& account, AccountSecurity security);

  // What keeps an OAuth account from being saved as entered (empty: nothing, or a password
  // account); the problem line shows it.
  QString Missing(AccountSecurity security) const;
  void ShowMissing(AccountSecurity security);
  // The account shown has tokens stored (as of Show or the last sign-in).
  bool SignedIn() const { return signedIn_; }
  // An account saved before its sign-in keeps the client it was given in the token file (no
  // tokens yet), so signing in later, here or with `korvant account sign-in`, asks for nothing
  // again. A stored sign-in is left as it is. False when it cannot be written.
  bool KeepClient(const SignInKey& account);
  // The provider's own POP3 (or IMAP) server (host, port), or nothing for the generic provider.
  std::optional<std::pair<QString, int>> ProviderServer() const;
  // The account is an IMAP one: the provider's IMAP server is the one to offer.
  void SetImap(bool imap) { imap_ = imap; }
  static bool IsProviderHost(const QString& host);

  // The ExtraCaFiles option, for the endpoints' certificates.
  std::function<std::string()> extraCaFiles;
  // How long the browser may take (tests shorten it).
  int waitMs = 300000;

  QComboBox* LogInBox;  // "Password", "OAuth 2.0"
  QComboBox* ProviderBox;
  QLineEdit* ClientIdEdit;
  QLineEdit* ClientSecretEdit;
  QLineEdit* AuthorizeUrlEdit;  // the generic provider's endpoints
  QLineEdit* TokenUrlEdit;
  QPushButton* SignInButton;
  QLabel* StateLabel;
  QLabel* ProblemLabel;     // what is missing before the account can be saved
  QLabel* ClientIdHelpLink;  // the provider's steps to register a client id

  // Shows the steps (a message box); tests replace it.
  std::function<void(const QString& title, const QString& text)> showHelp;

 signals:
  void Changed();

 private:
  void ShowFields();
  void ShowState(const SignInKey& account);
  OAuthClient Given() const;
  QString ClientIdHelp() const;

  QLabel* providerLabel_;
  bool signedIn_ = false;
  bool imap_ = false;
};

}  // namespace korvant::ui
