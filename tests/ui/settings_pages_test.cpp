/*
 * Drives the Settings, Action and Lists pages with simulated clicks and keys and checks three
 * things together: what the widgets show, what the settings model holds, and what the core does in
 * answer, namely server restarts and the delayed save. The fixture's restarts_ collects the port
 * of each server restart. What reached the disk is proved by reading KORVANT.CFG in folder_ back
 * with LoadSettings.
 */
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QToolButton>

#include "desktop_fixture.h"
#include "store/settings_file.h"

namespace korvant::ui::testing {
namespace {

class SettingsPagesTest : public DesktopTest {
 protected:
  // The window is shown and Settings selected before PortEdit is looked up inside the Settings
  // tab; restarts_ is cleared afterwards so restarts caused by showing the window are not counted.
  void SetUp() override {
    DesktopTest::SetUp();
    ShowWindow();
    form_->ShowPage(Page::Settings);
    port_ = Find<QLineEdit>(form_->SettingsTab(), "PortEdit");
    restarts_.clear();
  }
  // Selecting all first makes the typed keys replace the whole value, so each keystroke yields a
  // complete new value for the field to check.
  void TypePort(const char* keys) {
    port_->selectAll();
    QTest::keyClicks(port_, keys);
  }
  QLineEdit* port_ = nullptr;
};

TEST_F(SettingsPagesTest, PortFieldRestartsTheServerOnEveryKeystrokeAndClampsTo4096) {
  struct Row {
    const char* typed;
    const char* shown;
    std::vector<std::string> restarts;
  };
  // Every keystroke restarts the server with the value at that moment. A value over 4096 is
  // clamped as it is typed: the fourth key of 5000 gives 4096, so the last restart is 4096, not
  // 5000. Typing 0 gives 1, and the letter in 7a is refused, so there is only one restart.
  const Row rows[] = {
      {"2110", "2110", {"2", "21", "211", "2110"}},
      {"5000", "4096", {"5", "50", "500", "4096"}},
      {"0", "1", {"1"}},
      {"7a", "7", {"7"}},  // a letter is dropped before it reaches the field
  };
  for (const Row& row : rows) {
    // Cleared per row so each row's expected restart list stands alone.
    restarts_.clear();
    TypePort(row.typed);
    SCOPED_TRACE(row.typed);
    EXPECT_EQ(port_->text(), row.shown);
    EXPECT_EQ(restarts_, row.restarts);
    // The model holds the same string the field shows.
    EXPECT_EQ(Model().Snapshot().PortEdit, row.shown);
  }
}

// While the local server cannot listen, the status line says why and one click on it leads
// to the port field; once it listens, the link goes.
TEST_F(SettingsPagesTest, AServerThatCannotListenShowsTheReasonAndALinkToThePortField) {
  QLabel* link = form_->PortLink();
  // The QTcpServer holds a free port; setting that port through UpdateQuietly and calling
  // RestartServer explicitly makes the core try to listen on it and fail.
  QTcpServer holder;
  const std::string held = FreeLowPort();
  ASSERT_TRUE(holder.listen(QHostAddress::AnyIPv4, static_cast<quint16>(std::stoi(held))));
  Model().UpdateQuietly([&](Settings& s) { s.PortEdit = held; });
  core_->RestartServer();
  EXPECT_FALSE(link->isHidden());
  EXPECT_EQ(form_->StatusPanel(1), "Server: CLOSED");
  EXPECT_TRUE(link->text().contains(QString::fromStdString("port " + held + " in use"))) << link->text().toStdString();
  EXPECT_TRUE(link->toolTip().contains("Remedy: choose a free port")) << link->toolTip().toStdString();

  form_->ShowPage(Page::Action);
  // Emitting linkActivated with "port" stands in for a click: it must switch from Action to
  // Settings and select the whole port value.
  emit link->linkActivated("port");
  EXPECT_EQ(form_->CurrentPage(), Page::Settings);
  EXPECT_EQ(port_->selectedText(), QString::fromStdString(held));

  // Freeing the port and restarting again must hide the link and show ACTIVE.
  holder.close();
  core_->RestartServer();
  EXPECT_TRUE(link->isHidden());
  EXPECT_EQ(form_->StatusPanel(1), "Server: ACTIVE");
}

TEST_F(SettingsPagesTest, PortSpinButtonsStayWithin1To4096) {
  // PortChange2 lowers and PortChange1 raises, as the step from 4096 to 4095 shows. At 1 the down
  // button still restarts the server once on 1, and at 4096 up stays at 4096.
  auto* down = Find<QToolButton>(form_->SettingsTab(), "PortChange2");
  auto* up = Find<QToolButton>(form_->SettingsTab(), "PortChange1");
  TypePort("1");
  restarts_.clear();
  QTest::mouseClick(down, Qt::LeftButton);
  EXPECT_EQ(port_->text(), "1");
  EXPECT_EQ(restarts_, std::vector<std::string>{"1"});
  TypePort("4096");
  QTest::mouseClick(up, Qt::LeftButton);
  EXPECT_EQ(port_->text(), "4096");
  QTest::mouseClick(down, Qt::LeftButton);
  EXPECT_EQ(Model().Snapshot().PortEdit, "4095");
}

TEST_F(SettingsPagesTest, EmptyingThePortFieldMakesIt1) {
  TypePort("7");
  // Backspace on a single digit would leave the field empty; it is expected to show 1 and restart
  // on 1 instead.
  QTest::keyClick(port_, Qt::Key_Backspace);
  EXPECT_EQ(port_->text(), "1");
  EXPECT_EQ(restarts_.back(), "1");
}

TEST_F(SettingsPagesTest, FilteringOffDisablesTheOnlineChecksButNotVirusDetection) {
  // The first click unticks filtering: the online checks and the learning filter are disabled and
  // the stored blacklist choice is switched off, while both virus boxes stay usable. Unticking
  // virus detection then disables its compression box on its own, and ticking filtering again
  // enables the three dependent boxes.
  auto* filtering = Find<QCheckBox>("EnableFiltering");
  QTest::mouseClick(filtering, Qt::LeftButton);
  EXPECT_FALSE(Find<QCheckBox>("EnableExternalBlacklist")->isEnabled());
  EXPECT_FALSE(Find<QCheckBox>("EnableExternalGoogle")->isEnabled());
  EXPECT_TRUE(Find<QCheckBox>("EnableVirusDetection")->isEnabled());
  EXPECT_TRUE(Find<QCheckBox>("EnableVirusCompression")->isEnabled());
  EXPECT_FALSE(Model().Snapshot().EnableExternalBlacklist.enabled);
  EXPECT_FALSE(Find<QCheckBox>("EnableBayesianFilter")->isEnabled());

  QTest::mouseClick(Find<QCheckBox>("EnableVirusDetection"), Qt::LeftButton);
  EXPECT_FALSE(Find<QCheckBox>("EnableVirusCompression")->isEnabled());
  QTest::mouseClick(filtering, Qt::LeftButton);
  EXPECT_TRUE(Find<QCheckBox>("EnableExternalBlacklist")->isEnabled());
  EXPECT_TRUE(Find<QCheckBox>("EnableExternalGoogle")->isEnabled());
  EXPECT_TRUE(Find<QCheckBox>("EnableBayesianFilter")->isEnabled());  // the learning filter follows filtering
}

TEST_F(SettingsPagesTest, TheNetworkTlsBoxSitsWithTheNetworkBoxAndChangesTheSetting) {
  auto* network = Find<QCheckBox>("AllowExternalConnection");
  auto* tls = Find<QCheckBox>("RequireTlsFromNetwork");
  // A shared parent shows the TLS box sits in the network group. One click flips the model value
  // from whatever it was, and the network setting must still match its own box.
  EXPECT_EQ(tls->parentWidget(), network->parentWidget());
  EXPECT_EQ(tls->text(), "Log-ins through network need TLS");
  const bool before = Model().Snapshot().RequireTlsFromNetwork;
  EXPECT_EQ(tls->isChecked(), before);
  QTest::mouseClick(tls, Qt::LeftButton);
  EXPECT_EQ(Model().Snapshot().RequireTlsFromNetwork, !before);
  EXPECT_EQ(Model().Snapshot().AllowExternalConnection, network->isChecked());
}

TEST_F(SettingsPagesTest, TenQuickChangesAreSavedOnceAfterTheLast) {
  // Ten clicks on EncryptMessages and one key in UsernameEdit each restart the 2500 ms timer, so
  // nothing is saved while changes keep coming; more than 2000 ms left shows the last change
  // restarted it.
  QTimer& timer = core_->SettingsTimer();
  int saves = 0;
  QObject::connect(&timer, &QTimer::timeout, [&saves] { ++saves; });
  auto* box = Find<QCheckBox>("EncryptMessages");
  for (int i = 0; i < 10; ++i) QTest::mouseClick(box, Qt::LeftButton);
  QTest::keyClicks(Find<QLineEdit>(form_->SettingsTab(), "UsernameEdit"), "x");  // the eleventh
  EXPECT_TRUE(timer.isActive());
  EXPECT_EQ(timer.interval(), 2500);
  EXPECT_GT(timer.remainingTime(), 2000);  // restarted by the last change
  EXPECT_EQ(saves, 0);
  EXPECT_FALSE(core_->SettingsSaved());

  timer.setInterval(10);  // stands in for the 2.5 s wait
  QTRY_VERIFY_WITH_TIMEOUT(core_->SettingsSaved(), 2000);
  // The extra 50 ms would catch a second timeout if one came; exactly one save must have run.
  QTest::qWait(50);
  EXPECT_EQ(saves, 1);
  SettingsModel saved;
  LoadSettings(folder_ + "KORVANT.CFG", saved, [](const std::string&) {});
  // The default user is "username", so one typed x gives "usernamex".
  EXPECT_EQ(saved.Snapshot().UsernameEdit, "usernamex");
  EXPECT_FALSE(saved.Snapshot().EncryptMessages);  // ticked and unticked five times
}

TEST_F(SettingsPagesTest, ContextHelpToggleResizesAndMovesTheWindow) {
  auto* toggle = Find<QPushButton>("ShowHideContextHelpButton");
  // Hiding the help shrinks the window from 720 to 450 px and moves its left edge right by 135,
  // half of the 270 px removed, so the window keeps its centre; showing it again reverses both and
  // sets ShowHelp back. The height stays 362 plus the pause line either way.
  EXPECT_EQ(form_->width(), TGUIForm::kCreatedWidth);
  const int left = form_->x();
  // The classic 362 and the line that says what pauses while the window is open.
  EXPECT_EQ(form_->height(), 362 + form_->PauseLine()->height());
  QTest::mouseClick(toggle, Qt::LeftButton);
  EXPECT_EQ(form_->width(), 450);
  EXPECT_EQ(form_->height(), 362 + form_->PauseLine()->height());
  EXPECT_EQ(form_->x(), left + 135);
  EXPECT_EQ(toggle->text(), ">>>");
  EXPECT_FALSE(Model().Snapshot().ShowHelp);
  QTest::mouseClick(toggle, Qt::LeftButton);
  EXPECT_EQ(form_->width(), 720);
  EXPECT_EQ(form_->x(), left);
  EXPECT_EQ(toggle->text(), "<<<");
  EXPECT_TRUE(Model().Snapshot().ShowHelp);
}

TEST_F(SettingsPagesTest, EachPageBringsItsOwnHelp) {
  struct Row {
    Page page;
    const char* first;
    const char* last;
  };
  // Each page's help is checked only by its first and last words, with a few sentences about IMAP
  // Junk folders checked inside.
  const Row rows[] = {
      {Page::Settings, "This page has all the essential settings", "No personal data will be transferred to us."},
      {Page::Accounts, "On this page you set up your actual mail accounts", "An IMAP account can also be fetched like a POP3 account."},
      {Page::Lists, "On this page you can setup your personal white- and blacklist.",
       "\"If I do not know what regular expressions are, I propably should not be using them\"."},
      {Page::Action, "On this page you define what should be done",
       "mail filtered in place keeps its subject on the server."},
      {Page::Spam, "This page lists the messages KORVANT stored as spam",
       "\"korvant spam release\" and \"korvant spam delete\" do the same."},
  };
  for (const Row& row : rows) {
    form_->ShowPage(row.page);
    SCOPED_TRACE(row.first);
    EXPECT_TRUE(form_->HelpText().startsWith(row.first));
    EXPECT_TRUE(form_->HelpText().endsWith(row.last));
  }
  // What a level's action and the Spam page mean for the Junk folders of IMAP accounts.
  form_->ShowPage(Page::Action);
  EXPECT_TRUE(form_->HelpText().contains("\"stored\" moves it to the account's Junk folder on the server"));
  EXPECT_TRUE(form_->HelpText().contains("\"stored\" appends it to its Junk folder"));
  form_->ShowPage(Page::Spam);
  EXPECT_TRUE(form_->HelpText().contains("moves such a message back to that account's INBOX on the server"));
  form_->ShowPage(Page::Settings);
  // The Settings help must be exactly 51 lines, with three line breaks between the warning and the
  // language heading.
  EXPECT_EQ(form_->HelpText().split('\n').size(), 51);
  EXPECT_TRUE(form_->HelpText().contains("be warned. :)\n\n\nUser-Interface language\n"));
}

TEST_F(SettingsPagesTest, SubjectTemplatesFollowTheirBoxes) {
  auto* alter1 = Find<QCheckBox>("SubjectAlter1");
  auto* subject1 = Find<QLineEdit>("AlterSubject1");
  // AlterSubject1 starts disabled because its box is unticked, while AlterSubject4 starts enabled;
  // ticking SubjectAlter1 enables its template and sets alterSubject on level index 0.
  EXPECT_FALSE(subject1->isEnabled());
  EXPECT_TRUE(Find<QLineEdit>("AlterSubject4")->isEnabled());
  EXPECT_EQ(Find<QLineEdit>("AlterSubject3")->text(), "[SPAM !?!] \"%s\"");
  form_->ShowPage(Page::Action);
  QTest::mouseClick(alter1, Qt::LeftButton);
  EXPECT_TRUE(subject1->isEnabled());
  EXPECT_TRUE(Model().Snapshot().Levels[0].alterSubject);
}

TEST_F(SettingsPagesTest, ActionBoxesShareOneColumnRightOfTheLongestSentence) {
  auto* first = Find<QComboBox>("ActionBox1");
  // All four boxes must share the first box's x and width, and that column's right edge sits 8 px
  // inside its group.
  const int groupWidth = first->parentWidget()->width();
  for (const char* name : {"ActionBox2", "ActionBox3", "ActionBox4"}) {
    auto* box = Find<QComboBox>(name);
    EXPECT_EQ(box->x(), first->x()) << name;
    EXPECT_EQ(box->width(), first->width()) << name;
  }
  EXPECT_EQ(first->x() + first->width(), groupWidth - 8);
  EXPECT_EQ(first->currentText(), "delivered to mailbox");
  EXPECT_EQ(Find<QComboBox>("ActionBox3")->currentText(), "stored (don't deliver)");
}

TEST_F(SettingsPagesTest, StatisticsOptionsNeedALevelThatStores) {
  auto* deliver = Find<QCheckBox>("DeliverStatistics");
  auto* interval = Find<QComboBox>("IntervalBox");
  // With the default actions both statistics controls are enabled; once every level only delivers,
  // both are disabled.
  EXPECT_TRUE(deliver->isEnabled());
  EXPECT_TRUE(interval->isEnabled());
  ChangeSettings([](Settings& s) {
    for (LevelChoice& level : s.Levels) level.action = FilterAction::Deliver;
  });
  EXPECT_FALSE(deliver->isEnabled());
  EXPECT_FALSE(interval->isEnabled());
}

TEST_F(SettingsPagesTest, StatusBarAndStatisticsPanel) {
  // Panel 1 mirrors the core's server status text; the login page's statistics show five labelled
  // counters, all zero here.
  EXPECT_EQ(form_->StatusPanel(0), "Threads: 1");
  EXPECT_EQ(form_->StatusPanel(1), QString::fromStdString(core_->ServerStatusText()));
  EXPECT_EQ(form_->StatusPanel(2), "Version 2.35 (Released: 05-10-2004)");
  EXPECT_EQ(form_->Login()->StatsLabel->text(), "Fetched:\nClean mail:\nPossibly spam:\nLikely spam:\nDefinetly spam:");
  EXPECT_EQ(form_->Login()->Stats->text(), "0\n0\n0\n0\n0");
  EXPECT_TRUE(form_->Login()->StatsDate->text().startsWith("Statistics since "));
}

TEST_F(SettingsPagesTest, ListsAreEditableOnlyWhileEnabled) {
  auto* list = Find<QPlainTextEdit>("InternalWhitelist");
  // The whitelist editor stays disabled until its box is ticked. Each line becomes one entry and
  // the pattern is stored with its backslash; the model is checked before the final Return, and
  // only the field text is checked after it.
  EXPECT_FALSE(list->isEnabled());
  QTest::mouseClick(Find<QCheckBox>("EnableInternalWhitelist"), Qt::LeftButton);
  EXPECT_TRUE(list->isEnabled());
  list->setFocus();
  QTest::keyClicks(list, "a@example.org");
  QTest::keyClick(list, Qt::Key_Return);
  QTest::keyClicks(list, ".*@spam\\.test");
  EXPECT_EQ(Model().Snapshot().InternalWhitelist, (StringList{"a@example.org", ".*@spam\\.test"}));
  QTest::keyClick(list, Qt::Key_Return);  // a break at the end stays in the field
  EXPECT_EQ(list->toPlainText(), "a@example.org\n.*@spam\\.test\n");
}

}  // namespace
}  // namespace korvant::ui::testing
