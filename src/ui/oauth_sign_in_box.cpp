#include "ui/oauth_sign_in_box.h"

#include <QDesktopServices>
#include <QGridLayout>
#include <QUrl>

#include <variant>

#include "base/platform.h"
#include "fetch/oauth_client.h"
#include "fetch/oauth_loopback.h"
#include "fetch/mail_connection.h"
#include "store/oauth_token_file.h"
#include "ui/cp1252.h"
#include "ui/page_parts.h"

namespace korvant::ui {

namespace {
std::string TokenFile() { return ProgramFolder::Path(kTokenFileName); }

std::vector<OAuthGrant> StoredGrants() {
  try {
    return ReadTokenFile(TokenFile());
  } catch (const std::exception&) {
    return {};
  }
}
}  // namespace

OAuthSignInBox::OAuthSignInBox(QWidget* parent) : QGroupBox(" Log-in ", parent) {
  LogInBox = new QComboBox(this);
  LogInBox->setObjectName("LogInBox");
  LogInBox->addItem("Password", static_cast<int>(AccountAuth::Password));
  LogInBox->addItem("OAuth 2.0", static_cast<int>(AccountAuth::OAuth2));
  LogInBox->setToolTip("OAuth 2.0: sign in at the provider in your browser; KORVANT keeps no password.");
  ProviderBox = new QComboBox(this);
  ProviderBox->setObjectName("ProviderBox");
  for (const OAuthPreset& preset : kOAuthPresets) ProviderBox->addItem(preset.name);
  ClientIdEdit = LineEdit("ClientIdEdit", this);
  ClientIdEdit->setPlaceholderText("client id (see README)");
  ClientSecretEdit = LineEdit("ClientSecretEdit", this, true);
  ClientSecretEdit->setPlaceholderText("client secret, if any");
  AuthorizeUrlEdit = LineEdit("AuthorizeUrlEdit", this);
  AuthorizeUrlEdit->setPlaceholderText("https://... authorization endpoint");
  TokenUrlEdit = LineEdit("TokenUrlEdit", this);
  TokenUrlEdit->setPlaceholderText("https://... token endpoint");
  SignInButton = new QPushButton("Sign in...", this);
  SignInButton->setObjectName("SignInButton");
  StateLabel = new QLabel(this);
  StateLabel->setObjectName("StateLabel");
  StateLabel->setWordWrap(true);

  auto* layout = new QGridLayout(this);
  Compact(layout);
  layout->addWidget(Label("Log in with", this), 0, 0);
  layout->addWidget(LogInBox, 0, 1);
  layout->addWidget(Label("Provider", this), 1, 0);
  layout->addWidget(ProviderBox, 1, 1);
  layout->addWidget(ClientIdEdit, 2, 0, 1, 2);
  layout->addWidget(ClientSecretEdit, 3, 0, 1, 2);
  layout->addWidget(AuthorizeUrlEdit, 4, 0, 1, 2);
  layout->addWidget(TokenUrlEdit, 5, 0, 1, 2);
  layout->addWidget(SignInButton, 6, 0);
  layout->addWidget(StateLabel, 7, 0, 1, 2);

  connect(LogInBox, &QComboBox::currentIndexChanged, this, [this] {
    ShowFields();
    emit Changed();
  });
  connect(ProviderBox, &QComboBox::currentIndexChanged, this, [this] { ShowFields(); });
  ShowFields();
}

AccountAuth OAuthSignInBox::Auth() const { return static_cast<AccountAuth>(LogInBox->currentData().toInt()); }

void OAuthSignInBox::ShowFields() {
  const bool oauth = Auth() == AccountAuth::OAuth2;
  const bool generic = ProviderBox->currentText() == "generic";
  for (QWidget* field :
       std::initializer_list<QWidget*>{ProviderBox, ClientIdEdit, ClientSecretEdit, SignInButton, StateLabel})
    field->setVisible(oauth);
  AuthorizeUrlEdit->setVisible(oauth && generic);
  TokenUrlEdit->setVisible(oauth && generic);
}

void OAuthSignInBox::Show(AccountAuth auth, const std::string& user, const std::string& host) {
  LogInBox->setCurrentIndex(LogInBox->findData(static_cast<int>(auth)));
  std::vector<OAuthGrant> grants = StoredGrants();
  const OAuthGrant* grant = auth == AccountAuth::OAuth2 ? FindGrant(grants, user, host) : nullptr;
  const OAuthClient client = grant ? grant->client : OAuthClient{};
  const int provider = ProviderBox->findText(QString::fromStdString(client.provider));
  ProviderBox->setCurrentIndex(provider >= 0 ? provider : 0);
  ClientIdEdit->setText(QString::fromStdString(client.clientId));
  ClientSecretEdit->setText(QString::fromStdString(client.clientSecret));
  AuthorizeUrlEdit->setText(client.provider == "generic" ? QString::fromStdString(client.authorizeUrl) : QString());
  TokenUrlEdit->setText(client.provider == "generic" ? QString::fromStdString(client.tokenUrl) : QString());
  ShowState(user, host);
  ShowFields();
}

void OAuthSignInBox::ShowState(const std::string& user, const std::string& host) {
  std::vector<OAuthGrant> grants = StoredGrants();
  const OAuthGrant* grant = FindGrant(grants, user, host);
  StateLabel->setText(grant && !grant->refreshToken.empty()
                          ? QString("Signed in (%1).").arg(QString::fromStdString(grant->client.provider))
                          : QString("Not signed in."));
}

OAuthClient OAuthSignInBox::Given() const {
  OAuthClient given;
  given.clientId = ClientIdEdit->text().trimmed().toStdString();
  given.clientSecret = ClientSecretEdit->text().toStdString();
  given.authorizeUrl = AuthorizeUrlEdit->text().trimmed().toStdString();
  given.tokenUrl = TokenUrlEdit->text().trimmed().toStdString();
  return given;
}

bool OAuthSignInBox::SignIn(const std::string& user, const std::string& host, AccountSecurity security) {
  auto fail = [this](const QString& why) {
    StateLabel->setText(why);
    return false;
  };
  if (user.empty() || host.empty()) return fail("Fill in the server address and the user name first.");
  if (security == AccountSecurity::Plain) return fail("OAuth needs STARTTLS or TLS.");
  const auto client = MakeOAuthClient(ProviderBox->currentText().toStdString(), Given(), false, true);
  if (const auto* error = std::get_if<std::string>(&client)) return fail(QString::fromStdString(*error) + ".");
  OAuthHttp http;
  http.extraCa = LoadCaCertificates(ExtraCaFileList(extraCaFiles ? extraCaFiles() : std::string())).certificates;
  StateLabel->setText("Waiting for the browser...");
  SignInButton->setEnabled(false);
  const SignInResult result = SignInWithBrowser(
      user, host, std::get<OAuthClient>(client), http,
      [](const std::string& url) { QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode)); },
      waitMs);
  SignInButton->setEnabled(true);
  if (!result.ok) return fail(QString::fromStdString("Not signed in: " + result.message + "."));
  std::lock_guard lock(TokenFileMutex());
  std::string note;
  std::vector<OAuthGrant> grants = ReadTokenFileSettingDamagedAside(TokenFile(), note);
  PutGrant(grants, result.grant);
  try {
    WriteTokenFile(TokenFile(), grants);
  } catch (const std::exception& e) {
    return fail(QString("The tokens could not be stored: %1").arg(e.what()));
  }
  ShowState(user, host);
  emit Changed();
  return true;
}

}  // namespace korvant::ui
