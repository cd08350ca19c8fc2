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
#include <string>

#include "store/oauth_token_file.h"
#include "store/settings.h"

namespace korvant::ui {

class OAuthSignInBox : public QGroupBox {
  Q_OBJECT

 public:
  explicit OAuthSignInBox(QWidget* parent = nullptr);

  AccountAuth Auth() const;
  // Shows the account's method; an OAuth account's provider and client come from its sign-in.
  void Show(AccountAuth auth, const std::string& user, const std::string& host);
  // Opens the browser for the account, waits for its answer and stores the tokens; the state
  // line tells how it went. False when no tokens were stored.
  bool SignIn(const std::string& user, const std::string& host, AccountSecurity security);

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

 signals:
  void Changed();

 private:
  void ShowFields();
  void ShowState(const std::string& user, const std::string& host);
  OAuthClient Given() const;
};

}  // namespace korvant::ui
