// The account editor's OAuth log-in: no password, and "Sign in" through the browser, which
// here is a scripted stand-in that follows the provider's redirect to the loopback listener.
#include <gtest/gtest.h>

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
  std::vector<std::string> opened;
  int finalStatus = 0;

 public slots:
  void Open(const QUrl& url) {
    opened.push_back(url.toString(QUrl::FullyEncoded).toStdString());
    Follow(url, 5);
  }

 private:
  void Follow(const QUrl& url, int redirectsLeft) {
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(LoadCaCertificates({testing::TestCertificates::Get().File("ca.pem")}).certificates);
    request.setSslConfiguration(tls);
    QNetworkReply* reply = manager_.get(request);
    connect(reply, &QNetworkReply::finished, this, [this, reply, redirectsLeft] {
      reply->deleteLater();
      const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
      const QUrl location = reply->header(QNetworkRequest::LocationHeader).toUrl();
      if (status / 100 == 3 && location.isValid() && redirectsLeft > 0)
        Follow(location, redirectsLeft - 1);
      else
        finalStatus = status;
    });
  }
  QNetworkAccessManager manager_;
};

TEST(AccountEditorOAuth, AnOAuthAccountNeedsNoPasswordAndSavesNone) {
  TAccountEditorForm editor;
  std::vector<Account> saved;
  editor.onSave = [&](int, const Account& account) { saved.push_back(account); };
  editor.EditAccount(0, {}, 110, {}, {}, 60);
  editor.HostEdit->setText("outlook.office365.com");
  editor.UsernameEdit->setText("me@example.org");
  editor.PasswordEdit->setText("typed before");
  EXPECT_TRUE(editor.SaveButton->isEnabled());
  editor.LogIn->LogInBox->setCurrentIndex(editor.LogIn->LogInBox->findData(static_cast<int>(AccountAuth::OAuth2)));
  EXPECT_FALSE(editor.PasswordEdit->isEnabled());
  EXPECT_TRUE(editor.LogIn->ClientIdEdit->isVisibleTo(&editor));
  EXPECT_FALSE(editor.LogIn->TokenUrlEdit->isVisibleTo(&editor));  // microsoft's endpoints are known
  editor.PasswordEdit->clear();
  EXPECT_TRUE(editor.SaveButton->isEnabled());
  // Port 110 means a plain connection: no token travels over it.
  EXPECT_FALSE(editor.LogIn->SignIn("me@example.org", "outlook.office365.com", AccountSecurity::Plain));
  EXPECT_EQ(editor.LogIn->StateLabel->text(), "OAuth needs STARTTLS or TLS.");
  EXPECT_FALSE(editor.LogIn->SignIn("me@example.org", "outlook.office365.com", AccountSecurity::Tls));
  EXPECT_TRUE(editor.LogIn->StateLabel->text().startsWith("a client id is needed"))
      << editor.LogIn->StateLabel->text().toStdString();
  editor.ButtonClick(editor.SaveButton);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].auth, AccountAuth::OAuth2);
  EXPECT_EQ(saved[0].password, "");
}

TEST(AccountEditorOAuth, SignInOpensTheBrowserAndStoresTheTokensFromItsRedirect) {
  if (!testing::OAuthTokenServer::Available()) GTEST_SKIP() << "needs python3 and openssl";
  testing::OAuthTokenServer tokens;
  ASSERT_TRUE(tokens.Running());
  testing::TempDir folder("korvant-editor-oauth-");
  ProgramFolder::Set(folder.Path());
  BrowserStandIn browser;
  QDesktopServices::setUrlHandler("https", &browser, "Open");

  TAccountEditorForm editor;
  editor.LogIn->extraCaFiles = [] { return testing::TestCertificates::Get().File("ca.pem"); };
  editor.LogIn->waitMs = 20000;
  editor.EditAccount(0, {}, 110, {}, {}, 60);
  editor.LogIn->LogInBox->setCurrentIndex(editor.LogIn->LogInBox->findData(static_cast<int>(AccountAuth::OAuth2)));
  editor.LogIn->ProviderBox->setCurrentText("generic");
  EXPECT_TRUE(editor.LogIn->TokenUrlEdit->isVisibleTo(&editor));
  editor.LogIn->ClientIdEdit->setText("korvant-test");
  editor.LogIn->AuthorizeUrlEdit->setText(QString::fromStdString(tokens.Url("/authorize")));
  editor.LogIn->TokenUrlEdit->setText(QString::fromStdString(tokens.Url("/token")));
  const bool signedIn = editor.LogIn->SignIn("alice", "127.0.0.1", AccountSecurity::Tls);
  QDesktopServices::unsetUrlHandler("https");
  ASSERT_TRUE(signedIn) << editor.LogIn->StateLabel->text().toStdString();
  EXPECT_EQ(editor.LogIn->StateLabel->text(), "Signed in (generic).");
  ASSERT_EQ(browser.opened.size(), 1u);
  EXPECT_TRUE(browser.opened[0].starts_with(tokens.Url("/authorize?response_type=code"))) << browser.opened[0];
  EXPECT_TRUE(testing::WaitUntil([&] { return browser.finalStatus != 0; }, std::chrono::seconds(10)));
  EXPECT_EQ(browser.finalStatus, 200);
  const std::vector<OAuthGrant> grants = ReadTokenFile(ProgramFolder::Path(kTokenFileName));
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].user, "alice");
  EXPECT_EQ(grants[0].client.tokenUrl, tokens.Url("/token"));
  EXPECT_FALSE(grants[0].refreshToken.empty());

  // Editing the account again shows its sign-in.
  editor.EditAccount(1, "127.0.0.1", 995, "alice", "", 60, AccountSecurity::Tls, false, AccountAuth::OAuth2);
  EXPECT_EQ(editor.LogIn->ProviderBox->currentText(), "generic");
  EXPECT_EQ(editor.LogIn->ClientIdEdit->text(), "korvant-test");
  EXPECT_EQ(editor.LogIn->StateLabel->text(), "Signed in (generic).");
}

}  // namespace
}  // namespace korvant::ui

#include "account_editor_oauth_test.moc"
