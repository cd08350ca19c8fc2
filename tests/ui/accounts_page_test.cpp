/*
 * Drives the main window's Accounts page and the account editor it opens, over a started core
 * whose settings model holds the accounts. SetUp shows the window and selects the page, and the
 * page's confirm hook records each question in questions_ and answers with answer_. Tests add
 * accounts through the editor with simulated keys and clicks, or put them straight into the page
 * or the settings. They then read the grid with Cell, whose row 1 is the first account, and
 * compare the model's snapshot. They cover ID numbering, removal, grid size, the editor's rules
 * for port, security, OAuth and trusted servers, the last log-in column, and how kind, mode and
 * target tell accounts apart.
 */
#include "desktop_fixture.h"
#include <QHeaderView>

namespace korvant::ui::testing {
namespace {

// page_ points into form_ and stays valid while form_ lives; questions_ collects every removal
// prompt in order.
class AccountsPageTest : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    ShowWindow();
    form_->ShowPage(Page::Accounts);
    page_ = form_->Accounts();
    // Installed once the page exists; each question is recorded and answered from answer_, which
    // defaults to yes.
    page_->confirm = [this](const QString& question) {
      questions_ << question;
      return answer_;
    };
  }

  // Through the editor, as the user does it.
  void AddAccount(const char* host, const char* user, const char* password) {
    // Each step goes through real input events, and the keys are appended to the editor's fields,
    // which are empty after Add. The fixture sets no prober, so Save stores the account unchecked.
    QTest::mouseClick(page_->AddAccountButton, Qt::LeftButton);
    EXPECT_TRUE(editor_->isVisible());
    QTest::keyClicks(editor_->HostEdit, host);
    QTest::keyClicks(editor_->UsernameEdit, user);
    QTest::keyClicks(editor_->PasswordEdit, password);
    QTest::mouseClick(editor_->SaveButton, Qt::LeftButton);
  }

  // Selects the row and clicks Remove; the confirm hook decides, so with answer_ false the account
  // stays.
  void Remove(int row) {
    page_->AccountGridSelectCell(row);
    QTest::mouseClick(page_->RemoveAccountButton, Qt::LeftButton);
  }

  // Host popN.test, port 110, user userN, password pw, with the interval in seconds. For example,
  // Sample(2) is pop2.test with user user2.
  static Account Sample(int n, int interval = 60) {
    return Account{"pop" + std::to_string(n) + ".test", "110", "user" + std::to_string(n), "pw", interval};
  }

  AccountsPage* page_ = nullptr;
  QStringList questions_;
  // What the confirm hook answers; set to false to refuse a removal.
  bool answer_ = true;
};

// An OAuth account is saved without a password and says so where the mask would be; editing
// it shows its method again.
TEST_F(AccountsPageTest, AnOAuthAccountShowsItsMethodInsteadOfAMask) {
  QTest::mouseClick(page_->AddAccountButton, Qt::LeftButton);
  QTest::keyClicks(editor_->HostEdit, "outlook.office365.com");
  QTest::keyClicks(editor_->UsernameEdit, "me@example.org");
  // OAuth is chosen after host and user are typed; Save then asks about the missing sign-in,
  // answered yes below.
  editor_->LogIn->LogInBox->setCurrentIndex(editor_->LogIn->LogInBox->findData(static_cast<int>(AccountAuth::OAuth2)));
  QTest::keyClicks(editor_->LogIn->ClientIdEdit, "my-client");
  editor_->confirm = [](const QString&) { return true; };  // saved before signing in
  QTest::mouseClick(editor_->SaveButton, Qt::LeftButton);
  ASSERT_EQ(Model().Snapshot().Accounts.size(), 1u);
  EXPECT_EQ(Model().Snapshot().Accounts[0].auth, AccountAuth::OAuth2);
  // Column 4 names the method where a password account shows its mask, and column 5, which shows a
  // password account's password, stays empty.
  EXPECT_EQ(page_->Cell(1, 4), "OAuth 2.0");
  EXPECT_EQ(page_->Cell(1, 5), "");
  EXPECT_EQ(page_->Cell(1, 8), "TLS");  // the provider's own server: port 995, never plain for a token
  EXPECT_EQ(page_->Cell(1, 2), "995");
  page_->AccountGridSelectCell(1);
  QTest::mouseClick(page_->EditAccountButton, Qt::LeftButton);
  // Editing the row restores OAuth in the editor, with the password field still disabled.
  EXPECT_EQ(editor_->LogIn->Auth(), AccountAuth::OAuth2);
  EXPECT_FALSE(editor_->PasswordEdit->isEnabled());
  QTest::mouseClick(editor_->CancelButton, Qt::LeftButton);
}

// Column 0 numbers the rows from 1 and serves as the account's ID, so removing row 2 renumbers
// every row below it.
TEST_F(AccountsPageTest, IdsAreRowsAndRemovalClosesTheGap) {
  AddAccount("one.test", "u1", "abc");
  AddAccount("two.test", "u2", "secret");
  AddAccount("three.test", "u3", "x");
  ASSERT_EQ(Model().Snapshot().Accounts.size(), 3u);
  for (int row = 1; row <= 3; ++row) EXPECT_EQ(page_->Cell(row, 0), QString::number(row));
  EXPECT_EQ(page_->Cell(1, 4), "****");  // one more asterisk than the password has characters
  // Column 5 shows the password as typed, column 6 the interval in seconds, and column 7 the same
  // interval in words.
  EXPECT_EQ(page_->Cell(1, 5), "abc");
  EXPECT_EQ(page_->Cell(1, 6), "60");
  EXPECT_EQ(page_->Cell(1, 7), "1 min");  // how often and how safely, on the grid itself
  EXPECT_EQ(page_->Cell(1, 8), "Plain");

  Remove(2);
  // The question names the ID being removed, with a space before the question mark.
  EXPECT_EQ(questions_, QStringList{"Do you wish to remove account #2 ?"});
  // three.test moves up to row 2 and takes ID 2; row 3 is empty, and the selection stays on row 2.
  EXPECT_EQ(page_->Cell(2, 0), "2");
  EXPECT_EQ(page_->Cell(2, 1), "three.test");
  EXPECT_TRUE(page_->Cell(3, 0).isEmpty());
  EXPECT_EQ(page_->CurrentRow(), 2);
  const auto accounts = Model().Snapshot().Accounts;
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[1].host, "three.test");
  // Removal changes the settings without saving them at once; the running settings timer is left
  // to save them.
  EXPECT_FALSE(core_->SettingsSaved());
  EXPECT_TRUE(core_->SettingsTimer().isActive());
}

TEST_F(AccountsPageTest, AnsweringNoKeepsTheAccount) {
  AddAccount("one.test", "u1", "abc");
  // With the hook answering no, the removal is dropped and the model keeps the account.
  answer_ = false;
  Remove(1);
  EXPECT_EQ(Model().Snapshot().Accounts.size(), 1u);
}

TEST_F(AccountsPageTest, RemovingTheLastAccountDisablesEditAndRemove) {
  EXPECT_FALSE(page_->EditAccountButton->isEnabled());
  AddAccount("one.test", "u1", "abc");
  EXPECT_TRUE(page_->EditAccountButton->isEnabled());
  EXPECT_TRUE(page_->RemoveAccountButton->isEnabled());
  Remove(1);
  EXPECT_TRUE(page_->Cell(1, 0).isEmpty());
  EXPECT_FALSE(page_->EditAccountButton->isEnabled());
  EXPECT_FALSE(page_->RemoveAccountButton->isEnabled());
  // With no accounts GridRows is 12. With 15 accounts it is 16, and after one removal 15, so above
  // that floor it is one more than the account count.
  EXPECT_EQ(page_->GridRows(), 12);
  // Nothing is selected after the last removal, so Remove asks nothing and only the first question
  // is recorded.
  QTest::mouseClick(page_->RemoveAccountButton, Qt::LeftButton);  // nothing selected: nothing happens
  EXPECT_TRUE(questions_.size() == 1);
}

TEST_F(AccountsPageTest, FifteenAccountsGrowTheGrid) {
  // Account with id 0 appends a new account on each call, bypassing the editor; 15 calls give 15
  // accounts.
  for (int n = 1; n <= 15; ++n) page_->Account(0, Sample(n));
  EXPECT_EQ(page_->GridRows(), 16);
  Remove(1);
  EXPECT_EQ(page_->GridRows(), 15);
  for (int row = 1; row <= 14; ++row) {
    EXPECT_EQ(page_->Cell(row, 0), QString::number(row));
    // After the first is removed, row r holds pop(r+1).test, so row 1 is pop2.test.
    EXPECT_EQ(page_->Cell(row, 1), QString("pop%1.test").arg(row + 1));
  }
  EXPECT_EQ(Model().Snapshot().Accounts.size(), 14u);
}

TEST_F(AccountsPageTest, AnIntervalThatIsNoChoiceEditsAsOneMinute) {
  // 90 seconds is none of the interval choices.
  page_->Account(0, Sample(1, 90));
  page_->AccountGridSelectCell(1);
  QTest::mouseClick(page_->EditAccountButton, Qt::LeftButton);
  ASSERT_TRUE(editor_->isVisible());
  // The title carries the account's ID, 1 for the first row.
  EXPECT_EQ(editor_->windowTitle(), "Account Editor (ID#1)");
  // Shown as 1 min, so Save stores 60 in place of the 90.
  EXPECT_EQ(editor_->TheInterval->currentText(), "1 min");
  EXPECT_EQ(editor_->HostEdit->text(), "pop1.test");
  EXPECT_EQ(editor_->PasswordEdit->text(), "pw");
  QTest::mouseClick(editor_->SaveButton, Qt::LeftButton);
  EXPECT_EQ(Model().Snapshot().Accounts.at(0).interval, 60);
}

TEST_F(AccountsPageTest, EditorRules) {
  QTest::mouseClick(page_->AddAccountButton, Qt::LeftButton);
  EXPECT_EQ(editor_->windowTitle(), "Account Editor (NEW)");
  // A new account starts on port 110 with a one-minute interval, and Save waits for host, user and
  // password.
  EXPECT_EQ(editor_->Port->Text(), "110");
  EXPECT_EQ(editor_->TheInterval->currentText(), "1 min");
  EXPECT_FALSE(editor_->SaveButton->isEnabled());
  QTest::keyClicks(editor_->HostEdit, "mail.test");
  QTest::keyClicks(editor_->UsernameEdit, "me");
  EXPECT_FALSE(editor_->SaveButton->isEnabled());
  QTest::keyClicks(editor_->PasswordEdit, "pw");
  EXPECT_TRUE(editor_->SaveButton->isEnabled());

  editor_->Port->Edit()->selectAll();
  // Typing 99999 over the selection leaves 4096, the highest port the field holds.
  QTest::keyClicks(editor_->Port->Edit(), "99999");
  EXPECT_EQ(editor_->Port->Text(), "4096");
  EXPECT_TRUE(restarts_.empty());  // the editor's port restarts nothing

  editor_->HostEdit->insert(QString("bad\tname"));  // the settings file cannot store control characters
  // The whole insert is rejected rather than stripped, so the text stays mail.test.
  EXPECT_EQ(editor_->HostEdit->text(), "mail.test");
  editor_->PasswordEdit->insert(QString("\x01"));
  EXPECT_EQ(editor_->PasswordEdit->text(), "pw");

  // Index 16 of the interval box saves as 86400 seconds.
  editor_->TheInterval->setCurrentIndex(16);
  QTest::mouseClick(editor_->SaveButton, Qt::LeftButton);
  const Account saved = Model().Snapshot().Accounts.at(0);
  EXPECT_EQ(saved, (Account{"mail.test", "4096", "me", "pw", 86400}));
}

// A new account's security follows the port until the user picks a value: 995 gives TLS and 110
// gives Plain. After a pick, the port no longer changes it.
TEST_F(AccountsPageTest, ANewAccountsSecurityFollowsThePortUntilTheUserPicksOne) {
  QTest::mouseClick(page_->AddAccountButton, Qt::LeftButton);
  EXPECT_EQ(editor_->SecurityBox->currentText(), "Plain");
  EXPECT_FALSE(editor_->AllowInvalidCertificateBox->isEnabled());  // plain has no certificate
  editor_->Port->Edit()->selectAll();
  QTest::keyClicks(editor_->Port->Edit(), "995");
  EXPECT_EQ(editor_->SecurityBox->currentText(), "TLS");
  // TLS has a certificate, so the invalid-certificate box becomes available.
  EXPECT_TRUE(editor_->AllowInvalidCertificateBox->isEnabled());
  editor_->Port->Edit()->selectAll();
  QTest::keyClicks(editor_->Port->Edit(), "110");
  EXPECT_EQ(editor_->SecurityBox->currentText(), "Plain");

  editor_->SecurityBox->setFocus();
  QTest::keyClick(editor_->SecurityBox, Qt::Key_Down);  // the user's choice
  // One step down from Plain is STARTTLS.
  EXPECT_EQ(editor_->SecurityBox->currentText(), "STARTTLS");
  editor_->Port->Edit()->selectAll();
  QTest::keyClicks(editor_->Port->Edit(), "995");
  // The picked STARTTLS survives a move to port 995.
  EXPECT_EQ(editor_->SecurityBox->currentText(), "STARTTLS");
  editor_->AllowInvalidCertificateBox->setChecked(true);
  QTest::keyClicks(editor_->HostEdit, "mail.test");
  QTest::keyClicks(editor_->UsernameEdit, "me");
  QTest::keyClicks(editor_->PasswordEdit, "pw");
  QTest::mouseClick(editor_->SaveButton, Qt::LeftButton);
  // Saved with port 995, STARTTLS and invalid certificates allowed.
  EXPECT_EQ(Model().Snapshot().Accounts.at(0),
            (Account{"mail.test", "995", "me", "pw", 60, AccountSecurity::StartTls, true}));

  // A new editor starts from the port's default again.
  QTest::mouseClick(page_->AddAccountButton, Qt::LeftButton);
  // A fresh Add resets both the pick and the certificate box.
  EXPECT_EQ(editor_->SecurityBox->currentText(), "Plain");
  EXPECT_FALSE(editor_->AllowInvalidCertificateBox->isChecked());
  QTest::mouseClick(editor_->CancelButton, Qt::LeftButton);
}

// An existing account's security counts as already chosen, so changing the port to 1995 keeps TLS,
// and after saving only the port differs.
TEST_F(AccountsPageTest, EditingAnAccountKeepsItsSecurityWhateverThePort) {
  Account tls = Sample(1);
  tls.port = "995";
  tls.security = AccountSecurity::Tls;
  tls.allowInvalidCertificate = true;
  page_->Account(0, tls);
  page_->AccountGridSelectCell(1);
  QTest::mouseClick(page_->EditAccountButton, Qt::LeftButton);
  ASSERT_TRUE(editor_->isVisible());
  EXPECT_EQ(editor_->SecurityBox->currentText(), "TLS");
  EXPECT_TRUE(editor_->AllowInvalidCertificateBox->isChecked());
  editor_->Port->Edit()->selectAll();
  QTest::keyClicks(editor_->Port->Edit(), "1995");
  EXPECT_EQ(editor_->SecurityBox->currentText(), "TLS");
  QTest::mouseClick(editor_->SaveButton, Qt::LeftButton);
  tls.port = "1995";
  EXPECT_EQ(Model().Snapshot().Accounts.at(0), tls);
}

// The trusted servers of an account: what its recent messages carried, a provider's known id,
// a list that cannot be saved while an entry is no id.
TEST_F(AccountsPageTest, TheEditorShowsAndSetsTheTrustedAuthenticationServers) {
  // The core records authentication-server ids per host: two messages carried mx.google.com and
  // one had no header. The upper-case host counts with the lower-case one, as the seen line's 2
  // and 1 show.
  for (int i = 0; i < 2; ++i) core_->AuthservSeen().Record("pop.gmail.com", std::string("mx.google.com"));
  core_->AuthservSeen().Record("POP.GMAIL.COM", std::nullopt);
  Account gmail = Sample(1);
  gmail.host = "pop.gmail.com";
  page_->Account(0, gmail);
  page_->AccountGridSelectCell(1);
  QTest::mouseClick(page_->EditAccountButton, Qt::LeftButton);
  AuthservTrustBox* box = editor_->TrustBox;
  // The account trusts no ids yet, though ids were seen.
  EXPECT_EQ(box->IdsEdit->text(), "");
  EXPECT_FALSE(box->WithoutIdBox->isChecked());
  EXPECT_EQ(box->SeenLabel->text(), "Seen: mx.google.com (2), no header (1)");

  // setCurrentIndex does not send activated, so it is emitted by hand, as a user's choice would
  // send it; the preset is filled in on activation.
  box->PresetBox->setCurrentIndex(1);
  emit box->PresetBox->activated(1);
  EXPECT_EQ(box->IdsEdit->text(), "mx.google.com");
  // One entry that is no id disables Save for the whole list.
  QTest::keyClicks(box->IdsEdit, ", not an id");
  EXPECT_FALSE(editor_->SaveButton->isEnabled());
  box->IdsEdit->setText("mx.google.com, other.example");
  box->WithoutIdBox->setChecked(true);
  ASSERT_TRUE(editor_->SaveButton->isEnabled());
  QTest::mouseClick(editor_->SaveButton, Qt::LeftButton);
  // The list is split at commas with spaces trimmed, and the without-id tick is kept.
  EXPECT_EQ(Model().Snapshot().Accounts.at(0).trustedAuthserv, (AuthservTrust{{"mx.google.com", "other.example"}, true}));

  page_->AccountGridSelectCell(1);
  QTest::mouseClick(page_->EditAccountButton, Qt::LeftButton);
  // Shown again, joined by commas without spaces.
  EXPECT_EQ(box->IdsEdit->text(), "mx.google.com,other.example");
  EXPECT_TRUE(box->WithoutIdBox->isChecked());
  QTest::mouseClick(editor_->CancelButton, Qt::LeftButton);
  // A new account starts with no trusted ids and the seen line for a host with no record.
  QTest::mouseClick(page_->AddAccountButton, Qt::LeftButton);
  EXPECT_EQ(box->IdsEdit->text(), "");
  EXPECT_EQ(box->SeenLabel->text(), "Seen: nothing yet");
  QTest::mouseClick(editor_->CancelButton, Qt::LeftButton);
}

TEST_F(AccountsPageTest, TheEditorTakesTheWindowsPlaceWithoutLockingIt) {
  // A user name and password in the settings make the form logged in, so the test can show that
  // the editor does not log it out.
  ChangeSettings([](Settings& s) {
    s.UsernameEdit = "me";
    s.PasswordEdit = "pw";
  });
  ASSERT_TRUE(form_->LoggedIn());
  QTest::mouseClick(page_->AddAccountButton, Qt::LeftButton);
  // While the editor is open, the main window is hidden, the tray is inactive and PassAllowed is
  // off.
  EXPECT_TRUE(editor_->isVisible());
  EXPECT_FALSE(form_->isVisible());
  EXPECT_FALSE(form_->Tray().Active());
  EXPECT_FALSE(form_->PassAllowed());
  QTest::mouseClick(editor_->CancelButton, Qt::LeftButton);
  EXPECT_FALSE(editor_->isVisible());
  // Cancel brings the window back on the same page, still logged in, and adds no account.
  EXPECT_TRUE(form_->isVisible());
  EXPECT_FALSE(form_->Tray().Active());
  EXPECT_TRUE(form_->LoggedIn());
  EXPECT_EQ(form_->CurrentPage(), Page::Accounts);
  EXPECT_FALSE(form_->PassAllowed());
  EXPECT_TRUE(Model().Snapshot().Accounts.empty());
}

// Each account's last log-in in words: the check made before it was saved, then whatever its
// fetch or watch reports; the cell's tool tip has the server's answer.
TEST_F(AccountsPageTest, TheGridSaysHowEachAccountsLastLogInWent) {
  // Index of the Last check column, checked against its header below.
  constexpr int kLastCheck = 12;
  auto* grid = Find<QTableWidget>("AccountGrid");
  EXPECT_EQ(grid->horizontalHeaderItem(kLastCheck)->text(), "Last check");
  // A prober that accepts any account, so the check made at save time reports a working log-in;
  // TestFinished signals when that check is done.
  editor_->probe = [](const Account&) {
    AccountProbe accepted;
    accepted.outcome = AccountProbe::Outcome::LoggedIn;
    return accepted;
  };
  QSignalSpy checked(editor_.get(), &TAccountEditorForm::TestFinished);
  AddAccount("one.test", "u1", "abc");
  ASSERT_TRUE(checked.wait(5000));
  page_->Account(0, Sample(2));  // saved without a check
  ASSERT_EQ(Model().Snapshot().Accounts.size(), 2u);
  EXPECT_EQ(page_->Cell(1, kLastCheck), "working");
  EXPECT_EQ(page_->Cell(2, kLastCheck), "");
  // Grid items count from 0, so item row 1 is the second account, the unchecked one, while Cell
  // counts from 1.
  EXPECT_EQ(grid->item(1, kLastCheck)->toolTip(), "Not checked yet since KORVANT started");

  struct Row {
    LogInResult result;
    const char* detail;
    const char* words;
    const char* toolTip;
  } rows[] = {
      {LogInResult::Refused, "-ERR [AUTH] Authentication failed.", "log-in refused",
       "the server refused the log-in: -ERR [AUTH] Authentication failed.\nCheck the user name and password (Edit)."},
      {LogInResult::Unreachable, "Connection refused", "unreachable",
       "the server could not be reached: Connection refused"},
      {LogInResult::Insecure, "The certificate is self-signed, and untrusted", "not secure",
       "no trusted secure connection, so no log-in was sent: The certificate is self-signed, and untrusted"},
      {LogInResult::LoggedIn, "", "working", "Logged in at "},
  };
  for (const Row& row : rows) {
    core_->RecordLogIn("user2@pop2.test:110", row.result, row.detail);
    EXPECT_EQ(page_->Cell(2, kLastCheck), row.words);
    const QString toolTip = grid->item(1, kLastCheck)->toolTip();
    // Tool tips are checked by containment, since the working one goes on past the time prefix.
    EXPECT_NE(toolTip.indexOf(row.toolTip), -1) << toolTip.toStdString();
    EXPECT_EQ(page_->Cell(1, kLastCheck), "working");
  }
}

TEST_F(AccountsPageTest, ExitFromTheTrayEndsTheCore) {
  QSignalSpy exited(core_.get(), &KorvantCore::Exited);
  form_->hide();
  EXPECT_TRUE(form_->Tray().Active());
  // The tray is active while the window is hidden. Its second action, Exit, ends the core once and
  // leaves the tray inactive, with both actions still in the menu.
  form_->Tray().TrayPopup().actions().at(1)->trigger();
  EXPECT_EQ(exited.count(), 1);
  EXPECT_FALSE(form_->Tray().Active());
  EXPECT_EQ(form_->Tray().TrayPopup().actions().at(0)->text(), "Configure");
  EXPECT_EQ(form_->Tray().TrayPopup().actions().at(1)->text(), "Exit");
}

}  // namespace
}  // namespace korvant::ui::testing

namespace korvant::ui::testing {
namespace {

// The grid ends with its last row: no empty band below it, with few accounts or many.
TEST_F(AccountsPageTest, TheGridEndsWithItsLastRow) {
  QTableWidget* grid = Find<QTableWidget>("AccountGrid");
  // For 0, 2 and 11 accounts, the bottom of the last row must meet the bottom of the viewport
  // exactly.
  for (int accounts : {0, 2, 11}) {
    ChangeSettings([&](Settings& s) {
      s.Accounts.clear();
      for (int n = 1; n <= accounts; ++n) s.Accounts.push_back(Sample(n));
    });
    // The layout after the settings change runs in pending events.
    QCoreApplication::processEvents();
    const int last = grid->rowCount() - 1;
    EXPECT_EQ(grid->rowViewportPosition(last) + grid->rowHeight(last), grid->viewport()->height())
        << accounts << " accounts";
  }
}

// Two accounts of one mailbox (fetched over POP3, filtered in place over IMAP) and one whose
// mail goes into another IMAP mailbox must never look the same: the grid says the kind, the
// mode and where the mail goes, in the first columns a user sees.
TEST_F(AccountsPageTest, KindModeAndTargetTellAccountsOfOneMailboxApart) {
  // Five accounts on one mailbox or pointing into one another: POP3 fetch, IMAP in place, IMAP dry
  // run on port 143 with a Spam folder, an IMAP receiving account, and a POP3 account delivering
  // into that IMAP account by its address.
  Account pop{"mail.example.org", "110", "alice", "pw", 300};
  Account inPlace{"mail.example.org", "993", "alice", "pw", 300};
  inPlace.kind = AccountKind::Imap;
  Account dryRun = inPlace;
  dryRun.port = "143";
  dryRun.dryRun = true;
  dryRun.junkFolder = "Spam";
  Account target{"imap.example.net", "993", "bob", "pw", 300};
  target.kind = AccountKind::Imap;
  target.imapMode = ImapMode::Deliver;
  Account delivered{"mail.example.org", "995", "alice", "pw", 300};
  delivered.deliverTo = target.Address();
  ChangeSettings([&](Settings& s) { s.Accounts = {pop, inPlace, dryRun, target, delivered}; });

  auto* grid = Find<QTableWidget>("AccountGrid");
  // Columns are found by header text, so the test does not depend on their order; a missing header
  // fails and falls back to column 0.
  const auto column = [&](const QString& header) {
    for (int c = 0; c < grid->columnCount(); ++c) {
      if (grid->horizontalHeaderItem(c)->text() == header) return c;
    }
    ADD_FAILURE() << header.toStdString();
    return 0;
  };
  struct Row {
    const char* kind;
    const char* mode;
    const char* target;
  };
  const Row expected[] = {
      {"POP3", "fetch", "mail client"},
      {"IMAP", "in place", "Junk"},
      {"IMAP", "dry run", "Spam"},
      {"IMAP", "receive", "INBOX, Junk"},
      {"POP3", "deliver", "bob@imap.example.net:993"},
  };
  // Each row's visible cells, without the ID, joined with |. Five distinct strings mean no two
  // rows look alike.
  QSet<QString> looks;
  for (int row = 1; row <= 5; ++row) {
    const Row& want = expected[row - 1];
    EXPECT_EQ(page_->Cell(row, column("Kind")), want.kind) << row;
    EXPECT_EQ(page_->Cell(row, column("Mode")), want.mode) << row;
    EXPECT_EQ(page_->Cell(row, column("Target")), want.target) << row;
    QStringList shown;  // what the user sees of the row, column by column
    for (int c = 0; c < grid->columnCount(); ++c) {
      if (!grid->isColumnHidden(c) && c != column("ID")) shown << page_->Cell(row, c);
    }
    looks.insert(shown.join('|'));
  }
  EXPECT_EQ(looks.size(), 5);

  // Kind and mode are in view without scrolling; the tool tip tells the whole row.
  for (const char* header : {"Kind", "Mode"}) {
    const int c = column(header);
    // Kind and Mode must end within the viewport's width, so they show without scrolling.
    EXPECT_LE(grid->columnViewportPosition(c) + grid->columnWidth(c), grid->viewport()->width()) << header;
  }
  // Kind comes before Host / IP in the header's visual order.
  EXPECT_LT(grid->horizontalHeader()->visualIndex(column("Kind")), grid->horizontalHeader()->visualIndex(column("Host / IP")));
  // Item row 4 is the fifth account, the delivering one; its tool tip spells out the whole path of
  // the mail.
  EXPECT_EQ(grid->item(4, 0)->toolTip(),
            "POP3 account alice@mail.example.org:995: fetched, filtered and appended to the IMAP account "
            "bob@imap.example.net:993 (clean mail to its INBOX, spam to its Junk folder)");
  // The tool tip of item (1, 3) must not contain the password pw.
  EXPECT_FALSE(grid->item(1, 3)->toolTip().contains("pw"));
}

}  // namespace
}  // namespace korvant::ui::testing
