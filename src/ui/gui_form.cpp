/*
 * Implements the main window: a fixed-size tab set of pages bound to the settings through view_, a
 * context-help pane that widens the window, a pause line and status panels. It connects the core's
 * status and exit signals, the account editor's show and hide, the tray icon and the scheduler's
 * passAllowed hook, which lets passes run only while neither window is on screen. Hiding the
 * window, to the tray or by minimising, locks it: FormHide clears the login, and FormShow decides
 * from the stored username and password whether the login tab must gate the others. At start the
 * window is shown once and hides after its first paint.
 */
#include "ui/gui_form.h"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QStatusBar>
#include <QUrl>

#include "app/core.h"
#include "ui/account_editor.h"
#include "ui/cp1252.h"
#include "ui/logo.h"

namespace korvant::ui {

namespace {
// A fixed-size window that stays on top and has only a title and a close button.
constexpr Qt::WindowFlags kDialogFlags = Qt::Window | Qt::WindowStaysOnTopHint | Qt::MSWindowsFixedSizeDialogHint |
                                         Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint;

struct PageTab {
  Page page;
  const char* caption;
};
// The tab order; CurrentPage and LoginAttempted go through the pages in this order.
constexpr PageTab kTabs[] = {
    {Page::Login, "LOGIN"},
    {Page::Settings, "Settings"},
    {Page::Accounts, "Accounts"},
    {Page::Lists, "Whitelist/Blacklist"},
    {Page::Action, "Filtering action"},
    {Page::Spam, "Spam"},
};

// Status panels: thread count, server state, version (the last one takes the rest).
constexpr int kPanelWidths[] = {75, 150, 0};
// The status bar and the pause line above it are both placed from this height.
constexpr int kStatusHeight = 22;

QString HelpTextOf(Page page) {
  QStringList lines;
  // Help lines are read as Latin-1 and joined with newlines.
  for (std::string_view line : HelpLines(page)) lines << QString::fromLatin1(line.data(), static_cast<qsizetype>(line.size()));
  return lines.join('\n');
}

QString PanelText(const std::string& text) {
  // A carriage return becomes a newline so that the label breaks the line there.
  return FromCp1252(text).replace('\r', '\n');
}

// What waits while a window is open, and how to let it go on; without a tray only minimising
// sends the main window away. The account editor is left by Save or Cancel, which bring back
// the main window.
constexpr const char* kPausedWhileOpen =
    "Fetching from POP3 accounts, the drop folder and deliveries pause while this window is open";
constexpr const char* kWhatGoesOn = "IMAP accounts filtered in place go on.";

// How to go on, by [the account editor][a tray].
constexpr const char* kHowToGoOn[2][2] = {
    {"; minimise it to go on", "; close it to the tray or minimise it to go on"},
    {"; after Save or Cancel, minimise the main window to go on",
     "; after Save or Cancel, close the main window to the tray or minimise it to go on"},
};

// Picks the ending by [editor][tray]; e.g. (false, true) gives "...while this window is open;
// close it to the tray or minimise it to go on".
QString PauseLineOf(bool editor, bool tray) { return QString(kPausedWhileOpen) + kHowToGoOn[editor][tray]; }

// The pause line carries the text, and its tooltip says what keeps running.
void ShowPauseLine(QLabel* label, const QString& text) {
  label->setText(text);
  label->setToolTip(kWhatGoesOn);
}
}  // namespace

TGUIForm::TGUIForm(KorvantCore& core, TAccountEditorForm& editor, QWidget* parent)
    : QWidget(parent, kDialogFlags), core_(core), editor_(editor), view_(core.Settings()) {
  setObjectName("TGUIForm");
  setWindowTitle("KORVANT");
  setWindowIcon(ProgramIcon());
  // PortEditChange calls this member after storing a new port.
  restartServer = [this] { core_.RestartServer(); };
  BuildWindow();
  BuildStatusBar();
  WireLogin();

  // A status change refreshes every binding as well as the panels.
  connect(&core_, &KorvantCore::StatusChanged, this, [this] {
    view_.Refresh();
    ShowStatus();
  });
  connect(settings_, &SettingsPage::PortChanged, this, [this](const QString& text) { PortEditChange(text); });
  connect(settings_, &SettingsPage::VersionCheckTicked, this, [this] { core_.CheckForNewVersion(); });
  // The Spam page reloads each time it becomes the current tab.
  connect(tabs_, &QTabWidget::currentChanged, this, [this] {
    if (tabs_->currentWidget() == spam_) spam_->Refresh();
    TabChange();
  });
  connect(helpToggle_, &QPushButton::clicked, this, [this] { ShowHideContextHelpButtonClick(); });
  // The editor and the main window take turns: opening the editor hides this window, and closing
  // it brings this window back unless the program is exiting.
  connect(&editor_, &TAccountEditorForm::Shown, this, [this] { hide(); });
  connect(&editor_, &TAccountEditorForm::Hidden, this, [this] {
    if (!exitRequested_) show();
  });
  editor_.onSave = [this](int id, const Account& account) { accounts_->Account(id, account); };
  editor_.accountList = [this] { return core_.Settings().Snapshot().Accounts; };
  editor_.LogIn->extraCaFiles = [this] { return core_.Settings().Snapshot().ExtraCaFiles; };
  // The model is read under its lock, so the editor's worker may take the settings itself.
  editor_.probe = [&model = core_.Settings(), folder = core_.ProgramFolder()](const Account& account) {
    return ProbeAccount(account, model.Snapshot(), folder);
  };
  editor_.checked = [this](const Account& account, const AccountProbe& probe) {
    // Each log-in test result is recorded under the account's address.
    core_.RecordLogIn(account.Address(), probe.outcome, probe.detail);
  };
  accounts_->lastLogIn = [this](const Account& account) { return core_.LastLogIns().Of(account.Address()); };
  editor_.TrustBox->seen = [this](const std::string& host) { return core_.AuthservSeen().CountsFor(host); };
  // However the program ends (tray, signal, session), the windows let it go and the icon leaves.
  connect(&core_, &KorvantCore::Exited, this, [this] {
    exitRequested_ = true;
    tray_.SetActive(false);
  });
  connect(&tray_, &TrayIcon::ConfigureRequested, this, [this] { TrayIconDblClick(); });
  connect(&tray_, &TrayIcon::ExitRequested, this, [this] { ExitKORVANTClick(); });
  // The scheduler asks this window before each pass; see PassAllowed.
  core_.Scheduler().GetHooks().passAllowed = [this] { return PassAllowed(); };
  connect(&trayWait_, &QTimer::timeout, this, [this] { CheckForTray(); });

  view_.OnRefresh([this](const Settings& s) {
    // Compared with helpShown_ because ApplyHelpVisibility also moves the window, so running it on
    // every refresh would push the window sideways each time.
    if (s.ShowHelp != helpShown_) ApplyHelpVisibility(s.ShowHelp);
    login_->ShowHomePage(s.HomePage);
  });
  tray_.SetActive(true);
  ShowPauseLines();
  // The Settings page is also the page restored after the login gate.
  tabs_->setCurrentWidget(settings_);
  lastPage_ = settings_;
  view_.Refresh();
  ShowStatus();
  CentreOnScreen(this);
}

TGUIForm::~TGUIForm() {
  editor_.AbandonTest();  // its probe reads the core's settings, which may go before the editor
  core_.Scheduler().GetHooks().passAllowed = [] { return false; };  // no window, no passes
}

void TGUIForm::BuildWindow() {
  BuildPauseLine();
  // The window starts at kCreatedWidth; ApplyHelpVisibility sets the width later from the stored
  // ShowHelp.
  setFixedSize(kCreatedWidth, ClientHeight());
  tabs_ = new QTabWidget(this);
  tabs_->setObjectName("PageControl");
  tabs_->setGeometry(5, 4, 438, 332);
  login_ = new LoginPage(tabs_);
  settings_ = new SettingsPage(view_, tabs_);
  accounts_ = new AccountsPage(view_, editor_, tabs_);
  lists_ = new ListsPage(view_, tabs_);
  actions_ = new ActionPage(view_, tabs_);
  // Beyond the five pages: stored spam, shown like them only after the log-in.
  spam_ = new SpamPage({core_.ProgramFolder(), core_.Learning(), [this] { return core_.Settings().Snapshot(); },
                        [this](const std::string& line) { core_.Log(line); }},
                       tabs_);
  for (const PageTab& tab : kTabs) {
    QWidget* page = PageWidget(tab.page);
    // Object names come from kPageNames, indexed by the Page enum value.
    page->setObjectName(QString::fromLatin1(kPageNames[static_cast<size_t>(tab.page)]));
    tabs_->addTab(page, tab.caption);
  }

  helpToggle_ = new QPushButton("<<<", this);
  helpToggle_->setObjectName("ShowHideContextHelpButton");
  helpToggle_->setGeometry(412, 5, 30, 16);
  QFont small = helpToggle_->font();
  small.setPixelSize(8);
  helpToggle_->setFont(small);
  // Raised so that the toggle stays on top of the tab widget it overlaps.
  helpToggle_->raise();

  help_ = new QPlainTextEdit(this);
  help_->setObjectName("ContextHelp");
  help_->setReadOnly(true);
  help_->setFrameShape(QFrame::NoFrame);
  help_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  help_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  help_->setBackgroundRole(QPalette::Button);
  QPalette palette = help_->palette();
  // The base colour is set to the button colour so the read-only pane matches the window
  // background.
  palette.setColor(QPalette::Base, palette.color(QPalette::Button));
  help_->setPalette(palette);
  help_->setGeometry(kWidthWithoutHelp, 4, kCreatedWidth - kWidthWithoutHelp - 4, ClientHeight() - 8);
}

// Between the pages and the status panels, as high as its longest wording needs in the
// desktop's font.
void TGUIForm::BuildPauseLine() {
  pauseLine_ = new QLabel(this);
  pauseLine_->setObjectName("PauseLine");
  pauseLine_->setWordWrap(true);
  pauseLine_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  const int width = kWidthWithoutHelp - 12;
  pauseLine_->setText(PauseLineOf(false, true));
  // The height is fixed here from that text plus 4 pixels; ShowPauseLines later changes only the
  // text and never the height.
  pauseHeight_ = pauseLine_->heightForWidth(width) + 4;
  pauseLine_->setGeometry(6, kClientHeight - kStatusHeight, width, pauseHeight_);
}

void TGUIForm::ShowPauseLines() {
  const bool tray = trayAvailable();
  ShowPauseLine(pauseLine_, PauseLineOf(false, tray));
  ShowPauseLine(editor_.PauseLine, PauseLineOf(true, tray));
}

void TGUIForm::BuildStatusBar() {
  auto* bar = new QStatusBar(this);
  bar->setObjectName("StatusBar");
  bar->setSizeGripEnabled(false);
  bar->setGeometry(0, ClientHeight() - kStatusHeight, kWidthWithoutHelp, kStatusHeight);
  for (int i = 0; i < 3; ++i) {
    statusPanels_[i] = new QLabel(bar);
    statusPanels_[i]->setAlignment(Qt::AlignCenter);
    statusPanels_[i]->setFrameShape(QFrame::Panel);
    statusPanels_[i]->setFrameShadow(QFrame::Sunken);
    if (kPanelWidths[i] > 0) statusPanels_[i]->setFixedWidth(kPanelWidths[i]);
    // A width of 0 gives the panel stretch factor 1, so the version panel takes the remaining
    // space.
    bar->addWidget(statusPanels_[i], kPanelWidths[i] > 0 ? 0 : 1);
  }
  statusPanels_[0]->setText("Threads: 0");
  statusPanels_[2]->setText(kVersionText);
  portLink_ = new QLabel(bar);
  portLink_->setObjectName("PortLink");
  portLink_->setAlignment(Qt::AlignCenter);
  portLink_->setVisible(false);
  // Inserted at position 2, between the server-state panel and the version panel.
  bar->insertWidget(2, portLink_);
  connect(portLink_, &QLabel::linkActivated, this, [this] { GoToPortSetting(); });
}

// Behind the login gate the Settings page comes first once the user has logged in.
void TGUIForm::GoToPortSetting() {
  // While the Settings tab is hidden by the login gate, it is only remembered as lastPage_, so
  // LoginAttempted opens it after a successful log-in.
  if (!TabShown(Page::Settings)) {
    lastPage_ = settings_;
    return;
  }
  ShowPage(Page::Settings);
  settings_->Port->Edit()->setFocus();
  settings_->Port->Edit()->selectAll();
}

void TGUIForm::WireLogin() {
  for (QLineEdit* edit : {login_->LoginUserEdit, login_->LoginPassEdit}) {
    connect(edit, &QLineEdit::textChanged, this, [this] { LoginTextChange(); });
    // LoginKeyPress: Enter acts as the button while the button is enabled.
    connect(edit, &QLineEdit::returnPressed, this, [this] {
      if (login_->LoginButton->isEnabled()) LoginButtonClick();
    });
  }
  connect(login_->LoginButton, &QPushButton::clicked, this, [this] { LoginButtonClick(); });
  connect(login_->HomepageLink, &QLabel::linkActivated, this,
          [](const QString& address) { QDesktopServices::openUrl(QUrl(address)); });
}

void TGUIForm::FinishCreate() {
  // Runs after the core has started: it selects the accounts grid's row 1, then brings the
  // bindings, panels and help text up to date.
  accounts_->AccountGridSelectCell(1);
  view_.Refresh();
  ShowStatus();
  TabChange();
}

QWidget* TGUIForm::PageWidget(Page page) const {
  switch (page) {
    case Page::Login: return login_;
    case Page::Settings: return settings_;
    case Page::Accounts: return accounts_;
    case Page::Lists: return lists_;
    case Page::Action: return actions_;
    case Page::Spam: return spam_;
  }
  // Reached only for a value outside the enum.
  return settings_;
}

Page TGUIForm::CurrentPage() const {
  for (const PageTab& tab : kTabs) {
    if (PageWidget(tab.page) == tabs_->currentWidget()) return tab.page;
  }
  return Page::Settings;
}

void TGUIForm::ShowPage(Page page) { tabs_->setCurrentWidget(PageWidget(page)); }

// Visibility is checked on the tab, which the login gate toggles.
bool TGUIForm::TabShown(Page page) const { return tabs_->isTabVisible(tabs_->indexOf(PageWidget(page))); }

QString TGUIForm::StatusPanel(int index) const { return statusPanels_[index]->text(); }

void TGUIForm::ShowStatus() {
  statusPanels_[0]->setText(QString::fromStdString(core_.ThreadCountText()));
  statusPanels_[1]->setText(QString::fromStdString(core_.ServerStatusText()));
  const QString problem = QString::fromStdString(core_.ServerProblem());
  statusPanels_[1]->setToolTip(problem);
  portLink_->setToolTip(problem);
  portLink_->setText("<a href=\"port\">" + QString::fromStdString(core_.ServerProblemBrief()).toHtmlEscaped() +
                     ": change</a>");
  // The port link appears only while the core reports a server problem.
  portLink_->setVisible(!problem.isEmpty());
  const StatisticsTexts& stats = core_.StatisticsPanel();
  // An empty date leaves the previous text in place.
  if (!stats.StatsDate.empty()) login_->StatsDate->setText(PanelText(stats.StatsDate));
  login_->StatsLabel->setText(PanelText(stats.StatsLabel));
  login_->Stats->setText(PanelText(stats.Stats));
}

// --- Showing, hiding and the login gate ------------------------------------------------

bool TGUIForm::event(QEvent* event) {
  // The window is shown once at start and goes to the tray after its first paint.
  if (event->type() == QEvent::Paint && hideOnFirstPaint_ && !firstPaintQueued_) {
    // The flag lets only one call be queued; queueing it lets the current paint finish before the
    // window is hidden.
    firstPaintQueued_ = true;
    QMetaObject::invokeMethod(this, &TGUIForm::HideAfterFirstPaint, Qt::QueuedConnection);
  }
  return QWidget::event(event);
}

void TGUIForm::HideAfterFirstPaint() {
  // If the flag was cleared before the queued call runs, the window stays shown.
  if (!hideOnFirstPaint_) return;
  hideOnFirstPaint_ = false;
  if (!trayAvailable()) {
    core_.Log("No system tray yet: the window stays open until one appears (its close button minimises it)");
    GoToTrayWhenItAppears();
    return;
  }
  hide();
}

void TGUIForm::GoToTrayWhenItAppears() {
  trayWaitClock_.start();
  trayWait_.start(trayCheckMs);
}

void TGUIForm::CheckForTray() {
  if (trayAvailable()) {
    trayWait_.stop();
    // The wait ends either way, but the window is not hidden while the program exits or the editor
    // is open.
    if (exitRequested_ || editor_.isVisible()) return;
    core_.Log("The system tray has appeared: the window goes to the tray");
    ShowPauseLines();
    tray_.SetActive(false);  // shown again by the hiding, now that there is a tray to show it in
    // An already hidden window gets no hide event, so FormHide is called directly to lock it and
    // show the tray icon.
    if (!isHidden()) hide();
    else FormHide();
    return;
  }
  // Gives up after trayWaitMs; the window then stays shown and its close button keeps minimising.
  if (trayWaitClock_.elapsed() >= trayWaitMs) {
    trayWait_.stop();
    core_.Log("No system tray appeared: the window stays open and its close button minimises it");
  }
}

void TGUIForm::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Only shows the program asks for count; minimising and restoring are handled in changeEvent.
  if (!event->spontaneous()) FormShow();
}

void TGUIForm::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (!event->spontaneous()) FormHide();
}

// Without a tray the task bar stands in for it: minimised counts as in the tray.
void TGUIForm::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() != QEvent::WindowStateChange) return;
  // The flag makes FormHide and FormShow run once per transition, not on every state change.
  if (isMinimized() && !minimisedToTaskBar_) {
    minimisedToTaskBar_ = true;
    FormHide();
  } else if (!isMinimized() && minimisedToTaskBar_) {
    minimisedToTaskBar_ = false;
    FormShow();
  }
}

void TGUIForm::closeEvent(QCloseEvent* event) {
  if (exitRequested_) {
    event->accept();
    return;
  }
  event->ignore();  // the close button only sends the window to the tray
  if (trayAvailable()) hide();
  else showMinimized();
}

void TGUIForm::FormShow() {
  // Not centred during the first show at start.
  if (!hideOnFirstPaint_) CentreOnScreen(this);
  // While the editor is open the window stays unlocked, and the tray icon is left as it is.
  if (editor_.isVisible()) return;
  ShowPauseLines();
  lastPage_ = tabs_->currentWidget();
  if (!loggedIn_) {
    const Settings s = view_.Snapshot();
    const Settings defaults;
    // The login gate applies only when the stored credentials differ from the defaults and are not
    // both empty; with unchanged defaults the pages open straight away.
    const bool unchanged = s.UsernameEdit == defaults.UsernameEdit && s.PasswordEdit == defaults.PasswordEdit;
    const bool empty = s.UsernameEdit.empty() && s.PasswordEdit.empty();
    loggedIn_ = unchanged || empty;
    if (!loggedIn_) {
      login_->LoginUserEdit->clear();
      login_->LoginPassEdit->clear();
    }
  }
  LoginAttempted();
  // No tray icon while the window is on screen.
  tray_.SetActive(false);
}

// Hiding because the account editor opens keeps the window unlocked.
void TGUIForm::FormHide() {
  if (exitRequested_ || editor_.isVisible()) return;
  loggedIn_ = false;
  login_->LoginUserEdit->clear();
  login_->LoginPassEdit->clear();
  tray_.SetActive(true);
}

void TGUIForm::LoginAttempted() {
  const int loginIndex = tabs_->indexOf(login_);
  if (loggedIn_) {
    for (const PageTab& tab : kTabs) {
      if (tab.page != Page::Login) tabs_->setTabVisible(tabs_->indexOf(PageWidget(tab.page)), true);
    }
    // Returns to the page that was current before hiding, or Settings if there was none or it was
    // the login page.
    tabs_->setCurrentWidget(lastPage_ == nullptr || lastPage_ == login_ ? settings_ : lastPage_);
    tabs_->setTabVisible(loginIndex, false);
    // The login tab is both hidden and disabled once the user is logged in.
    tabs_->setTabEnabled(loginIndex, false);
    TabChange();
  } else {
    tabs_->setTabEnabled(loginIndex, true);
    tabs_->setTabVisible(loginIndex, true);
    tabs_->setCurrentWidget(login_);
    for (const PageTab& tab : kTabs) {
      if (tab.page != Page::Login) tabs_->setTabVisible(tabs_->indexOf(PageWidget(tab.page)), false);
    }
    TabChange();
    login_->LoginUserEdit->setFocus();
  }
  // Runs last, so it clears any earlier failure text; LoginButtonClick sets its message only after
  // this call returns.
  LoginTextChange();
}

// Exact, case-sensitive comparison; a failed attempt keeps the typed texts and says so.
void TGUIForm::LoginButtonClick() {
  const Settings s = view_.Snapshot();
  // The typed texts are compared with the stored bytes after converting those to Unicode.
  loggedIn_ = login_->LoginUserEdit->text() == FromCp1252(s.UsernameEdit) &&
              login_->LoginPassEdit->text() == FromCp1252(s.PasswordEdit);
  LoginAttempted();
  if (!loggedIn_) {
    login_->LoginFailed->setText("Wrong username or password. They are the ones your mail client uses "
                                 "for KORVANT's local server.");
    login_->LoginPassEdit->setFocus();
    login_->LoginPassEdit->selectAll();
  }
}

void TGUIForm::LoginTextChange() {
  // Enabled when at least one of the two fields holds text.
  login_->LoginButton->setEnabled(!login_->LoginUserEdit->text().isEmpty() ||
                                  !login_->LoginPassEdit->text().isEmpty());
  login_->LoginFailed->clear();
}

void TGUIForm::TabChange() { help_->setPlainText(HelpTextOf(CurrentPage())); }

// --- Other handlers ---------------------------------------------------------------------

void TGUIForm::ShowHideContextHelpButtonClick() {
  // Only the stored flag is toggled; the view's OnRefresh callback then calls ApplyHelpVisibility.
  view_.Apply([](Settings& s) { s.ShowHelp = !s.ShowHelp; });
}

// Follows the stored visibility; the window keeps the pages where they are on the screen.
void TGUIForm::ApplyHelpVisibility(bool shown) {
  helpShown_ = shown;
  help_->setVisible(shown);
  const int width = shown ? kWidthWithHelp : kWidthWithoutHelp;
  setFixedSize(width, ClientHeight());
  // std::max keeps the width at 0 when the help pane is hidden.
  help_->setGeometry(kWidthWithoutHelp, 4, std::max(0, width - kWidthWithoutHelp - 4), ClientHeight() - 8);
  // Moves the window left by kHelpShift on show and right by the same amount on hide, so a show
  // followed by a hide returns the window to where it was.
  move(x() + (shown ? -kHelpShift : kHelpShift), y());
  helpToggle_->setText(shown ? "<<<" : ">>>");
}

// The value is already clamped to 1..4096; every change restarts the server on it.
void TGUIForm::PortEditChange(const QString& text) {
  // The port is stored without notifying, the server restarts on the new value, and only then are
  // listeners told about the change.
  view_.Model().UpdateQuietly([&](Settings& s) { s.PortEdit = ToCp1252(text); });
  restartServer();
  view_.Model().NotifyChanged();
}

void TGUIForm::TrayIconDblClick() {
  // Nothing to do when the window is already on screen and not minimised.
  if (isVisible() && !isMinimized()) return;
  CentreOnScreen(this);
  if (isMinimized()) showNormal();
  else show();
  raise();
  activateWindow();
}

void TGUIForm::ExitKORVANTClick() {
  // The flag is set first so that the close and hide handlers let the windows go instead of
  // sending them to the tray.
  exitRequested_ = true;
  tray_.SetActive(false);
  core_.RequestExit();
}

// Ending the desktop session ends the program as Exit does.
void TGUIForm::SessionEnding() { ExitKORVANTClick(); }

// Passes run only while the editor is closed and the main window is hidden or minimised.
bool TGUIForm::PassAllowed() const { return !editor_.isVisible() && (!isVisible() || isMinimized()); }

}  // namespace korvant::ui
