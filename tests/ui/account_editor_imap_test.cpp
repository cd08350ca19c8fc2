// The account editor's controls for an IMAP account filtered in place (dry run, days of
// existing mail to filter) and its "Test" button, which logs in on a worker thread.
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "ui/account_editor.h"

namespace korvant::ui {
namespace {

// An IMAP account over TLS, with its mode left at the Account default; the tests treat it as
// filtered in place.
Account InPlace() {
  Account account{"imap.example.org", "993", "ida", "pw", 300};
  account.kind = AccountKind::Imap;
  account.security = AccountSecurity::Tls;
  return account;
}

class AccountEditorImap : public ::testing::Test {
 protected:
  void SetUp() override {
    editor_.onSave = [this](int, const Account& account) { saved_.push_back(account); };
    editor_.accountList = [] { return std::vector<Account>{}; };
  }
  // Picks the entry whose item data is the mode's integer value; if no entry matches, findData
  // gives -1 and nothing is selected.
  void Choose(ImapMode mode) { editor_.ImapModeBox->setCurrentIndex(editor_.ImapModeBox->findData(static_cast<int>(mode))); }

  TAccountEditorForm editor_;
  std::vector<Account> saved_;
};

TEST_F(AccountEditorImap, DryRunAndScanDaysAreTheAccountsOwn) {
  Account account = InPlace();
  account.dryRun = true;
  account.scanExistingDays = 30;
  editor_.EditAccount(1, account);
  EXPECT_TRUE(editor_.DryRunBox->isChecked());
  EXPECT_EQ(editor_.ScanExistingBox->value(), 30);
  EXPECT_TRUE(editor_.DryRunBox->isEnabled());

  editor_.DryRunBox->setChecked(false);
  editor_.ScanExistingBox->setValue(kMaxScanExistingDays + 5);  // the box keeps to what the account can hold
  editor_.ButtonClick(editor_.SaveButton);
  ASSERT_EQ(saved_.size(), 1u);
  EXPECT_FALSE(saved_.back().dryRun);
  EXPECT_EQ(saved_.back().scanExistingDays, kMaxScanExistingDays);

  // Only an account filtered in place moves or scans anything; a POP3 account has neither.
  struct Case {
    bool imap;
    ImapMode mode;
    bool offered;
  };
  // Each case edits the same unsaved `account`, which still has a dry run and 30 days, so what is
  // saved comes from it and not from the case before.
  for (const Case& c : {Case{true, ImapMode::Filter, true}, Case{true, ImapMode::Fetch, false},
                        Case{true, ImapMode::Deliver, false}, Case{false, ImapMode::Filter, false}}) {
    editor_.EditAccount(1, account);
    (c.imap ? editor_.ImapButton : editor_.Pop3Button)->setChecked(true);
    Choose(c.mode);
    EXPECT_EQ(editor_.DryRunBox->isEnabled(), c.offered) << static_cast<int>(c.mode) << c.imap;
    EXPECT_EQ(editor_.ScanExistingBox->isEnabled(), c.offered) << static_cast<int>(c.mode) << c.imap;
    editor_.ButtonClick(editor_.SaveButton);
    // Even a disabled dry-run box keeps the flag for Fetch and Deliver; only the switch to POP3
    // clears it and the days.
    EXPECT_EQ(saved_.back().dryRun, c.imap) << "kept with an IMAP account, dropped with POP3";
    EXPECT_EQ(saved_.back().scanExistingDays, c.imap ? 30 : 0);
  }
}

TEST_F(AccountEditorImap, TestLogsInOffTheWindowsThreadAndSaysWhatItFound) {
  struct Case {
    AccountProbe answer;
    QStringList shown;
  };
  AccountProbe accepted;
  accepted.outcome = AccountProbe::Outcome::LoggedIn;
  accepted.folders = {{"INBOX", '/', {}}, {"Spam", '/', {"\\junk"}}, {"Trash", '/', {}}};
  AccountProbe refused;
  refused.outcome = AccountProbe::Outcome::Refused;
  refused.detail = "NO [AUTHENTICATIONFAILED] Authentication failed.";
  AccountProbe unreachable;
  unreachable.detail = "Connection refused";
  // `unreachable` sets only its detail, so its outcome is AccountProbe's default, which the
  // expected text shows as "could not be reached".
  const Case cases[] = {
      {accepted,
       {"ida@imap.example.org:993: log-in accepted", "Junk folder: Spam (the server marks it as Junk)",
        "Trash folder: Trash (found by its name)",
        "Sent folder: none on the server; the addresses you write to are learned only from sent mail you give korvant "
        "learn --sent",
        "Archive folders: none on the server"}},
      {refused, {"ida@imap.example.org:993: the server refused the log-in: NO [AUTHENTICATIONFAILED] Authentication failed."}},
      {unreachable, {"ida@imap.example.org:993: could not be reached: Connection refused"}},
  };
  for (const Case& c : cases) {
    // Starts true, so a probe that never ran fails the check that the log-in left the window's
    // thread.
    std::atomic<bool> onWindowThread{true};
    Account probed;
    // The probe runs on a worker thread but only while the loop waits for `finished`, so reading
    // `probed` and `c` afterwards is ordered by that wait.
    editor_.probe = [&](const Account& account) {
      onWindowThread = QThread::currentThread() == qApp->thread();
      probed = account;
      return c.answer;
    };
    editor_.EditAccount(1, InPlace());
    editor_.PasswordEdit->setText("typed, not saved");
    // The spy is made before the click, so a finish that comes before the wait starts is still
    // counted.
    QSignalSpy finished(&editor_, &TAccountEditorForm::TestFinished);
    QTest::mouseClick(editor_.TestButton, Qt::LeftButton);
    EXPECT_FALSE(editor_.TestButton->isEnabled());  // one test at a time
    ASSERT_TRUE(finished.wait(5000));
    EXPECT_FALSE(onWindowThread);
    EXPECT_EQ(probed.password, "typed, not saved");
    // Split into lines, so each case checks every line and their order: for a log-in, the junk,
    // trash, sent and archive folders.
    EXPECT_EQ(editor_.TestResult->text().split('\n'), c.shown);
    EXPECT_TRUE(editor_.TestButton->isEnabled());
  }
  EXPECT_TRUE(saved_.empty());  // a test saves nothing

  // An OAuth account's sign-in is its test: a log-in here would refresh its tokens.
  editor_.EditAccount(0, Account{});
  editor_.HostEdit->setText("imap.example.org");
  editor_.UsernameEdit->setText("ida");
  EXPECT_TRUE(editor_.TestButton->isEnabled());
  // Choosing OAuth2 turns Test off even though host and user are filled in.
  editor_.LogIn->LogInBox->setCurrentIndex(editor_.LogIn->LogInBox->findData(static_cast<int>(AccountAuth::OAuth2)));
  EXPECT_FALSE(editor_.TestButton->isEnabled());
}

// The answer of a test about an account the editor no longer shows is dropped.
TEST_F(AccountEditorImap, AnOldTestsAnswerIsNotShownForAnotherAccount) {
  std::atomic<bool> release{false};
  // The probe waits until `release` is set, so the editor can be moved to another account while
  // the first check is still running.
  editor_.probe = [&](const Account&) {
    while (!release) QThread::msleep(5);
    AccountProbe probe;
    probe.outcome = AccountProbe::Outcome::LoggedIn;
    return probe;
  };
  editor_.EditAccount(1, InPlace());
  QSignalSpy finished(&editor_, &TAccountEditorForm::TestFinished);
  // Started directly, not through the button.
  editor_.TestLogIn();
  Account other = InPlace();
  other.user = "someone-else";
  // Account 2 differs only in its user.
  editor_.EditAccount(2, other);
  release = true;
  ASSERT_TRUE(finished.wait(5000));
  // The finish is still signalled, but the late answer leaves the result for account 2 empty.
  EXPECT_TRUE(editor_.TestResult->text().isEmpty());
}

}  // namespace
}  // namespace korvant::ui
