/*
 * A top-level window edits one mail account, POP3 or IMAP, and returns it through callbacks its
 * owner sets (onSave, checked, probe, accountList). EditAccount loads an account into the controls
 * and keeps the whole account in kept_. Entered builds the account back from kept_ and the
 * controls, so fields the window does not show pass through unchanged. Edits to the log-in fields,
 * kind, mode, security, sign-in and trust run SettingsDidChange, which enables, shows and sizes
 * the parts to match. Test and Save run the probe callback on a QThread; its answer is handled on
 * the window's thread and is dropped if another account has been loaded since, or the check was
 * stopped.
 */
#include "ui/account_editor.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QMessageBox>
#include <QRadioButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>
#include <ctime>
#include <memory>
#include <tuple>

#include "ui/cp1252.h"
#include "ui/logo.h"
#include "ui/page_parts.h"

namespace korvant::ui {

// Centres the outer frame, title bar included, on the geometry of the screen the window is on; a
// window with no screen stays where it is.
void CentreOnScreen(QWidget* window) {
  const QScreen* screen = window->screen();
  if (screen == nullptr) return;
  const QRect area = screen->geometry();
  const QSize size = window->frameGeometry().size();
  window->move(area.x() + area.width() / 2 - size.width() / 2, area.y() + area.height() / 2 - size.height() / 2);
}

namespace {
// Host, user name and password cannot hold control characters: the settings file could not store them.
QLineEdit* AccountEdit(const char* name, QWidget* parent, bool password = false) {
  auto* edit = LineEdit(name, parent, password);
  // The validator is parented to the edit, so Qt deletes it together with the edit.
  edit->setValidator(new StorableTextValidator(true, edit));
  return edit;
}

QComboBox* SecurityCombo(QWidget* parent) {
  auto* box = new QComboBox(parent);
  box->setObjectName("SecurityBox");
  // Each item carries its AccountSecurity as int data; ShownSecurity and ShowSecurity read and
  // select items by that data, not by position.
  for (const SecurityCaption& item : kSecurityCaptions) box->addItem(item.caption, static_cast<int>(item.security));
  box->setToolTip("Plain: no encryption. STARTTLS: the server is asked to switch to TLS before the log-in. "
                  "TLS: encrypted from the start (usually port 995).");
  return box;
}

QSpinBox* ScanExistingSpin(QWidget* parent) {
  auto* box = new QSpinBox(parent);
  box->setObjectName("ScanExistingBox");
  box->setRange(0, kMaxScanExistingDays);
  box->setSuffix(" days");
  // Value 0 shows as "none" instead of "0 days".
  box->setSpecialValueText("none");
  box->setToolTip("At its first start an in-place account filters only new mail; with days here it also filters "
                  "the INBOX mail that arrived in the last days.");
  return box;
}

QString AccountName(const Account& account) {
  // Shown as user@host:port, for example "u@h:110", in test results and warnings.
  return QString("%1@%2:%3").arg(FromCp1252(account.user), FromCp1252(account.host), FromCp1252(account.port));
}

// Room beside the title for the window's icon and buttons, which the window manager draws.
constexpr int kTitleBarExtras = 110;
}  // namespace

TAccountEditorForm::TAccountEditorForm(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowStaysOnTopHint | Qt::MSWindowsFixedSizeDialogHint |
                          Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint) {
  setObjectName("TAccountEditorForm");
  setWindowTitle("Account Editor (NEW)");
  setWindowIcon(ProgramIcon());

  auto* server = new QGroupBox(" Server setup ", this);
  Pop3Button = new QRadioButton("POP3", server);
  Pop3Button->setObjectName("Type1");
  Pop3Button->setChecked(true);
  ImapButton = new QRadioButton("IMAP", server);
  ImapButton->setObjectName("Type2");
  ImapButton->setToolTip("IMAP: the INBOX is filtered where it lies (spam goes to the Junk folder), or fetched "
                         "like POP3 mail.");
  HostEdit = AccountEdit("HostEdit", server);
  Port = new PortField(server);
  // Five digits and the frame, in whatever font the desktop uses.
  Port->Edit()->setFixedWidth(Port->Edit()->fontMetrics().horizontalAdvance("00000") + 12);
  Port->Show("110");
  TheInterval = new QComboBox(server);
  TheInterval->setObjectName("TheInterval");
  for (const IntervalChoice& choice : kIntervalChoices) TheInterval->addItem(choice.caption);
  TheInterval->setCurrentIndex(kDefaultIntervalIndex);
  SecurityBox = SecurityCombo(server);
  AllowInvalidCertificateBox = CheckBox("AllowInvalidCertificateBox", "Accept invalid certificate", server);
  AllowInvalidCertificateBox->setToolTip("Log in even when the server's certificate cannot be verified "
                                         "(self-signed servers). The problem is still written to the log. "
                                         "Never for OAuth: a token only goes to a verified server.");
  auto* serverLayout = new QGridLayout(server);
  Compact(serverLayout);
  serverLayout->addWidget(Pop3Button, 0, 0);
  serverLayout->addWidget(ImapButton, 0, 1);
  serverLayout->addWidget(Label("Server address", server), 1, 0, 1, 2);
  serverLayout->addWidget(HostEdit, 2, 0, 1, 2);
  serverLayout->addWidget(Label("Server listens on TCP-port", server), 3, 0);
  serverLayout->addWidget(Port, 3, 1, Qt::AlignRight);
  serverLayout->addWidget(Label("Check messages every", server), 4, 0);
  serverLayout->addWidget(TheInterval, 4, 1);
  // A row of its own: in the grid's second column "STARTTLS" would squeeze the port caption.
  auto* securityRow = new QHBoxLayout;
  securityRow->addWidget(Label("Connection security", server));
  securityRow->addStretch(1);
  securityRow->addWidget(SecurityBox);
  serverLayout->addLayout(securityRow, 5, 0, 1, 2);
  serverLayout->addWidget(AllowInvalidCertificateBox, 6, 0, 1, 2);
  ImapModeBox = new QComboBox(server);
  ImapModeBox->setObjectName("ImapModeBox");
  ImapModeBox->addItem("Filter in place", static_cast<int>(ImapMode::Filter));
  ImapModeBox->addItem("Fetch like POP3", static_cast<int>(ImapMode::Fetch));
  ImapModeBox->addItem("Receive (delivery target)", static_cast<int>(ImapMode::Deliver));
  ImapModeBox->setToolTip("Filter in place: mail stays on the server, spam is moved to the Junk folder. "
                          "Fetch: mail is downloaded, filtered, stored here and removed from the server. "
                          "Receive: never checked; other accounts deliver their filtered mail into it.");
  JunkFolderEdit = AccountEdit("JunkFolderEdit", server);
  JunkFolderEdit->setPlaceholderText("found on the server");
  JunkFolderEdit->setToolTip("The folder for spam; empty: the one the server marks as Junk, else one named "
                             "Junk, Junk Email, Spam...");
  serverLayout->addWidget(Label("IMAP mode", server), 7, 0);
  serverLayout->addWidget(ImapModeBox, 7, 1);
  serverLayout->addWidget(Label("Junk folder", server), 8, 0);
  serverLayout->addWidget(JunkFolderEdit, 8, 1);
  DeliverToBox = new QComboBox(server);
  DeliverToBox->setObjectName("DeliverToBox");
  DeliverToBox->setToolTip("Where the filtered mail of this account goes: kept here for your mail client, or "
                           "appended to an IMAP account added in the mode \"Receive\" (clean mail to its "
                           "INBOX, stored spam to its Junk folder).");
  serverLayout->addWidget(Label("Deliver to", server), 9, 0);
  serverLayout->addWidget(DeliverToBox, 9, 1);
  LearnExistingBox = CheckBox("LearnExistingBox", "Learn from the mail I already sorted", server);
  LearnExistingBox->setToolTip("Once, at the next check: the Junk folder is learned as spam, INBOX and the archive "
                               "folders as ham (mail older than two days, at most 2,000 of each), and \"Enable "
                               "bayesian filtering\" is ticked. Nothing is marked as read.");
  serverLayout->addWidget(LearnExistingBox, 10, 0, 1, 2);

  auto* inPlace = new QGroupBox(" IMAP in place ", this);
  DryRunBox = CheckBox("DryRunBox", "Dry run: only log what would be moved", inPlace);
  DryRunBox->setToolTip("Nothing is moved on the server; the log says what would have been, so you can see how "
                        "KORVANT judges your mail first.");
  ScanExistingBox = ScanExistingSpin(inPlace);
  auto* inPlaceLayout = new QGridLayout(inPlace);
  Compact(inPlaceLayout);
  inPlaceLayout->addWidget(DryRunBox, 0, 0, 1, 2);
  inPlaceLayout->addWidget(Label("First start also filters", inPlace), 1, 0);
  inPlaceLayout->addWidget(ScanExistingBox, 1, 1);

  auto* user = new QGroupBox(" User setup ", this);
  UsernameEdit = AccountEdit("UsernameEdit", user);
  PasswordEdit = AccountEdit("PasswordEdit", user, true);
  auto* userLayout = new QGridLayout(user);
  Compact(userLayout);
  userLayout->addWidget(Label("Username", user), 0, 0);
  userLayout->addWidget(UsernameEdit, 0, 1);
  userLayout->addWidget(Label("Password", user), 1, 0);
  userLayout->addWidget(PasswordEdit, 1, 1);

  LogIn = new OAuthSignInBox(this);
  TrustBox = new AuthservTrustBox(this);

  TestButton = new QPushButton("Test", this);
  TestButton->setObjectName("TestButton");
  TestButton->setToolTip("Log in with what is typed here and look for the folders KORVANT would use.");
  TestResult = new QLabel(this);
  TestResult->setObjectName("TestResult");
  TestResult->setTextFormat(Qt::PlainText);
  TestResult->setWordWrap(true);
  TestResult->setTextInteractionFlags(Qt::TextSelectableByMouse);
  TestResult->hide();
  PauseLine = new QLabel(this);
  PauseLine->setObjectName("PauseLine");
  PauseLine->setWordWrap(true);

  SaveButton = new QPushButton("Save", this);
  SaveButton->setObjectName("SaveButton");
  SaveButton->setToolTip("A new account, or one whose server, user, password or connection changed, is logged "
                         "in to first: saved when the server takes the log-in or cannot be reached now.");
  SaveAnywayButton = new QPushButton("Save anyway", this);
  SaveAnywayButton->setObjectName("SaveAnywayButton");
  SaveAnywayButton->setToolTip("Saves what is typed without the log-in check.");
  SaveAnywayButton->hide();
  CancelButton = new QPushButton("Cancel", this);
  CancelButton->setObjectName("CancelButton");
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(TestButton);
  buttons->addStretch(1);
  buttons->addWidget(SaveAnywayButton);
  buttons->addWidget(SaveButton);
  buttons->addWidget(CancelButton);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(3, 3, 3, 3);
  layout->setSpacing(4);
  layout->addWidget(server);
  layout->addWidget(inPlace);
  layout->addWidget(user);
  layout->addWidget(LogIn);
  layout->addWidget(TrustBox);
  layout->addWidget(TestResult);
  layout->addWidget(PauseLine);
  layout->addLayout(buttons);
  // These groups are disabled while a save check runs, so what is typed stays the account being
  // checked; the buttons and result line are not in the list.
  fields_ = {server, inPlace, user, LogIn, TrustBox};
  FitToContents();

  for (QLineEdit* edit : {HostEdit, UsernameEdit, PasswordEdit})
    connect(edit, &QLineEdit::textChanged, this, [this] { SettingsDidChange(); });
  connect(Port, &PortField::PortChanged, this, [this] {
    PortDidChange();
    SettingsDidChange();
  });
  // activated fires only when the user picks an item, not on setCurrentIndex. From then on
  // PortDidChange leaves the security as chosen.
  connect(SecurityBox, &QComboBox::activated, this, [this] { securityChosen_ = true; });
  // Radio buttons are exclusive, so picking POP3 unchecks IMAP and fires this same signal; one
  // handler covers both directions.
  connect(ImapButton, &QRadioButton::toggled, this, [this] {
    KindDidChange();
    SettingsDidChange();
  });
  connect(ImapModeBox, &QComboBox::currentIndexChanged, this, [this] { SettingsDidChange(); });
  connect(SecurityBox, &QComboBox::currentIndexChanged, this, [this] { SettingsDidChange(); });
  connect(LogIn, &OAuthSignInBox::Changed, this, [this] { LogInDidChange(); });
  confirm = [this](const QString& question) { return AskYesNo(this, question); };
  connect(TrustBox, &AuthservTrustBox::Changed, this, [this] { SettingsDidChange(); });
  // The sign-in key comes from what is typed now (user, host, port), not from the account that was
  // loaded.
  connect(LogIn->SignInButton, &QPushButton::clicked, this, [this] {
    const Account account = Entered();
    LogIn->SignIn(SignInKeyOf(account), account.security);
  });
  connect(TestButton, &QPushButton::clicked, this, [this] { TestLogIn(); });
  connect(SaveButton, &QPushButton::clicked, this, [this] { ButtonClick(SaveButton); });
  connect(SaveAnywayButton, &QPushButton::clicked, this, [this] { ButtonClick(SaveAnywayButton); });
  inform = [this](const QString& warning) { QMessageBox::warning(this, "KORVANT", warning); };
  connect(CancelButton, &QPushButton::clicked, this, [this] { ButtonClick(CancelButton); });
  // Sets the enabled and visible state once before anything is loaded.
  SettingsDidChange();
}

void TAccountEditorForm::EditAccount(int id, const Account& account) {
  const bool isNew = id == 0;
  // A new account starts from Account's defaults; an existing one is kept whole so Entered carries
  // its unshown fields forward.
  kept_ = isNew ? Account{} : account;
  ShowKind(kept_);
  ShowDeliveryTargets(kept_);
  // A port that does not parse as a number is shown as 110.
  EditAccount(id, account.host, ParseInt32(account.port).value_or(110), account.user, account.password,
              account.interval, account.security, account.allowInvalidCertificate, account.auth, account.trustedAuthserv);
}

// The fields this editor shows come from its controls; everything else the account had stays.
void TAccountEditorForm::ShowKind(const Account& account) {
  // Without the blocker, setChecked would run KindDidChange, which can rewrite a new account's
  // port and security. Checking POP3 unchecks IMAP, and that signal is blocked too.
  const QSignalBlocker quiet(ImapButton);
  (account.kind == AccountKind::Imap ? ImapButton : Pop3Button)->setChecked(true);
  LogIn->SetImap(account.kind == AccountKind::Imap);
  ImapModeBox->setCurrentIndex(ImapModeBox->findData(static_cast<int>(account.imapMode)));
  JunkFolderEdit->setText(QString::fromStdString(account.junkFolder));
  DryRunBox->setChecked(account.dryRun);
  ScanExistingBox->setValue(account.scanExistingDays);
  // Ticked when a request is already stamped (learnExistingAsked above 0).
  LearnExistingBox->setChecked(account.learnExistingAsked > 0);
}

void TAccountEditorForm::ShowDeliveryTargets(const Account& account) {
  // Clearing and refilling would otherwise emit index changes for every item.
  const QSignalBlocker quiet(DeliverToBox);
  DeliverToBox->clear();
  // The first item's data is a null string, which Entered stores as an empty deliverTo, meaning
  // local delivery.
  DeliverToBox->addItem("local mail client", QString());
  // Without an accountList callback, only the local item is offered.
  for (const Account& other : accountList ? accountList() : std::vector<Account>{}) {
    if (other.TakesDeliveries()) DeliverToBox->addItem(FromCp1252(other.Address()), FromCp1252(other.Address()));
  }
  const QString current = FromCp1252(account.deliverTo);
  // A stored target that no longer takes deliveries is listed anyway, so saving without touching
  // the box does not lose it.
  if (!current.isEmpty() && DeliverToBox->findData(current) < 0)
    DeliverToBox->addItem(current + " (no such target now)", current);
  // findData of an empty current matches the first item's null data and gives 0. The max keeps a
  // -1 from clearing the selection.
  DeliverToBox->setCurrentIndex(std::max(0, DeliverToBox->findData(current)));
}

// A new account's port follows its kind while it still has the other kind's default.
void TAccountEditorForm::KindDidChange() {
  const bool imap = ImapButton->isChecked();
  LogIn->SetImap(imap);
  const QString from = imap ? "110" : QString::number(kImapTlsPort);
  // Example: a new account showing 110 switched to IMAP gets kImapTlsPort. Switched back while
  // still showing kImapTlsPort, it gets 110. A port the user typed is left alone.
  if (id_ == 0 && Port->Text() == from) Port->Show(imap ? QString::number(kImapTlsPort) : "110");
  // With OAuth already chosen, the provider's server and port for the new kind are filled in.
  if (LogIn->Auth() == AccountAuth::OAuth2) SecureForOAuth();
  PortDidChange();
}

void TAccountEditorForm::EditAccount(int id, const std::string& host, int port, const std::string& user,
                                     const std::string& password, int intervalSeconds, AccountSecurity security,
                                     bool allowInvalidCertificate, AccountAuth auth,
                                     const AuthservTrust& trustedAuthserv) {
  // Reached directly for a new account too, so kept_ and the kind controls are reset here as well
  // as in the other overload.
  if (id == 0) {
    kept_ = Account{};
    ShowKind(kept_);
    ShowDeliveryTargets(kept_);
  }
  id_ = id;
  const bool isNew = id == 0;
  setWindowTitle(isNew ? QString("Account Editor (NEW)") : QString("Account Editor (ID#%1)").arg(id));
  HostEdit->setText(isNew ? QString() : FromCp1252(host));
  Port->Show(isNew ? QString("110") : QString::number(port));
  TheInterval->setCurrentIndex(isNew ? kDefaultIntervalIndex : IntervalIndexOfSeconds(intervalSeconds));
  UsernameEdit->setText(isNew ? QString() : FromCp1252(user));
  PasswordEdit->setText(isNew ? QString() : FromCp1252(password));
  // An existing account keeps its stored security. A new one follows the port's default until the
  // user picks one.
  securityChosen_ = !isNew;
  if (isNew) PortDidChange();
  else ShowSecurity(security);
  // Only an existing account can start with this ticked.
  AllowInvalidCertificateBox->setChecked(!isNew && allowInvalidCertificate);
  LogIn->Show(isNew ? AccountAuth::Password : auth, MakeSignInKey(user, host, port));
  TrustBox->Show(isNew ? AuthservTrust{} : trustedAuthserv, isNew ? std::string() : host);
  // Recorded so that a later switch to OAuth is seen as new by SecureForOAuth.
  shownAuth_ = LogIn->Auth();
  ++shownEdit_;  // a test still running was about what the editor showed before
  // An empty reason drops a running save check without showing anything. The reset keeps an old
  // probe result from being passed on at the next Save.
  StopSaveCheck({});
  lastCheck_.reset();
  SaveAnywayButton->hide();
  TestResult->clear();
  TestResult->hide();
  SettingsDidChange();
  show();
  raise();
  activateWindow();
}

// A plain connection has no certificate to accept.
void TAccountEditorForm::SettingsDidChange() {
  const bool oauth = LogIn->Auth() == AccountAuth::OAuth2;
  PasswordEdit->setEnabled(!oauth);
  LogIn->ShowMissing(ShownSecurity());
  // Save needs a host, a user and a trust setting the TrustBox accepts. With a password log-in it
  // also needs a password; with OAuth, nothing LogIn reports missing for the shown security.
  SaveButton->setEnabled(!Testing() && !HostEdit->text().isEmpty() && !UsernameEdit->text().isEmpty() &&
                         (oauth ? LogIn->Missing(ShownSecurity()).isEmpty() : !PasswordEdit->text().isEmpty()) &&
                         TrustBox->Entered().has_value());
  SaveAnywayButton->setEnabled(SaveButton->isEnabled());
  // While a save check runs, every field group is frozen; the buttons stay live so Cancel can stop
  // the check.
  for (QWidget* group : fields_) group->setEnabled(!CheckingSave());
  AllowInvalidCertificateBox->setEnabled(ShownSecurity() != AccountSecurity::Plain && !oauth);
  // OAuth never accepts an invalid certificate, so the tick is removed rather than just greyed
  // out.
  if (oauth) AllowInvalidCertificateBox->setChecked(false);
  const bool imap = ImapButton->isChecked();
  ImapModeBox->setEnabled(imap);
  const auto mode = static_cast<ImapMode>(ImapModeBox->currentData().toInt());
  // Per IMAP mode: Filter enables junk folder, dry run and scan days; Deliver enables only the
  // junk folder; Fetch enables only the delivery target, as POP3 does.
  JunkFolderEdit->setEnabled(imap && mode != ImapMode::Fetch);
  DeliverToBox->setEnabled(!imap || mode == ImapMode::Fetch);
  DryRunBox->setEnabled(imap && mode == ImapMode::Filter);
  ScanExistingBox->setEnabled(imap && mode == ImapMode::Filter);
  // Only an in-place account has these; the others keep the room (OAuth needs it on small screens).
  DryRunBox->parentWidget()->setVisible(imap && mode == ImapMode::Filter);
  // A log-in here would refresh an OAuth account's tokens behind the back of its watcher; its
  // sign-in already proves it.
  TestButton->setEnabled(!Testing() && !oauth && !HostEdit->text().isEmpty() && !UsernameEdit->text().isEmpty());
  LearnExistingBox->setEnabled(imap && mode != ImapMode::Fetch);
  // Showing or hiding the in-place group changes the needed height.
  FitToContents();
}

void TAccountEditorForm::LogInDidChange() {
  // SecureForOAuth runs before shownAuth_ is updated, because it tells a fresh switch to OAuth by
  // shownAuth_ still holding the old log-in.
  if (LogIn->Auth() == AccountAuth::OAuth2) SecureForOAuth();
  shownAuth_ = LogIn->Auth();
  SettingsDidChange();
}

void TAccountEditorForm::SecureForOAuth() {
  // Filled in while the address is empty or still another provider's: switching providers follows.
  const auto server = LogIn->ProviderServer();
  // ProviderServer gives host and port. A host the user typed for some other server is not
  // replaced.
  if (server && (HostEdit->text().isEmpty() || LogIn->IsProviderHost(HostEdit->text()))) {
    HostEdit->setText(server->first);
    Port->Show(QString::number(server->second));
    // On kImapTlsPort the connection is TLS; any other provider port gets DefaultAccountSecurity
    // for that port.
    ShowSecurity(server->second == kImapTlsPort ? AccountSecurity::Tls : DefaultAccountSecurity(server->second));
  }
  // Chosen once when OAuth is picked; a later choice of the user stands (and Save says why not).
  if (shownAuth_ != AccountAuth::OAuth2 && ShownSecurity() == AccountSecurity::Plain) {
    const int port = ParseInt32(Port->Text().toStdString()).value_or(0);
    // A port that does not parse counts as 0 and gets STARTTLS.
    ShowSecurity(port == kImplicitTlsPort || port == kImapTlsPort ? AccountSecurity::Tls : AccountSecurity::StartTls);
  }
}

void TAccountEditorForm::FitToContents() {
  // The classic 222 x 248, grown by the rows added since and by whatever the desktop's font
  // needs, so that no caption and not the title is cut.
  const int title = fontMetrics().horizontalAdvance(windowTitle()) + kTitleBarExtras;
  // Example: if the title measures 150 pixels, 150 + 110 = 260 beats the minimum 222 and becomes
  // the width.
  const int width = std::max({222, layout()->totalSizeHint().width(), title});
  // Word-wrapped labels such as TestResult need more height when narrower, so the height is asked
  // for at the chosen width.
  const int needed = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width)
                                                   : layout()->totalSizeHint().height();
  const int height = std::max(248, needed);
  // The size is fixed only when it changes, since this runs on most edits.
  if (size() != QSize(width, height)) setFixedSize(width, height);
}

AccountSecurity TAccountEditorForm::ShownSecurity() const {
  return static_cast<AccountSecurity>(SecurityBox->currentData().toInt());
}

void TAccountEditorForm::ShowSecurity(AccountSecurity security) {
  SecurityBox->setCurrentIndex(SecurityBox->findData(static_cast<int>(security)));
}

void TAccountEditorForm::PortDidChange() {
  // Once a security is chosen, loaded or picked, port changes no longer touch it.
  if (securityChosen_) return;
  const int port = ParseInt32(Port->Text().toStdString()).value_or(0);
  // IMAP and POP3 have separate defaults; an unparsable port counts as 0.
  ShowSecurity(ImapButton->isChecked() ? DefaultImapSecurity(port) : DefaultAccountSecurity(port));
}

Account TAccountEditorForm::Entered() const {
  const AccountSecurity security = ShownSecurity();
  const AccountAuth auth = LogIn->Auth();
  // Starting from kept_ keeps everything the editor does not show, such as learnExistingDays while
  // the box stays ticked.
  Account account = kept_;
  account.host = ToCp1252(HostEdit->text());
  // An unparsable port is saved as 110, the same fallback EditAccount uses.
  account.port = std::to_string(ParseInt32(Port->Text().toStdString()).value_or(110));
  account.user = ToCp1252(UsernameEdit->text());
  // An OAuth account stores no password.
  account.password = auth == AccountAuth::Password ? ToCp1252(PasswordEdit->text()) : std::string();
  account.interval = SecondsOfIntervalIndex(TheInterval->currentIndex());
  account.security = security;
  // Kept only for a password log-in over TLS or STARTTLS, matching when the box is enabled.
  account.allowInvalidCertificate =
      security != AccountSecurity::Plain && auth == AccountAuth::Password && AllowInvalidCertificateBox->isChecked();
  account.auth = auth;
  account.kind = ImapButton->isChecked() ? AccountKind::Imap : AccountKind::Pop3;
  const Account defaults;
  // A POP3 account gets a fresh default IMAP mode, whatever the hidden box shows.
  account.imapMode = account.kind == AccountKind::Imap ? static_cast<ImapMode>(ImapModeBox->currentData().toInt())
                                                       : defaults.imapMode;
  account.junkFolder = account.kind == AccountKind::Imap ? JunkFolderEdit->text().trimmed().toStdString() : "";
  const bool fetched = account.kind == AccountKind::Pop3 || account.imapMode == ImapMode::Fetch;
  // Only fetched mail is delivered: POP3 or IMAP Fetch. In-place and receiving accounts get an
  // empty target.
  account.deliverTo = fetched ? ToCp1252(DeliverToBox->currentData().toString()) : std::string();
  // POP3 resets dry run and scan days to defaults. Every IMAP mode takes the controls' values,
  // even when the controls are disabled.
  if (account.kind != AccountKind::Imap) {
    account.scanExistingDays = defaults.scanExistingDays;
    account.dryRun = defaults.dryRun;
  } else {
    account.scanExistingDays = ScanExistingBox->value();
    account.dryRun = DryRunBox->isChecked();
  }
  // Ticked anew: a new request (what was learned before is not learned again); kept while ticked.
  const bool learnExisting = account.kind == AccountKind::Imap && !fetched && LearnExistingBox->isChecked();
  // Unticked, or not applicable to this account, clears both the request stamp and
  // learnExistingDays. Ticked with no stamp, the request is stamped with the current time. An
  // existing stamp stays.
  if (!learnExisting) {
    account.learnExistingAsked = account.learnExistingDays = 0;
  } else if (account.learnExistingAsked == 0) {
    account.learnExistingAsked = static_cast<int64_t>(std::time(nullptr));
  }
  // SettingsDidChange keeps Save disabled unless Entered has a value; the fallback is the default
  // trust.
  account.trustedAuthserv = TrustBox->Entered().value_or(AuthservTrust{});
  return account;
}

// "Save" checks the log-in first, as `korvant account add` does.
void TAccountEditorForm::ButtonClick(QPushButton* sender) {
  // Cancel during a save check stops only the check and keeps the window open with an explanation.
  if (sender == CancelButton && CheckingSave()) {
    StopSaveCheck("The check was stopped; nothing is saved yet. \"Save\" checks again, \"Save anyway\" saves "
                  "without the check.");
    return;
  }
  if (sender == SaveButton || sender == SaveAnywayButton) {
    // Also guards against a click delivered while disabled. An OAuth account not yet signed in
    // must be confirmed first.
    if (!sender->isEnabled() || !SaveConfirmed()) return;
    const Account account = Entered();
    // The probe runs asynchronously; SaveChecked finishes the save when it answers.
    if (sender == SaveButton && probe && WantsLogInCheck(account)) {
      StartProbe(Purpose::Save);
      return;
    }
    // The stored probe is passed on only when the typed account still equals the one last checked.
    // Example: after a refusal, "Save anyway" with unchanged fields hands the refused probe to
    // checked.
    const bool checkedAsTyped = lastCheck_ && lastCheck_->first == account;
    Commit(account, checkedAsTyped ? &lastCheck_->second : nullptr);
    return;
  }
  // Plain Cancel; hideEvent then stops any check.
  hide();
}

// As on the command line: a new account, or one whose server, user, password or connection
// changed, is worth a log-in; an OAuth account's sign-in is its check.
bool TAccountEditorForm::WantsLogInCheck(const Account& account) const {
  if (account.auth != AccountAuth::Password) return false;
  const auto logIn = [](const Account& a) {
    return std::tie(a.host, a.port, a.user, a.password, a.security, a.allowInvalidCertificate, a.kind);
  };
  // Compares host, port, user, password, security, certificate acceptance and kind against the
  // loaded account. A new account, or a switch from another log-in to password, always wants a
  // check.
  return id_ == 0 || logIn(account) != logIn(kept_) || kept_.auth != AccountAuth::Password;
}

void TAccountEditorForm::Commit(const Account& account, const AccountProbe* probe) {
  // The owner saves first; checked then gets the probe that led to the save, if there was one.
  if (onSave) onSave(id_, account);
  if (probe != nullptr && checked) checked(account, *probe);
  hide();
}

// An OAuth account without its sign-in fetches nothing: say so before it is saved.
bool TAccountEditorForm::SaveConfirmed() {
  if (LogIn->Auth() != AccountAuth::OAuth2 || LogIn->SignedIn()) return true;
  if (!confirm("This account is not signed in yet: KORVANT cannot fetch its mail until you sign in "
               "(\"Sign in...\", here or later). Save it now?"))
    return false;
  const Account account = Entered();
  // A client that cannot be stored does not stop the save; the label asks for it again at sign-in.
  if (!LogIn->KeepClient(SignInKeyOf(account)))
    LogIn->StateLabel->setText("The client could not be stored; give it again when you sign in.");
  return true;
}

// Waits for every probe thread still alive, so no thread outlives the window.
TAccountEditorForm::~TAccountEditorForm() { AbandonTest(); }

// The probe gives up within its own time-out; its answer has nowhere to go any more.
void TAccountEditorForm::AbandonTest() {
  if (tester_ != nullptr) {
    // Disconnected first, so its finished handler, which uses this window, cannot run after
    // destruction.
    tester_->disconnect(this);
    dropped_.emplace_back(tester_);
    tester_ = nullptr;
  }
  for (const QPointer<QThread>& thread : dropped_) {
    // A null QPointer means the thread has already deleted itself.
    if (thread.isNull()) continue;
    thread->wait();
    delete thread.data();
  }
  dropped_.clear();
}

// The window does not wait for the server: the check runs on, and its answer is dropped.
void TAccountEditorForm::StopSaveCheck(const QString& why) {
  if (!CheckingSave()) return;
  // The running thread is cut off from this window and deletes itself when it finishes. It is kept
  // in dropped_ only so the destructor can still wait for it.
  tester_->disconnect(this);
  connect(tester_, &QThread::finished, tester_, &QObject::deleteLater);
  // Entries whose threads are already gone are pruned so dropped_ does not grow with each stopped
  // check.
  std::erase_if(dropped_, [](const QPointer<QThread>& thread) { return thread.isNull(); });
  dropped_.emplace_back(tester_);
  tester_ = nullptr;
  if (!why.isEmpty()) {
    // With a reason, the window stays open with "Save anyway" offered; without one, as from
    // EditAccount or hideEvent, nothing is shown.
    ShowResult(why);
    SaveAnywayButton->show();
  }
  SettingsDidChange();
  emit TestFinished();
}

void TAccountEditorForm::TestLogIn() { StartProbe(Purpose::Test); }

void TAccountEditorForm::StartProbe(Purpose purpose) {
  // One probe at a time; without a probe callback nothing is checked.
  if (Testing() || !probe) return;
  const Account account = Entered();
  purpose_ = purpose;
  // The result lives in a shared object held by both the thread and the finished handler, so it
  // survives whichever finishes first.
  auto found = std::make_shared<AccountProbe>();
  tester_ = QThread::create([probe = probe, account, found] { *found = probe(account); });
  // The handler runs on this window's thread, because this window is its context. edit records
  // which loaded account the check was for.
  connect(tester_, &QThread::finished, this, [this, account, found, purpose, edit = shownEdit_] {
    tester_->deleteLater();
    tester_ = nullptr;
    // A result for an account no longer shown is discarded; the buttons are still refreshed.
    if (edit == shownEdit_) {
      if (purpose == Purpose::Save) SaveChecked(account, *found);
      else ShowTestOutcome(account, *found);
    }
    SettingsDidChange();
    emit TestFinished();
  });
  const QString doing = purpose == Purpose::Save
                            ? "Checking the log-in to %1 before saving ... (Cancel stops the check)"
                            : "Logging in to %1 ...";
  ShowResult(doing.arg(AccountName(account)));
  // Refreshes the buttons before the thread starts, so Save and Test cannot start a second probe.
  SettingsDidChange();
  tester_->start();
}

void TAccountEditorForm::ShowResult(const QString& text) {
  TestResult->setText(text);
  TestResult->show();
  FitToContents();
}

namespace {
QString OutcomeText(const Account& account, const AccountProbe& probe) {
  // Example: "u@h:110: could not be reached: " followed by the probe's detail. The detail is
  // appended after "log-in accepted" too.
  QString text = AccountName(account) + ": ";
  switch (probe.outcome) {
    case AccountProbe::Outcome::LoggedIn: text += "log-in accepted"; break;
    case AccountProbe::Outcome::Refused: text += "the server refused the log-in: "; break;
    case AccountProbe::Outcome::Unreachable: text += "could not be reached: "; break;
    case AccountProbe::Outcome::Insecure: text += "no trusted secure connection, so no log-in was sent: "; break;
  }
  return text + QString::fromStdString(probe.detail);
}

// What to do about a check that refused the account, as the command line says it.
QString RemedyOf(const AccountProbe& probe) {
  // Insecure points at security settings; Refused, the other outcome that reaches here, points at
  // the credentials.
  const QString remedy = probe.outcome == AccountProbe::Outcome::Insecure
                             ? "check the connection security and port, or tick \"Accept invalid certificate\" "
                               "for a self-signed server you trust"
                             : "check the user name and password";
  return "Nothing is saved yet: " + remedy + ", or \"Save anyway\".";
}
}  // namespace

void TAccountEditorForm::ShowTestOutcome(const Account& account, const AccountProbe& probe) {
  QString text = OutcomeText(account, probe);
  // Only an accepted log-in lists the folders the account would use.
  if (probe.outcome == AccountProbe::Outcome::LoggedIn) {
    for (const std::string& line : FolderChoiceLines(account, probe)) text += "\n" + QString::fromStdString(line);
  }
  ShowResult(text);
}

// Accepted: saved. Unreachable (the laptop may be offline): saved with a warning. Refused:
// the editor stays open with the server's answer, one click away from saving anyway.
void TAccountEditorForm::SaveChecked(const Account& account, const AccountProbe& probe) {
  // Stored so that a later "Save anyway" with the same fields can pass this probe on through
  // Commit.
  lastCheck_.emplace(account, probe);
  switch (probe.outcome) {
    case AccountProbe::Outcome::LoggedIn:
      Commit(account, &probe);
      return;
    case AccountProbe::Outcome::Unreachable:
      Commit(account, &probe);
      // The warning comes after Commit has already hidden the window, so it appears with nothing
      // left open behind it.
      if (inform) {
        inform(OutcomeText(account, probe) + "\n\nThe account is saved; KORVANT tries it at its interval "
                                              "(\"Test\" in the account editor tries it now).");
      }
      return;
    case AccountProbe::Outcome::Refused:
    case AccountProbe::Outcome::Insecure:
      ShowResult(OutcomeText(account, probe) + "\n" + RemedyOf(probe));
      SaveAnywayButton->show();
      return;
  }
}

void TAccountEditorForm::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Centred on every show, since the frame size can change with each account loaded.
  CentreOnScreen(this);
  SettingsDidChange();
  emit Shown();
}

// Closed while a check runs: nothing is saved.
void TAccountEditorForm::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // Also reached from Cancel and from Commit; the empty reason keeps the result line unchanged.
  StopSaveCheck({});
  emit Hidden();
}

}  // namespace korvant::ui
