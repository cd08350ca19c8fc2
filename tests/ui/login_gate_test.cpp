/*
 * Checks the login gate of the main window. Showing the window decides whether to ask from the
 * stored pair: a pair other than the defaults or an empty pair hides every tab but Login until the
 * same pair is typed. Hiding, or closing without a tray, locks the window again. The tests expect
 * PassAllowed to be true while the window is hidden or minimised and false once it is shown, so
 * fetching waits on the gate.
 */
#include "desktop_fixture.h"

namespace korvant::ui::testing {
namespace {

class LoginGateTest : public DesktopTest {
 protected:
  // Sets both credentials in one ChangeSettings call; they take effect on the next ShowWindow,
  // which is why callers show the window after it.
  void SetCredentials(const std::string& user, const std::string& password) {
    ChangeSettings([&](Settings& s) {
      s.UsernameEdit = user;
      s.PasswordEdit = password;
    });
  }
  QLineEdit* UserField() { return form_->Login()->LoginUserEdit; }
  QLineEdit* PassField() { return form_->Login()->LoginPassEdit; }
  QPushButton* Button() { return form_->Login()->LoginButton; }
  // True only if Login is shown and Settings, Accounts, Lists and Action are all hidden.
  bool OnlyLoginTab() {
    return form_->TabShown(Page::Login) && !form_->TabShown(Page::Settings) && !form_->TabShown(Page::Accounts) &&
           !form_->TabShown(Page::Lists) && !form_->TabShown(Page::Action);
  }
};

TEST_F(LoginGateTest, CredentialsDecideWhetherTheWindowAsks) {
  struct Row {
    const char* user;
    const char* password;
    bool asks;
  };
  // Only the unchanged default pair and the empty pair open without asking; a default user with an
  // empty password, or the default user with a capital U, must ask.
  const Row rows[] = {
      {"username", "vilkanes", false},  // still the defaults
      {"", "", false},
      {"me", "Secret", true},
      {"username", "", true},
      {"Username", "vilkanes", true},
  };
  // Hiding before each change makes ShowWindow run the gate again with the new pair; a shown
  // window is expected to leave the tray inactive.
  for (const Row& row : rows) {
    form_->hide();
    SetCredentials(row.user, row.password);
    ShowWindow();
    SCOPED_TRACE(std::string(row.user) + "/" + row.password);
    EXPECT_EQ(form_->LoggedIn(), !row.asks);
    EXPECT_EQ(OnlyLoginTab(), row.asks);
    EXPECT_EQ(form_->CurrentPage(), row.asks ? Page::Login : Page::Settings);
    EXPECT_FALSE(form_->Tray().Active());
  }
}

TEST_F(LoginGateTest, OwnCredentialsLockTheWindowUntilTheRightPairIsEntered) {
  SetCredentials("me", "Secret");
  ShowWindow();
  ASSERT_TRUE(OnlyLoginTab());
  EXPECT_TRUE(UserField()->text().isEmpty());
  EXPECT_TRUE(PassField()->text().isEmpty());
  EXPECT_FALSE(Button()->isEnabled());
  EXPECT_TRUE(form_->HelpText().startsWith("You need to login."));

  // One typed character is enough to enable the button.
  QTest::keyClicks(UserField(), "m");
  EXPECT_TRUE(Button()->isEnabled());
  QTest::keyClicks(UserField(), "e");
  QTest::keyClicks(PassField(), "secret");  // case matters
  QTest::keyClick(PassField(), Qt::Key_Return);
  EXPECT_FALSE(form_->LoggedIn());
  EXPECT_TRUE(OnlyLoginTab());
  EXPECT_EQ(UserField()->text(), "me");  // a failed attempt keeps what was typed
  EXPECT_EQ(PassField()->text(), "secret");
  EXPECT_TRUE(form_->Login()->LoginFailed->text().startsWith("Wrong username or password."));
  EXPECT_TRUE(form_->Login()->LoginFailed->isVisibleTo(form_.get()));

  // Clearing the password counts as typing again and must empty the failure message.
  PassField()->clear();
  EXPECT_TRUE(form_->Login()->LoginFailed->text().isEmpty()) << "typing again takes the message away";
  QTest::keyClicks(PassField(), "Secret");
  QTest::keyClick(PassField(), Qt::Key_Return);
  EXPECT_TRUE(form_->LoggedIn());
  EXPECT_EQ(form_->CurrentPage(), Page::Settings);
  EXPECT_FALSE(form_->TabShown(Page::Login));
  EXPECT_TRUE(form_->TabShown(Page::Action));
}

// After a login the chosen page is remembered across a hide: the tray icon brings the window back
// locked with empty fields, and the right pair returns to Accounts, not to Settings.
TEST_F(LoginGateTest, HidingLocksAgainAndTheLastPageComesBack) {
  SetCredentials("me", "Secret");
  ShowWindow();
  QTest::keyClicks(UserField(), "me");
  QTest::keyClicks(PassField(), "Secret");
  QTest::mouseClick(Button(), Qt::LeftButton);
  ASSERT_TRUE(form_->LoggedIn());
  form_->ShowPage(Page::Accounts);

  form_->hide();
  EXPECT_FALSE(form_->isVisible());
  EXPECT_FALSE(form_->LoggedIn());
  EXPECT_TRUE(form_->Tray().Active());
  EXPECT_TRUE(form_->PassAllowed());

  // Many desktops send only a single click to the icon.
  emit form_->Tray().Icon().activated(QSystemTrayIcon::Trigger);
  EXPECT_TRUE(form_->isVisible());
  EXPECT_FALSE(form_->Tray().Active());
  EXPECT_TRUE(OnlyLoginTab());
  EXPECT_TRUE(UserField()->text().isEmpty());
  QTest::keyClicks(UserField(), "me");
  QTest::keyClicks(PassField(), "Secret");
  // Enter in the user field submits too, not only Return in the password field.
  QTest::keyClick(UserField(), Qt::Key_Enter);
  EXPECT_EQ(form_->CurrentPage(), Page::Accounts);
}

// Offscreen there is no notification area: the task bar stands in for it.
TEST_F(LoginGateTest, WithoutATrayTheCloseButtonMinimisesAndLocks) {
  if (TrayIcon::Available()) GTEST_SKIP() << "this desktop has a tray";
  SetCredentials("me", "Secret");
  ShowWindow();
  QTest::keyClicks(UserField(), "me");
  QTest::keyClicks(PassField(), "Secret");
  QTest::keyClick(PassField(), Qt::Key_Return);
  ASSERT_TRUE(form_->LoggedIn());
  EXPECT_FALSE(form_->PassAllowed());
  // With no tray, close() is expected to minimise instead of closing and to lock and allow passes
  // as a hide does; TrayIconDblClick is the way back.
  form_->close();
  EXPECT_TRUE(form_->isMinimized());
  EXPECT_FALSE(form_->LoggedIn());
  EXPECT_TRUE(form_->PassAllowed());
  form_->TrayIconDblClick();
  EXPECT_FALSE(form_->isMinimized());
  EXPECT_TRUE(OnlyLoginTab());
  EXPECT_FALSE(form_->PassAllowed());
}

// A signal or the session's end exits through the core; the window must then let go.
TEST_F(LoginGateTest, AfterTheCoreExitsTheCloseButtonClosesForGood) {
  ShowWindow();
  // Once the core has asked to exit, close() must succeed and leave the window neither visible nor
  // minimised, unlike the minimise-and-lock path.
  core_->RequestExit();
  EXPECT_FALSE(form_->Tray().Active());
  EXPECT_TRUE(form_->close());
  EXPECT_FALSE(form_->isVisible());
  EXPECT_FALSE(form_->isMinimized());
}

TEST_F(LoginGateTest, EnterDoesNothingWhileBothFieldsAreEmpty) {
  // The stored user is empty but the password is not, so the window asks; Enter with both fields
  // empty must neither log in nor enable the button.
  SetCredentials("", "x");
  ShowWindow();
  QTest::keyClick(UserField(), Qt::Key_Return);
  EXPECT_FALSE(form_->LoggedIn());
  EXPECT_FALSE(Button()->isEnabled());
}

}  // namespace
}  // namespace korvant::ui::testing
