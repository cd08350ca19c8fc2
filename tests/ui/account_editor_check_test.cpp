// "Save" in the account editor tries the log-in first, on a worker thread, as `korvant account
// add` does: a refused log-in (or a refused certificate) keeps the editor open with the
// server's answer and "Save anyway"; an unreachable server is saved with a warning.
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "ui/account_editor.h"

namespace korvant::ui {
namespace {

AccountProbe Answer(AccountProbe::Outcome outcome, const char* detail) {
  AccountProbe probe;
  probe.outcome = outcome;
  probe.detail = detail;
  return probe;
}

class AccountEditorCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    editor_.onSave = [this](int id, const Account& account) { saved_.emplace_back(id, account); };
    editor_.accountList = [] { return std::vector<Account>{}; };
    editor_.checked = [this](const Account&, const AccountProbe& probe) { checked_.push_back(probe.outcome); };
    editor_.inform = [this](const QString& warning) { warnings_ << warning; };
  }

  // Opens account 1 as typed by the user, with `answer` as the server's.
  void Edit(const AccountProbe& answer) {
    editor_.probe = [this, answer](const Account& account) {
      offWindowThread_ = QThread::currentThread() != qApp->thread();
      probed_.push_back(account);
      return answer;
    };
    editor_.EditAccount(1, Account{"pop.example.org", "995", "ann", "old", 300, AccountSecurity::Tls});
    editor_.PasswordEdit->setText("typed");
  }

  bool SaveAndWait() {
    QSignalSpy ended(&editor_, &TAccountEditorForm::TestFinished);
    QTest::mouseClick(editor_.SaveButton, Qt::LeftButton);
    return ended.count() > 0 || ended.wait(5000);
  }

  TAccountEditorForm editor_;
  std::vector<std::pair<int, Account>> saved_;
  std::vector<AccountProbe::Outcome> checked_;
  QStringList warnings_;
  std::vector<Account> probed_;
  std::atomic<bool> offWindowThread_{false};
};

TEST_F(AccountEditorCheck, SaveChecksTheLogInAndKeepsARefusedOneOpen) {
  using Outcome = AccountProbe::Outcome;
  struct Case {
    AccountProbe answer;
    bool saved;
    const char* shown;  // the editor's words when it stays open, or the warning once saved
  } cases[] = {
      {Answer(Outcome::LoggedIn, ""), true, ""},
      {Answer(Outcome::Unreachable, "Host not found"), true,
       "ann@pop.example.org:995: could not be reached: Host not found\n\nThe account is saved; KORVANT tries it at "
       "its interval (\"Test\" in the account editor tries it now)."},
      {Answer(Outcome::Refused, "-ERR [AUTH] Authentication failed."), false,
       "ann@pop.example.org:995: the server refused the log-in: -ERR [AUTH] Authentication failed.\nNothing is "
       "saved yet: check the user name and password, or \"Save anyway\"."},
      {Answer(Outcome::Insecure, "The certificate is self-signed, and untrusted"), false,
       "ann@pop.example.org:995: no trusted secure connection, so no log-in was sent: The certificate is "
       "self-signed, and untrusted\nNothing is saved yet: check the connection security and port, or tick \"Accept "
       "invalid certificate\" for a self-signed server you trust, or \"Save anyway\"."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.answer.outcome));
    saved_.clear();
    checked_.clear();
    warnings_.clear();
    probed_.clear();
    Edit(c.answer);
    editor_.show();
    ASSERT_TRUE(SaveAndWait());
    EXPECT_TRUE(offWindowThread_);
    ASSERT_EQ(probed_.size(), 1u);
    EXPECT_EQ(probed_[0].password, "typed");  // what is typed is checked, not what was stored
    EXPECT_EQ(saved_.size(), c.saved ? 1u : 0u);
    EXPECT_EQ(editor_.isVisible(), !c.saved);
    EXPECT_EQ(editor_.SaveAnywayButton->isVisibleTo(&editor_), !c.saved);
    if (c.saved) {
      EXPECT_EQ(saved_[0].second.password, "typed");
      EXPECT_EQ(checked_, std::vector<Outcome>{c.answer.outcome});  // the grid hears how it went
      EXPECT_EQ(warnings_.join(""), c.shown);
      continue;
    }
    EXPECT_EQ(editor_.TestResult->text(), c.shown);
    EXPECT_TRUE(checked_.empty());  // nothing saved, so the stored account's state stays

    // One click away from the unconditional save; the grid learns how the check went.
    QTest::mouseClick(editor_.SaveAnywayButton, Qt::LeftButton);
    ASSERT_EQ(saved_.size(), 1u);
    EXPECT_EQ(saved_[0].first, 1);
    EXPECT_EQ(saved_[0].second.password, "typed");
    EXPECT_EQ(probed_.size(), 1u);  // no second log-in
    EXPECT_EQ(checked_, std::vector<Outcome>{c.answer.outcome});
    EXPECT_FALSE(editor_.isVisible());
  }
}

// A server that takes its time: the fields are locked while it is asked, Cancel stops the
// check without closing the editor, and the late answer saves nothing.
TEST_F(AccountEditorCheck, CancelStopsASlowCheckAndItsAnswerIsDropped) {
  std::atomic<bool> answered{false};
  std::atomic<bool> release{false};
  editor_.probe = [&](const Account&) {
    while (!release) QThread::msleep(5);
    answered = true;
    return Answer(AccountProbe::Outcome::LoggedIn, "");
  };
  editor_.EditAccount(1, Account{"pop.example.org", "995", "ann", "pw", 300, AccountSecurity::Tls});
  editor_.PasswordEdit->setText("new");
  editor_.show();
  QTest::mouseClick(editor_.SaveButton, Qt::LeftButton);
  EXPECT_TRUE(editor_.CheckingSave());
  EXPECT_FALSE(editor_.SaveButton->isEnabled());
  EXPECT_FALSE(editor_.PasswordEdit->isEnabled());  // what is saved is what is being checked
  EXPECT_TRUE(editor_.TestResult->text().startsWith("Checking the log-in to ann@pop.example.org:995 before saving"));

  QTest::mouseClick(editor_.CancelButton, Qt::LeftButton);
  EXPECT_FALSE(editor_.CheckingSave());
  EXPECT_TRUE(editor_.isVisible());
  EXPECT_TRUE(editor_.PasswordEdit->isEnabled());
  EXPECT_TRUE(editor_.SaveButton->isEnabled());
  EXPECT_TRUE(editor_.SaveAnywayButton->isVisibleTo(&editor_));
  EXPECT_TRUE(editor_.TestResult->text().startsWith("The check was stopped; nothing is saved yet."));

  release = true;
  editor_.AbandonTest();  // waits for the stopped check to end
  QCoreApplication::processEvents();
  EXPECT_TRUE(answered);
  EXPECT_TRUE(saved_.empty());
  EXPECT_TRUE(editor_.isVisible());

  QTest::mouseClick(editor_.CancelButton, Qt::LeftButton);  // no check runs: Cancel closes
  EXPECT_FALSE(editor_.isVisible());
  EXPECT_TRUE(saved_.empty());
}

// Saved at once: without a prober, and, as on the command line, an edit that leaves the
// server, user, password and connection as they were.
TEST_F(AccountEditorCheck, SaveSavesAtOnceWhenThereIsNothingToCheck) {
  const Account stored{"pop.example.org", "995", "ann", "pw", 300, AccountSecurity::Tls};
  editor_.EditAccount(1, stored);
  editor_.show();
  QTest::mouseClick(editor_.SaveButton, Qt::LeftButton);
  EXPECT_EQ(saved_.size(), 1u);
  EXPECT_FALSE(editor_.isVisible());

  editor_.probe = [this](const Account& account) {
    probed_.push_back(account);
    return Answer(AccountProbe::Outcome::Refused, "-ERR no");
  };
  editor_.EditAccount(1, stored);
  editor_.TheInterval->setCurrentIndex(editor_.TheInterval->currentIndex() + 1);
  QTest::mouseClick(editor_.SaveButton, Qt::LeftButton);
  ASSERT_EQ(saved_.size(), 2u);
  EXPECT_NE(saved_[1].second.interval, stored.interval);
  EXPECT_TRUE(probed_.empty());
  EXPECT_TRUE(checked_.empty());
}

}  // namespace
}  // namespace korvant::ui
