// A tray that appears after the window (a panel that starts later at log-in): the window
// waits for it a while and then goes there, so fetching starts; without one it stays.
#include "desktop_fixture.h"

#include "base/files.h"

namespace korvant::ui::testing {
namespace {

class TrayWaitTest : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    form_->trayAvailable = [this] { return trayUp_; };
    form_->trayCheckMs = 20;
    form_->trayWaitMs = 300;
    ShowWindow();
  }
  std::string Log() { return ReadFileBytes(folder_ + "DEBUG.TXT").value_or(""); }
  bool trayUp_ = false;
};

TEST_F(TrayWaitTest, GoesToTheTrayOnceItAppears) {
  form_->GoToTrayWhenItAppears();
  QTest::qWait(100);
  EXPECT_TRUE(form_->isVisible());
  EXPECT_FALSE(form_->PassAllowed());
  trayUp_ = true;
  EXPECT_TRUE(QTest::qWaitFor([&] { return !form_->isVisible(); }, 2000));
  EXPECT_TRUE(form_->Tray().Active());
  EXPECT_TRUE(form_->PassAllowed());
  EXPECT_NE(Log().find("The system tray has appeared: the window goes to the tray"), std::string::npos);
}

TEST_F(TrayWaitTest, AMinimisedWindowGoesToTheTrayToo) {
  form_->GoToTrayWhenItAppears();
  form_->close();  // no tray yet: minimised
  ASSERT_TRUE(form_->isMinimized());
  trayUp_ = true;
  EXPECT_TRUE(QTest::qWaitFor([&] { return !form_->isVisible(); }, 2000));
  EXPECT_TRUE(form_->Tray().Active());
  form_->TrayIconDblClick();
  EXPECT_TRUE(form_->isVisible());
  EXPECT_FALSE(form_->Tray().Active());
}

TEST_F(TrayWaitTest, StopsLookingAfterAWhileAndTheWindowStays) {
  form_->GoToTrayWhenItAppears();
  EXPECT_TRUE(QTest::qWaitFor([&] { return Log().find("No system tray appeared") != std::string::npos; }, 2000));
  trayUp_ = true;
  QTest::qWait(100);
  EXPECT_TRUE(form_->isVisible());
}

// While the window is open nothing is fetched, and it says so on its status line (under the
// login page too) and in the account editor; how to go on follows the tray.
TEST_F(TrayWaitTest, ThePauseLineIsShownWhileTheWindowIsOpen) {
  const QString paused = "Fetching from POP3 accounts, the drop folder and deliveries pause while this window is open";
  ChangeSettings([](Settings& s) {
    s.UsernameEdit = "me";
    s.PasswordEdit = "pw";
  });
  struct Row {
    bool tray;
    const char* window;
    const char* editor;
  } rows[] = {
      {false, "; minimise it to go on", "; after Save or Cancel, minimise the main window to go on"},
      {true, "; close it to the tray or minimise it to go on",
       "; after Save or Cancel, close the main window to the tray or minimise it to go on"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tray);
    form_->hide();
    trayUp_ = row.tray;
    form_->TrayIconDblClick();
    ASSERT_TRUE(form_->isVisible());
    EXPECT_FALSE(form_->PassAllowed());
    EXPECT_TRUE(form_->PauseLine()->isVisible());
    EXPECT_EQ(form_->PauseLine()->text(), paused + row.window);
    EXPECT_EQ(form_->PauseLine()->toolTip(), "IMAP accounts filtered in place go on.");
    ASSERT_EQ(form_->CurrentPage(), Page::Login);  // the status line is under the login page too

    form_->SetLoggedIn(true);
    form_->ShowPage(Page::Accounts);
    QTest::mouseClick(form_->Accounts()->AddAccountButton, Qt::LeftButton);
    ASSERT_TRUE(editor_->isVisible());
    EXPECT_FALSE(form_->PassAllowed());  // no pass runs while an account is edited either
    EXPECT_TRUE(editor_->PauseLine->isVisible());
    EXPECT_EQ(editor_->PauseLine->text(), paused + row.editor);
    QTest::mouseClick(editor_->CancelButton, Qt::LeftButton);
  }
}

TEST_F(TrayWaitTest, TheAccountEditorIsNotTakenAway) {
  form_->GoToTrayWhenItAppears();
  form_->ShowPage(Page::Accounts);
  QTest::mouseClick(form_->Accounts()->AddAccountButton, Qt::LeftButton);
  ASSERT_TRUE(editor_->isVisible());
  trayUp_ = true;
  QTest::qWait(100);
  EXPECT_TRUE(editor_->isVisible());
  EXPECT_EQ(editor_->windowTitle(), "Account Editor (NEW)");
}

}  // namespace
}  // namespace korvant::ui::testing
