// The account editor's OAuth log-in: no password, and "Sign in" through the browser, which
// here is a scripted stand-in that follows the provider's redirect to the loopback listener.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDesktopServices>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>

#include "base/platform.h"
#include "fetch/pop3_client.h"
#include "fetch_test_support.h"
#include "oauth_test_support.h"
#include "store/oauth_token_file.h"
#include "ui/account_editor.h"

namespace korvant::ui {
namespace {

// Registered as the handler of https addresses, so QDesktopServices::openUrl lands here.
class BrowserStandIn : public QObject {
  Q_OBJECT

 public:
  // Every address handed to Open, in call order; the sign-in test expects exactly one.
  std::vector<std::string> opened;
  // HTTP status of the last reply in the redirect chain, set only when the chain ends; it stays 0
  // until then, which is what the sign-in test waits on.
  int finalStatus = 0;

 public slots:
  // Called by name through QDesktopServices for each https address: records the address fully
  // encoded, then follows it with a budget of five redirects.
  void Open(const QUrl& url) {
    opened.push_back(url.toString(QUrl::FullyEncoded).toStdString());
    Follow(url, 5);
  }

 private:
  // Fetches one hop, and each 3xx reply with a valid Location starts the next hop with one
  // redirect fewer. For example, authorize answers 302 to the loopback listener and the listener
  // answers 200, so finalStatus becomes 200 after one of the five redirects.
  void Follow(const QUrl& url, int redirectsLeft) {
    QNetworkRequest request(url);
    // With the manual policy, the reply keeps its 3xx status and Location header, so every hop is
    // fetched here, including the provider's redirect to the loopback listener.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // The CA list is replaced by the test CA's certificates, so the local https server's
    // certificate is checked against that CA.
    tls.setCaCertificates(LoadCaCertificates({testing::TestCertificates::Get().File("ca.pem")}).certificates);
    request.setSslConfiguration(tls);
    QNetworkReply* reply = manager_.get(request);
    // Each hop's lambda captures its own redirectsLeft by value, so the budget falls by one per
    // hop. The reply is only scheduled for deletion, so it can still be read below.
    connect(reply, &QNetworkReply::finished, this, [this, reply, redirectsLeft] {
      reply->deleteLater();
      const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
      const QUrl location = reply->header(QNetworkRequest::LocationHeader).toUrl();
      // The chain ends at any non-3xx status, at a 3xx without a valid Location, or when the
      // budget is spent. In that last case finalStatus holds the 3xx status itself.
      if (status / 100 == 3 && location.isValid() && redirectsLeft > 0)
        Follow(location, redirectsLeft - 1);
      else
        finalStatus = status;
    });
  }
  // One manager serves every hop of every address opened.
  QNetworkAccessManager manager_;
};

// Picks the log-in entry whose item data is the OAuth2 value as an int, as a user's choice would.
// If findData returned -1, the selection would be cleared instead.
void ChooseOAuth(TAccountEditorForm& editor) {
  editor.LogIn->LogInBox->setCurrentIndex(editor.LogIn->LogInBox->findData(static_cast<int>(AccountAuth::OAuth2)));
}

// Switching a password account to OAuth disables the password and raises security. Save stays
// blocked until a client id is given, and Plain is refused for both saving and sign-in. The saved
// account carries no password, though one was typed.
TEST(AccountEditorOAuth, AnOAuthAccountNeedsNoPasswordAndSavesNone) {
  testing::TempDir folder("korvant-editor-oauth-");
  ProgramFolder::Set(folder.Path());
  TAccountEditorForm editor;
  std::vector<Account> saved;
  editor.onSave = [&](int, const Account& account) { saved.push_back(account); };
  editor.confirm = [](const QString&) { return true; };
  // Starts from an empty account on port 110 with a 60-second interval; the host, user and
  // password typed next make Save available before OAuth is chosen.
  editor.EditAccount(0, {}, 110, {}, {}, 60);
  editor.HostEdit->setText("mail.example.org");
  editor.UsernameEdit->setText("me@example.org");
  editor.PasswordEdit->setText("typed before");
  EXPECT_TRUE(editor.SaveButton->isEnabled());
  ChooseOAuth(editor);
  EXPECT_FALSE(editor.PasswordEdit->isEnabled());
  EXPECT_TRUE(editor.LogIn->ClientIdEdit->isVisibleTo(&editor));
  EXPECT_FALSE(editor.LogIn->TokenUrlEdit->isVisibleTo(&editor));  // microsoft's endpoints are known
  // With a host already typed, the expectation is STARTTLS, not the TLS seen when the editor fills
  // in the provider's server itself.
  EXPECT_EQ(editor.SecurityBox->currentText(), "STARTTLS") << "a token never travels in the clear";
  EXPECT_FALSE(editor.SaveButton->isEnabled()) << "no client id yet";
  EXPECT_EQ(editor.LogIn->ProblemLabel->text(), "Give the client id you registered with the provider.");
  // SignIn is called directly with a key from user, host and port. Without a client id it returns
  // false and gives the reason in StateLabel.
  EXPECT_FALSE(editor.LogIn->SignIn(MakeSignInKey("me@example.org", "mail.example.org", 995), AccountSecurity::Tls));
  EXPECT_TRUE(editor.LogIn->StateLabel->text().startsWith("a client id is needed"));
  editor.LogIn->ClientIdEdit->setText("my-client");
  // Giving a client id is enough to enable Save and clear the problem text.
  EXPECT_TRUE(editor.SaveButton->isEnabled());
  EXPECT_TRUE(editor.LogIn->ProblemLabel->text().isEmpty());

  // Plain chosen again by hand: Save says why not.
  editor.SecurityBox->setCurrentIndex(editor.SecurityBox->findData(static_cast<int>(AccountSecurity::Plain)));
  // Picking Plain after OAuth disables Save again, and the problem label names the reason.
  EXPECT_FALSE(editor.SaveButton->isEnabled());
  EXPECT_TRUE(editor.LogIn->ProblemLabel->text().startsWith("OAuth needs STARTTLS or TLS"));
  // Sign-in with Plain is refused for that reason, even now that a client id is set.
  EXPECT_FALSE(editor.LogIn->SignIn(MakeSignInKey("me@example.org", "mail.example.org", 110), AccountSecurity::Plain));
  EXPECT_EQ(editor.LogIn->StateLabel->text(), "OAuth needs STARTTLS or TLS.");
  // Calling ButtonClick on the disabled Save still saves nothing.
  editor.ButtonClick(editor.SaveButton);
  EXPECT_TRUE(saved.empty());

  // Back on STARTTLS, the confirm stub answers yes to the question about the missing sign-in, so
  // exactly one account is saved.
  editor.SecurityBox->setCurrentIndex(editor.SecurityBox->findData(static_cast<int>(AccountSecurity::StartTls)));
  editor.ButtonClick(editor.SaveButton);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].auth, AccountAuth::OAuth2);
  // The password typed before OAuth was chosen is dropped.
  EXPECT_EQ(saved[0].password, "");
  EXPECT_EQ(saved[0].security, AccountSecurity::StartTls);
}

// The provider's own server, over TLS; the rows of the log-in are as tall as they need.
TEST(AccountEditorOAuth, ChoosingAProviderFillsItsServerAndTheWindowGrowsWithTheRows) {
  testing::TempDir folder("korvant-editor-oauth-");
  ProgramFolder::Set(folder.Path());
  TAccountEditorForm editor;
  editor.EditAccount(0, {}, 110, {}, {}, 60);
  // Height with the password rows, compared once the OAuth rows are shown.
  const int passwordHeight = editor.height();
  ChooseOAuth(editor);
  // Lets pending layout and resize events run before sizes are read.
  QCoreApplication::processEvents();
  // With the host empty, choosing OAuth fills in the default provider's server, port 995 and TLS.
  EXPECT_EQ(editor.HostEdit->text(), "outlook.office365.com");
  EXPECT_EQ(editor.Port->Text(), "995");
  EXPECT_EQ(editor.SecurityBox->currentText(), "TLS");
  EXPECT_GT(editor.height(), passwordHeight);
  // Every row gets at least its size hint, so no field is squeezed; the object name tells which
  // row failed.
  for (QWidget* row : std::initializer_list<QWidget*>{editor.LogIn->LogInBox, editor.LogIn->ProviderBox,
                                                      editor.LogIn->ClientIdEdit, editor.LogIn->SignInButton,
                                                      editor.HostEdit, editor.UsernameEdit})
    EXPECT_GE(row->height(), row->sizeHint().height()) << row->objectName().toStdString();

  // Another provider's server follows the choice; a host the user typed stays. The help names
  // the provider's steps and where the README is.
  editor.LogIn->ProviderBox->setCurrentText("google");
  EXPECT_EQ(editor.HostEdit->text(), "pop.gmail.com");
  // A host typed here must survive two provider changes. The provider's server replaces a host
  // that a provider filled in, not this one.
  editor.HostEdit->setText("pop.example.org");
  editor.LogIn->ProviderBox->setCurrentText("microsoft");
  editor.LogIn->ProviderBox->setCurrentText("google");
  EXPECT_EQ(editor.HostEdit->text(), "pop.example.org");
  QString shown;
  // The help dialog is replaced by a lambda that keeps the text. Emitting linkActivated runs the
  // same path as clicking the link.
  editor.LogIn->showHelp = [&](const QString&, const QString& text) { shown = text; };
  emit editor.LogIn->ClientIdHelpLink->linkActivated("help");
  EXPECT_TRUE(shown.contains("Desktop app")) << shown.toStdString();
  EXPECT_TRUE(shown.contains("/usr/share/doc/korvant/README.md.gz"));
}

// Saved before the sign-in: the user is told, and the client stays for the sign-in later.
TEST(AccountEditorOAuth, SavingWithoutSignInAsksAndKeepsTheClientForLater) {
  testing::TempDir folder("korvant-editor-oauth-");
  ProgramFolder::Set(folder.Path());
  TAccountEditorForm editor;
  std::vector<Account> saved;
  QStringList questions;
  // What the confirm stub returns: no on the first Save, yes on the second.
  bool answer = false;
  editor.onSave = [&](int, const Account& account) { saved.push_back(account); };
  editor.confirm = [&](const QString& question) {
    questions << question;
    return answer;
  };
  editor.EditAccount(0, {}, 110, {}, {}, 60);
  // Ticked before OAuth is chosen, to show that choosing OAuth both unticks and disables it.
  editor.AllowInvalidCertificateBox->setChecked(true);
  ChooseOAuth(editor);
  // A token only goes to a verified server: the box is off and cannot be ticked.
  EXPECT_FALSE(editor.AllowInvalidCertificateBox->isEnabled());
  EXPECT_FALSE(editor.AllowInvalidCertificateBox->isChecked());
  editor.UsernameEdit->setText("me@outlook.com");
  editor.LogIn->ClientIdEdit->setText("my-client");
  // Saving before sign-in asks exactly once; the answer no keeps the editor open and saves
  // nothing.
  editor.ButtonClick(editor.SaveButton);
  ASSERT_EQ(questions.size(), 1);
  EXPECT_TRUE(questions[0].startsWith("This account is not signed in yet"));
  EXPECT_TRUE(saved.empty());
  EXPECT_TRUE(editor.isVisible()) << "No: back to the editor";

  answer = true;
  // With yes, the account is saved and the client goes to the token file without a refresh token,
  // ready for a sign-in later.
  editor.ButtonClick(editor.SaveButton);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_FALSE(saved[0].allowInvalidCertificate);
  // The token file sits in the program folder set above, so each test reads only its own grants.
  const std::vector<OAuthGrant> grants = ReadTokenFile(ProgramFolder::Path(kTokenFileName));
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].client.clientId, "my-client");
  EXPECT_EQ(grants[0].client.provider, "microsoft");
  EXPECT_TRUE(grants[0].refreshToken.empty());
  // Reopening the saved account looks up its grant by user and server. The client id comes back,
  // and the state says not signed in.
  editor.EditAccount(1, "outlook.office365.com", 995, "me@outlook.com", "", 60, AccountSecurity::Tls, false,
                     AccountAuth::OAuth2);
  EXPECT_EQ(editor.LogIn->ClientIdEdit->text(), "my-client");
  EXPECT_EQ(editor.LogIn->StateLabel->text(), "Not signed in.");
}

TEST(AccountEditorOAuth, SignInOpensTheBrowserAndStoresTheTokensFromItsRedirect) {
  // Skipped where the helper server cannot run.
  if (!testing::OAuthTokenServer::Available()) GTEST_SKIP() << "needs python3 and openssl";
  testing::OAuthTokenServer tokens;
  ASSERT_TRUE(tokens.Running());
  testing::TempDir folder("korvant-editor-oauth-");
  ProgramFolder::Set(folder.Path());
  BrowserStandIn browser;
  QDesktopServices::setUrlHandler("https", &browser, "Open");

  TAccountEditorForm editor;
  // The editor's own requests get the test CA file too, so the local token server verifies.
  editor.LogIn->extraCaFiles = [] { return testing::TestCertificates::Get().File("ca.pem"); };
  // In milliseconds, so 20 s for the browser round trip during SignIn.
  editor.LogIn->waitMs = 20000;
  editor.EditAccount(0, {}, 110, {}, {}, 60);
  editor.LogIn->LogInBox->setCurrentIndex(editor.LogIn->LogInBox->findData(static_cast<int>(AccountAuth::OAuth2)));
  // The generic provider has no known endpoints, so its authorize and token addresses are shown
  // and filled in by hand.
  editor.LogIn->ProviderBox->setCurrentText("generic");
  EXPECT_TRUE(editor.LogIn->TokenUrlEdit->isVisibleTo(&editor));
  editor.LogIn->ClientIdEdit->setText("korvant-test");
  editor.LogIn->AuthorizeUrlEdit->setText(QString::fromStdString(tokens.Url("/authorize")));
  editor.LogIn->TokenUrlEdit->setText(QString::fromStdString(tokens.Url("/token")));
  const bool signedIn = editor.LogIn->SignIn(MakeSignInKey("alice", "127.0.0.1", 995), AccountSecurity::Tls);
  QDesktopServices::unsetUrlHandler("https");
  ASSERT_TRUE(signedIn) << editor.LogIn->StateLabel->text().toStdString();
  EXPECT_EQ(editor.LogIn->StateLabel->text(), "Signed in (generic).");
  ASSERT_EQ(browser.opened.size(), 1u);
  // The one opened address is the authorization-code request on the server's authorize path.
  EXPECT_TRUE(browser.opened[0].starts_with(tokens.Url("/authorize?response_type=code"))) << browser.opened[0];
  // The loopback listener's answer ends the chain; 200 means it took the redirect.
  EXPECT_TRUE(testing::WaitUntil([&] { return browser.finalStatus != 0; }, std::chrono::seconds(10)));
  EXPECT_EQ(browser.finalStatus, 200);
  const std::vector<OAuthGrant> grants = ReadTokenFile(ProgramFolder::Path(kTokenFileName));
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].user, "alice");
  EXPECT_EQ(grants[0].client.tokenUrl, tokens.Url("/token"));
  EXPECT_FALSE(grants[0].refreshToken.empty());

  // Editing the account again shows its sign-in.
  editor.EditAccount(1, "127.0.0.1", 995, "alice", "", 60, AccountSecurity::Tls, false, AccountAuth::OAuth2);
  // The provider and client come back from the stored grant, along with the signed-in state.
  EXPECT_EQ(editor.LogIn->ProviderBox->currentText(), "generic");
  EXPECT_EQ(editor.LogIn->ClientIdEdit->text(), "korvant-test");
  EXPECT_EQ(editor.LogIn->StateLabel->text(), "Signed in (generic).");
}

}  // namespace
}  // namespace korvant::ui

#include "account_editor_oauth_test.moc"
