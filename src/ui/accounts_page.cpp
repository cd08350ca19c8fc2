/*
 * Shows the configured accounts in a fixed-width grid where row n holds account n, with hidden
 * columns carrying the clear password and raw interval, plus Add, Edit and Remove buttons. Each
 * refresh of the model view calls ShowAccounts, which rewrites only the cells that differ and then
 * re-applies the selection rules to the current row. AccountGridSelectCell enables Edit and Remove
 * only on rows that hold an account. Add and Edit hand an account to the shared editor form;
 * Remove asks `confirm` and calls Account with a negative id, which changes the settings inside
 * `view_.Apply` and keeps the sign-in grants in the token file in step. Row numbers are 1-based
 * throughout, and the grid's own index is row - 1.
 */
#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdlib>

#include "base/platform.h"
#include "store/oauth_token_file.h"
#include "ui/account_editor.h"
#include "ui/cp1252.h"
#include "ui/page_parts.h"
#include "ui/pages.h"

namespace korvant::ui {

namespace {
// The classic columns (password and seconds travel with the row, never shown), then how often
// and how safely each account is fetched, then what kind of account it is and where its mail
// goes: a POP3 account and the IMAP account of the same mailbox differ only there.
enum Column {
  // The values double as column indexes into kColumns and the QTableWidget, so kColumns must list
  // its entries in this order; kColumnCount sizes both.
  kId, kHost, kPort, kUser, kMask, kPassword, kInterval, kEvery, kSecurity, kKind, kMode, kTarget, kLastCheck,
  kColumnCount
};

// A width of 0 hides the column; any other value is a fixed pixel width, since the header does not
// resize.
struct ColumnLook {
  const char* header;
  int width;  // 0: never shown
};
// The visible "Password" header belongs to kMask, which shows a mask, while the hidden kPassword
// column holds the clear text.
constexpr ColumnLook kColumns[kColumnCount] = {
    {"ID", 20},   {"Host / IP", 96}, {"Port", 34},  {"Username", 76}, {"Password", 60}, {"-", 0},
    {"-", 0},     {"Every", 48},     {"Security", 58}, {"Kind", 38},  {"Mode", 52},     {"Target", 110},
    {"Last check", 76},
};
// Left to right as shown: what tells two accounts of one mailbox apart, and whether each
// works, come before the columns a narrow window scrolls to.
constexpr Column kShownOrder[] = {kId,   kKind,   kHost, kPort,  kUser,    kLastCheck,
                                  kMode, kTarget, kMask, kEvery, kSecurity};
constexpr int kGridWidth = 423;  // the first columns, the scroll bar and the frame

// Returns the caption of the matching interval choice; a value with no choice falls back to
// seconds, for example 45 gives "45 s".
QString IntervalCaption(int seconds) {
  for (const IntervalChoice& choice : kIntervalChoices) {
    if (choice.seconds == seconds) return choice.caption;
  }
  return QString("%1 s").arg(seconds);
}


// POP3 mail is always fetched; IMAP mail only in Fetch mode, otherwise the account is filtered in
// place or receives mail as a delivery target.
bool IsFetched(const Account& account) {
  return account.kind == AccountKind::Pop3 || account.imapMode == ImapMode::Fetch;
}

// Fetched is tested first: fetched with no deliverTo gives "fetch", fetched with a target gives
// "deliver", a non-fetched delivery target gives "receive", anything else gives "dry run" or "in
// place".
QString ModeCell(const Account& account) {
  if (IsFetched(account)) return account.deliverTo.empty() ? "fetch" : "deliver";
  if (account.IsDeliveryTarget()) return "receive";
  return account.dryRun ? "dry run" : "in place";
}

// The cell shows "Junk" for an empty junkFolder, while the tooltip says the Junk folder found on
// the server is used.
QString JunkFolderName(const Account& account) {
  return account.junkFolder.empty() ? QString("Junk") : QString::fromStdString(account.junkFolder);
}

// A fetched account names where its mail goes; a delivery target lists INBOX and its junk folder;
// an in-place account shows only its junk folder.
QString TargetCell(const Account& account) {
  if (IsFetched(account)) return account.deliverTo.empty() ? QString("mail client") : FromCp1252(account.deliverTo);
  if (account.IsDeliveryTarget()) return "INBOX, " + JunkFolderName(account);
  return JunkFolderName(account);
}

// The whole story of the row, for the cells the narrow columns cut.
QString RowToolTip(const Account& account) {
  // Reads as kind, user, host and port, in the form "POP3 account user@host:port".
  const QString name = QString("%1 account %2@%3:%4")
                           .arg(account.kind == AccountKind::Imap ? "IMAP" : "POP3", FromCp1252(account.user),
                                FromCp1252(account.host), FromCp1252(account.port));
  const QString junk = account.junkFolder.empty() ? QString("the Junk folder found on the server")
                                                  : "the folder " + QString::fromStdString(account.junkFolder);
  if (IsFetched(account)) {
    return account.deliverTo.empty()
               ? name + ": fetched, filtered and kept here for your mail client"
               : name + ": fetched, filtered and appended to the IMAP account " + FromCp1252(account.deliverTo) +
                     " (clean mail to its INBOX, spam to its Junk folder)";
  }
  if (account.IsDeliveryTarget())
    return name + ": receives the filtered mail of other accounts (spam into " + junk + ")";
  QString tip = name + ": filtered on the server, spam moved to " + junk;
  if (account.scanExistingDays > 0) tip += QString("; the first start also filters the last %1 days").arg(account.scanExistingDays);
  if (account.dryRun) tip += "; dry run: moves are only logged";
  return tip;
}

// The last log-in of an account in words; empty until its first check of this run.
QString LastCheckCell(const std::optional<LastLogIn>& last) {
  // An empty cell means not checked this run; a result outside the four cases also falls through
  // to empty.
  if (!last) return {};
  switch (last->result) {
    case LogInResult::LoggedIn: return "working";
    case LogInResult::Refused: return "log-in refused";
    case LogInResult::Unreachable: return "unreachable";
    case LogInResult::Insecure: return "not secure";
  }
  return {};
}

QString LastCheckToolTip(const std::optional<LastLogIn>& last) {
  if (!last) return "Not checked yet since KORVANT started";
  // Only the local time of day is shown, with no date.
  const QString when = QDateTime::fromSecsSinceEpoch(last->when).toString("HH:mm:ss");
  const QString detail = FromCp1252(last->detail);
  switch (last->result) {
    case LogInResult::LoggedIn: return "Logged in at " + when;
    case LogInResult::Refused:
      return "At " + when + " the server refused the log-in: " + detail +
             "\nCheck the user name and password (Edit).";
    case LogInResult::Unreachable: return "At " + when + " the server could not be reached: " + detail;
    case LogInResult::Insecure:
      return "At " + when + " there was no trusted secure connection, so no log-in was sent: " + detail +
             "\nCheck the connection security (Edit).";
  }
  return {};
}

// The header counts as one of the twelve, so the grid always offers at least eleven account rows.
constexpr int kMinGridRows = 12;  // with the header row
constexpr int kRowHeight = 18;
// The defaults Add gives a new account: port 110, the plain POP3 port, and an interval of 60
// seconds.
constexpr int kDefaultPort = 110;
constexpr int kDefaultInterval = 60;

// `row` is the 1-based row, which is also the account's ID; kLastCheck falls to the default
// because ShowAccounts fills it from `lastLogIn`, not from the account.
QString CellText(const Account& account, int row, int column) {
  switch (column) {
    case kId: return QString::number(row);
    case kHost: return FromCp1252(account.host);
    case kPort: return FromCp1252(account.port);
    case kUser: return FromCp1252(account.user);
    case kMask:  // an OAuth account has no password to mask
      return account.auth == AccountAuth::OAuth2 ? QString("OAuth 2.0")
                                                 : QString::fromStdString(PasswordMask(account.password));
    // The clear password sits in a hidden column, so it travels with the row.
    case kPassword: return FromCp1252(account.password);
    case kInterval: return QString::number(account.interval);
    case kEvery: return IntervalCaption(account.interval);
    case kSecurity: return SecurityCaptionOf(account.security);
    case kKind: return account.kind == AccountKind::Imap ? "IMAP" : "POP3";
    case kMode: return ModeCell(account);
    case kTarget: return TargetCell(account);
    default: return {};
  }
}

QPushButton* GridButton(const char* name, const char* caption, QWidget* parent) {
  auto* button = new QPushButton(caption, parent);
  button->setObjectName(name);
  return button;
}

}  // namespace

AccountsPage::AccountsPage(ModelView& view, TAccountEditorForm& editor, QWidget* parent)
    : QWidget(parent), view_(view), editor_(editor) {
  auto* group = Group(" Account settings ", this);
  // The grid starts with the minimum eleven account rows, which ShowAccounts grows when there are
  // more accounts.
  grid_ = new QTableWidget(kMinGridRows - 1, kColumnCount, group);
  grid_->setObjectName("AccountGrid");
  grid_->setSelectionBehavior(QAbstractItemView::SelectRows);
  grid_->setSelectionMode(QAbstractItemView::SingleSelection);
  grid_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  grid_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);  // the columns are wider than the page
  grid_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  grid_->verticalHeader()->hide();
  grid_->verticalHeader()->setDefaultSectionSize(kRowHeight);
  grid_->verticalHeader()->setMinimumSectionSize(kRowHeight);
  grid_->horizontalHeader()->setFixedHeight(25);
  grid_->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  grid_->horizontalHeader()->setHighlightSections(false);
  grid_->setFixedWidth(kGridWidth);
  for (int column = 0; column < kColumnCount; ++column) {
    grid_->setHorizontalHeaderItem(column, new QTableWidgetItem(kColumns[column].header));
    if (kColumns[column].width == 0) grid_->setColumnHidden(column, true);  // travel with the row, never shown
    else grid_->setColumnWidth(column, kColumns[column].width);
  }
  // moveSection works on visual positions, so each column's current visual index is looked up
  // again after earlier moves; columns not listed, the hidden ones, end up to the right.
  for (int place = 0; place < static_cast<int>(std::size(kShownOrder)); ++place) {
    QHeaderView* header = grid_->horizontalHeader();
    header->moveSection(header->visualIndex(kShownOrder[place]), place);
  }

  AddAccountButton = GridButton("AddAccountButton", "Add", group);
  EditAccountButton = GridButton("EditAccountButton", "Edit", group);
  RemoveAccountButton = GridButton("RemoveAccountButton", "Remove", group);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  for (QPushButton* button : {AddAccountButton, EditAccountButton, RemoveAccountButton}) {
    buttons->addWidget(button);
    connect(button, &QPushButton::clicked, this, [this, button] { AccountButtonClick(button); });
  }
  // Exactly the header and the rows, so no empty band shows below the last row.
  grid_->setFixedHeight(grid_->horizontalHeader()->height() + (kMinGridRows - 1) * kRowHeight + 2 * grid_->frameWidth() +
                        grid_->horizontalScrollBar()->sizeHint().height());
  auto* groupLayout = new QVBoxLayout(group);
  Compact(groupLayout);
  groupLayout->addWidget(grid_, 0, Qt::AlignHCenter);
  groupLayout->addLayout(buttons);
  groupLayout->addStretch(1);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(3, 3, 3, 3);
  layout->addWidget(group);

  // The default question is a dialog; tests can replace `confirm`.
  confirm = [this](const QString& question) { return AskYesNo(this, question); };
  // The signal's 0-based row becomes 1-based; no current cell (-1) becomes 0, which HoldsAccount
  // rejects.
  connect(grid_, &QTableWidget::currentCellChanged, this,
          [this](int row, int, int, int) { AccountGridSelectCell(row + 1); });
  view_.OnRefresh([this](const Settings& s) { ShowAccounts(s.Accounts); });
  // Draws the empty rows before the first refresh; selecting row 1 then finds no account, so Edit
  // and Remove start disabled.
  ShowAccounts({});
  AccountGridSelectCell(1);
}

// A row holds an account exactly when its ID cell has text; ShowAccounts writes empty text into
// the rows past the last account.
bool AccountsPage::HoldsAccount(int row) const {
  const QTableWidgetItem* id = grid_->item(row - 1, kId);
  return row >= 1 && id != nullptr && !id->text().isEmpty();
}

QString AccountsPage::Cell(int row, int column) const {
  const QTableWidgetItem* item = grid_->item(row - 1, column);
  return item == nullptr ? QString() : item->text();
}

// Text, tooltip and flags are written only where they differ, so a refresh that changes nothing
// leaves the items untouched.
void AccountsPage::SetCell(int row, int column, const QString& text, const QString& toolTip, bool isAccount) {
  QTableWidgetItem* item = grid_->item(row - 1, column);
  if (item == nullptr) {
    item = new QTableWidgetItem;
    grid_->setItem(row - 1, column, item);
  }
  if (item->text() != text) item->setText(text);
  if (item->toolTip() != toolTip) item->setToolTip(toolTip);
  // Only rows that hold an account can be selected.
  const Qt::ItemFlags flags = isAccount ? (Qt::ItemIsSelectable | Qt::ItemIsEnabled) : Qt::ItemIsEnabled;
  if (item->flags() != flags) item->setFlags(flags);
}

// IDs are rows: account n is in row n, and the grid shows at least eleven account rows.
void AccountsPage::ShowAccounts(const std::vector<korvant::Account>& accounts) {
  const int count = static_cast<int>(accounts.size());
  // For example, 3 accounts give max(12, 4) - 1 = 11 rows, and 15 accounts give max(12, 16) - 1 =
  // 15 rows.
  const int rows = std::max(kMinGridRows, count + 1) - 1;
  if (grid_->rowCount() != rows) grid_->setRowCount(rows);
  for (int row = 1; row <= rows; ++row) {
    const bool isAccount = row <= count;
    const korvant::Account* account = isAccount ? &accounts[static_cast<size_t>(row - 1)] : nullptr;
    const QString toolTip = account ? RowToolTip(*account) : QString();
    for (int column = 0; column < kColumnCount; ++column) {
      if (column == kLastCheck) continue;
      SetCell(row, column, account ? CellText(*account, row, column) : QString(), toolTip, isAccount);
    }
    // With no `lastLogIn` callback every account reads as not checked yet.
    const std::optional<LastLogIn> last = account && lastLogIn ? lastLogIn(*account) : std::nullopt;
    SetCell(row, kLastCheck, account ? LastCheckCell(last) : QString(), account ? LastCheckToolTip(last) : QString(),
            isAccount);
  }
  // Re-checks the current row, so a row emptied by this refresh, for example after a removal, is
  // deselected and Edit and Remove are disabled.
  AccountGridSelectCell(CurrentRow());
}

void AccountsPage::AccountGridSelectCell(int row) {
  const bool isAccount = HoldsAccount(row);
  // setCurrentCell raises currentCellChanged, which re-enters here with the same row; the
  // CurrentRow() test stops a second move.
  if (isAccount && CurrentRow() != row) grid_->setCurrentCell(row - 1, kId);
  if (!isAccount && grid_->currentRow() >= 0) {
    grid_->setCurrentCell(-1, -1);
    grid_->clearSelection();
  }
  EditAccountButton->setEnabled(isAccount);
  RemoveAccountButton->setEnabled(isAccount);
}

// `id` 0 adds, a positive id changes that account, and a negative id removes account -id;
// ChangeAccount returns the row to select afterwards.
void AccountsPage::Account(int id, const korvant::Account& account) {
  int row = 0;
  korvant::Account previous;
  view_.Apply([&](Settings& s) {
    // A removal passes -row, hence the absolute value; `previous` stays a default Account for an
    // add or an id past the end.
    const auto index = static_cast<size_t>(std::abs(id));
    if (id != 0 && index <= s.Accounts.size()) previous = s.Accounts[index - 1];
    row = ChangeAccount(s.Accounts, id, account);
  });
  // A removed account's sign-in goes with it; an edited one's follows the new address.
  KeepGrantsInStep(ProgramFolder::Path(kTokenFileName), id, previous, account);
  AccountGridSelectCell(row);
}

void AccountsPage::AccountButtonClick(QPushButton* sender) {
  if (sender == AddAccountButton) {
    // A new account gets id 0, the default port and interval, empty host, user and password, and
    // the editor's defaults for the rest.
    editor_.EditAccount(0, {}, kDefaultPort, {}, {}, kDefaultInterval);
    return;
  }
  const int row = CurrentRow();
  // Row 0 means no current row; an empty row has nothing to edit or remove.
  if (row <= 0 || !HoldsAccount(row)) return;
  if (sender == RemoveAccountButton) {
    // For example, confirming on row 3 calls Account(-3, {}).
    if (confirm(QString("Do you wish to remove account #%1 ?").arg(row))) Account(-row, {});
    return;
  }
  if (sender == EditAccountButton) {
    // The whole stored account is passed, so fields the editor does not show are kept when it
    // saves.
    editor_.EditAccount(row, view_.Snapshot().Accounts.at(static_cast<size_t>(row - 1)));
  }
}

}  // namespace korvant::ui
