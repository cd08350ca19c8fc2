/*
 * Implements the account editor's log-in group. Two combo boxes choose password or OAuth and a
 * provider preset. ShowFields shows only the fields that choice needs, and each choice emits
 * Changed. Missing and ShowMissing report what an OAuth account still lacks before it can be
 * saved. KeepClient and SignIn both lock TokenFileMutex, read the token file, put one grant for
 * the account and write the whole list back. Show fills the fields from the account's stored
 * grant, and ShowState reports whether that grant holds a refresh token.
 */
#include "ui/oauth_sign_in_box.h"

#include <QDesktopServices>
#include <QGridLayout>
#include <QMessageBox>
#include <QUrl>

#include <variant>

#include "base/platform.h"
#include "fetch/oauth_client.h"
#include "fetch/oauth_http.h"
#include "fetch/oauth_loopback.h"
#include "fetch/mail_connection.h"
#include "store/oauth_token_file.h"
#include "ui/cp1252.h"
#include "ui/page_parts.h"

namespace korvant::ui {

namespace {
// The token file's path inside the program folder.
std::string TokenFile() { return ProgramFolder::Path(kTokenFileName); }

// What a provider's users need: its POP3 server and the steps to register a client id.
struct ProviderGuide {
  const char* provider;
  const char* host;  // nullptr: the user's own
  int port;
  const char* imapHost;  // the same for an IMAP account
  int imapPort;
  const char* steps;
};
// Looked up by GuideOf through the provider text shown in ProviderBox; a provider name not listed
// here gets no guide.
constexpr ProviderGuide kProviderGuides[] = {
    {"microsoft", "outlook.office365.com", 995, "outlook.office365.com", 993,
     "Register KORVANT once with Microsoft (it costs nothing):\n"
     "1. Azure portal, Microsoft Entra ID, App registrations, New registration: accounts in any "
     "organizational directory and personal Microsoft accounts.\n"
     "2. Redirect URI of the platform \"Mobile and desktop applications\": http://127.0.0.1\n"
     "3. Authentication: \"Allow public client flows\" Yes.\n"
     "4. API permissions: Office 365 Exchange Online, delegated, POP.AccessAsUser.All and "
     "IMAP.AccessAsUser.All (and offline_access).\n"
     "5. The Application (client) id is the client id.\n"
     "POP or IMAP must be switched on for the mailbox."},
    {"google", "pop.gmail.com", 995, "imap.gmail.com", 993,
     "Register KORVANT once with Google (it costs nothing):\n"
     "1. Google Cloud console: create a project; OAuth consent screen: add yourself as a test user "
     "and the scope https://mail.google.com/.\n"
     "2. Credentials, Create OAuth client ID, type \"Desktop app\".\n"
     "3. Its client id and client secret go into the two fields.\n"
     "Switch POP or IMAP on in Gmail's settings."},
    {"generic", nullptr, 0, nullptr, 0,
     "Your provider gives you the client id (and a client secret, if it uses one) and the addresses "
     "of its authorization and token endpoints (https://...)."},
};

// Linear search by exact name; nullptr when no guide matches.
const ProviderGuide* GuideOf(const QString& provider) {
  for (const ProviderGuide& guide : kProviderGuides) {
    if (provider == guide.provider) return &guide;
  }
  return nullptr;
}

// Any exception while reading yields no grants, so the box shows "Not signed in." instead of
// failing.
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
  // Each item's data holds its AccountAuth value, and Auth reads that back, so the item order does
  // not matter.
  LogInBox->addItem("Password", static_cast<int>(AccountAuth::Password));
  LogInBox->addItem("OAuth 2.0", static_cast<int>(AccountAuth::OAuth2));
  LogInBox->setToolTip("OAuth 2.0: sign in at the provider in your browser; KORVANT keeps no password.");
  ProviderBox = new QComboBox(this);
  ProviderBox->setObjectName("ProviderBox");
  // The preset names become item texts; that text is what GuideOf and MakeOAuthClient receive.
  for (const OAuthPreset& preset : kOAuthPresets) ProviderBox->addItem(preset.name);
  ClientIdEdit = LineEdit("ClientIdEdit", this);
  ClientIdEdit->setPlaceholderText("client id");
  // The "help" href is not opened; linkActivated calls showHelp with the current provider's steps.
  ClientIdHelpLink = new QLabel("<a href=\"help\">How do I get a client id?</a>", this);
  ClientIdHelpLink->setObjectName("ClientIdHelpLink");
  ClientIdHelpLink->setTextFormat(Qt::RichText);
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
  ProblemLabel = new QLabel(this);
  ProblemLabel->setObjectName("ProblemLabel");
  ProblemLabel->setWordWrap(true);
  ProblemLabel->setStyleSheet("color: #a00000");
  // Kept as a member so ShowFields can hide it together with its combo box.
  providerLabel_ = Label("Provider", this);

  auto* layout = new QGridLayout(this);
  Compact(layout);
  layout->addWidget(Label("Log in with", this), 0, 0);
  layout->addWidget(LogInBox, 0, 1);
  layout->addWidget(providerLabel_, 1, 0);
  layout->addWidget(ProviderBox, 1, 1);
  layout->addWidget(ClientIdEdit, 2, 0, 1, 2);
  layout->addWidget(ClientIdHelpLink, 3, 0, 1, 2);
  layout->addWidget(ClientSecretEdit, 4, 0, 1, 2);
  layout->addWidget(AuthorizeUrlEdit, 5, 0, 1, 2);
  layout->addWidget(TokenUrlEdit, 6, 0, 1, 2);
  layout->addWidget(SignInButton, 7, 0);
  layout->addWidget(StateLabel, 8, 0, 1, 2);
  layout->addWidget(ProblemLabel, 9, 0, 1, 2);

  // The default shows a modal information box; tests assign their own.
  showHelp = [this](const QString& title, const QString& text) { QMessageBox::information(this, title, text); };
  connect(ClientIdHelpLink, &QLabel::linkActivated, this, [this] { showHelp("Client id", ClientIdHelp()); });
  // ShowFields runs before Changed, so listeners already see the new set of visible fields.
  connect(LogInBox, &QComboBox::currentIndexChanged, this, [this] {
    ShowFields();
    emit Changed();
  });
  connect(ProviderBox, &QComboBox::currentIndexChanged, this, [this] {
    ShowFields();
    emit Changed();
  });
  for (QLineEdit* edit : {ClientIdEdit, AuthorizeUrlEdit, TokenUrlEdit})
    connect(edit, &QLineEdit::textChanged, this, [this] { emit Changed(); });
  // Runs once at construction; Password is the first item, so the OAuth fields start hidden.
  ShowFields();
}

AccountAuth OAuthSignInBox::Auth() const { return static_cast<AccountAuth>(LogInBox->currentData().toInt()); }

void OAuthSignInBox::ShowFields() {
  const bool oauth = Auth() == AccountAuth::OAuth2;
  // The generic provider is recognised by its text.
  const bool generic = ProviderBox->currentText() == "generic";
  for (QWidget* field : std::initializer_list<QWidget*>{providerLabel_, ProviderBox, ClientIdEdit, ClientIdHelpLink,
                                                        ClientSecretEdit, SignInButton, StateLabel})
    field->setVisible(oauth);
  AuthorizeUrlEdit->setVisible(oauth && generic);
  TokenUrlEdit->setVisible(oauth && generic);
  // The problem line appears only in OAuth mode and only while it has text.
  ProblemLabel->setVisible(oauth && !ProblemLabel->text().isEmpty());
}

// Checks run in order and the first failing one is returned; a password account always gets an
// empty result.
QString OAuthSignInBox::Missing(AccountSecurity security) const {
  if (Auth() != AccountAuth::OAuth2) return {};
  if (security == AccountSecurity::Plain) return "OAuth needs STARTTLS or TLS: choose one under Connection security.";
  if (ClientIdEdit->text().trimmed().isEmpty()) return "Give the client id you registered with the provider.";
  if (ProviderBox->currentText() == "generic") {
    for (const QLineEdit* endpoint : {AuthorizeUrlEdit, TokenUrlEdit}) {
      // Each endpoint is trimmed and must pass IsHttpsUrl; either one failing gives the same
      // message.
      if (!IsHttpsUrl(endpoint->text().trimmed().toStdString()))
        return "Give the provider's authorization and token endpoints (https://...).";
    }
  }
  return {};
}

void OAuthSignInBox::ShowMissing(AccountSecurity security) {
  const QString missing = Missing(security);
  if (ProblemLabel->text() != missing) ProblemLabel->setText(missing);
  ProblemLabel->setVisible(!missing.isEmpty());
}

std::optional<std::pair<QString, int>> OAuthSignInBox::ProviderServer() const {
  const ProviderGuide* guide = GuideOf(ProviderBox->currentText());
  // An unknown provider and the generic one, whose host is nullptr, both give nothing.
  if (guide == nullptr || guide->host == nullptr) return std::nullopt;
  // SetImap decides which of the guide's two servers is offered.
  if (imap_) return std::make_pair(QString(guide->imapHost), guide->imapPort);
  return std::make_pair(QString(guide->host), guide->port);
}

// Compares case-insensitively against both hosts of every guide, skipping the generic guide's
// nullptr hosts.
bool OAuthSignInBox::IsProviderHost(const QString& host) {
  for (const ProviderGuide& guide : kProviderGuides) {
    for (const char* known : {guide.host, guide.imapHost}) {
      if (known != nullptr && host.compare(known, Qt::CaseInsensitive) == 0) return true;
    }
  }
  return false;
}

QString OAuthSignInBox::ClientIdHelp() const {
  const ProviderGuide* guide = GuideOf(ProviderBox->currentText());
  QString text = guide != nullptr ? QString(guide->steps) : QString();
  // The server line is added only when ProviderServer gives one, so the generic provider's text
  // has none.
  if (const auto server = ProviderServer()) text += QString("\nServer %1, port %2 (TLS).").arg(server->first).arg(server->second);
  return text + "\n\nMore in the README, section \"OAuth 2.0 accounts\" (installed: "
                "/usr/share/doc/korvant/README.md.gz).";
}

bool OAuthSignInBox::KeepClient(const SignInKey& account) {
  const auto client = MakeOAuthClient(ProviderBox->currentText().toStdString(), Given(), false, false);
  // A result that holds no OAuthClient (SignIn reads the other alternative as an error text) means
  // nothing is written.
  if (!std::holds_alternative<OAuthClient>(client)) return false;
  // The lock is held from the read to the write, so another writer of the token file cannot slip
  // in between.
  std::lock_guard lock(TokenFileMutex());
  std::string note;
  std::vector<OAuthGrant> grants = ReadTokenFileSettingDamagedAside(TokenFile(), note);
  const OAuthGrant* stored = FindGrant(grants, account);
  // A sign-in's tokens belong to the client that got them: they stay with it.
  if (stored != nullptr && (!stored->refreshToken.empty() || stored->client == std::get<OAuthClient>(client)))
    return true;
  // The new grant carries only the account key and the client, with no tokens; ShowState therefore
  // still reports it as not signed in.
  OAuthGrant grant;
  grant.user = account.user;
  grant.host = account.host;
  grant.port = account.port;
  grant.client = std::get<OAuthClient>(client);
  PutGrant(grants, std::move(grant));
  try {
    WriteTokenFile(TokenFile(), grants);
  } catch (const std::exception&) {
    // A failed write is reported only through the false result.
    return false;
  }
  return true;
}

void OAuthSignInBox::Show(AccountAuth auth, const SignInKey& account) {
  LogInBox->setCurrentIndex(LogInBox->findData(static_cast<int>(auth)));
  std::vector<OAuthGrant> grants = StoredGrants();
  // A password account looks up no grant, so every client field is shown empty.
  const OAuthGrant* grant = auth == AccountAuth::OAuth2 ? FindGrant(grants, account) : nullptr;
  const OAuthClient client = grant ? grant->client : OAuthClient{};
  const int provider = ProviderBox->findText(QString::fromStdString(client.provider));
  // A provider not found in the combo box, including the empty one of a default client, falls back
  // to the first preset.
  ProviderBox->setCurrentIndex(provider >= 0 ? provider : 0);
  ClientIdEdit->setText(QString::fromStdString(client.clientId));
  ClientSecretEdit->setText(QString::fromStdString(client.clientSecret));
  // Only the generic provider shows stored endpoints; the presets' endpoint fields are cleared.
  AuthorizeUrlEdit->setText(client.provider == "generic" ? QString::fromStdString(client.authorizeUrl) : QString());
  TokenUrlEdit->setText(client.provider == "generic" ? QString::fromStdString(client.tokenUrl) : QString());
  ShowState(account);
  ShowFields();
}

void OAuthSignInBox::ShowState(const SignInKey& account) {
  std::vector<OAuthGrant> grants = StoredGrants();
  const OAuthGrant* grant = FindGrant(grants, account);
  // Signed in means a stored grant with a non-empty refresh token; a grant without one (as
  // KeepClient writes) does not count.
  signedIn_ = grant != nullptr && !grant->refreshToken.empty();
  StateLabel->setText(signedIn_ ? QString("Signed in (%1).").arg(QString::fromStdString(grant->client.provider))
                                : QString("Not signed in."));
}

OAuthClient OAuthSignInBox::Given() const {
  OAuthClient given;
  // Everything but the secret is trimmed; the secret is taken exactly as typed.
  given.clientId = ClientIdEdit->text().trimmed().toStdString();
  given.clientSecret = ClientSecretEdit->text().toStdString();
  given.authorizeUrl = AuthorizeUrlEdit->text().trimmed().toStdString();
  given.tokenUrl = TokenUrlEdit->text().trimmed().toStdString();
  return given;
}

bool OAuthSignInBox::SignIn(const SignInKey& account, AccountSecurity security) {
  // Writes the reason on the state line and returns false, so each check is a single return.
  auto fail = [this](const QString& why) {
    StateLabel->setText(why);
    return false;
  };
  // Both checks run before any network traffic.
  if (account.user.empty() || account.host.empty()) return fail("Fill in the server address and the user name first.");
  if (security == AccountSecurity::Plain) return fail("OAuth needs STARTTLS or TLS.");
  const auto client = MakeOAuthClient(ProviderBox->currentText().toStdString(), Given(), false, true);
  if (const auto* error = std::get_if<std::string>(&client)) return fail(QString::fromStdString(*error) + ".");
  OAuthHttp http;
  // Extra CA certificates come from the ExtraCaFiles option; an unset hook means an empty option.
  http.extraCa = LoadCaCertificates(ExtraCaFileList(extraCaFiles ? extraCaFiles() : std::string())).certificates;
  StateLabel->setText("Waiting for the browser...");
  // The button stays disabled while SignInWithBrowser runs and is enabled again once it returns,
  // whatever the result.
  SignInButton->setEnabled(false);
  const SignInResult result = SignInWithBrowser(
      account, std::get<OAuthClient>(client), http,
      [](const std::string& url) { QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode)); },
      waitMs);
  SignInButton->setEnabled(true);
  if (!result.ok) return fail(QString::fromStdString("Not signed in: " + result.message + "."));
  std::lock_guard lock(TokenFileMutex());
  std::string note;
  // The file is read again under the lock, so grants for other accounts written in the meantime
  // are kept.
  std::vector<OAuthGrant> grants = ReadTokenFileSettingDamagedAside(TokenFile(), note);
  PutGrant(grants, result.grant);
  try {
    WriteTokenFile(TokenFile(), grants);
  } catch (const std::exception& e) {
    // The exception's text is shown on the state line.
    return fail(QString("The tokens could not be stored: %1").arg(e.what()));
  }
  // The state is read back from the file, so signedIn_ reflects what was actually stored.
  ShowState(account);
  emit Changed();
  return true;
}

}  // namespace korvant::ui
