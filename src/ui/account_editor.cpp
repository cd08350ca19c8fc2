#include "ui/account_editor.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QRadioButton>
#include <QScreen>
#include <QVBoxLayout>

#include "ui/cp1252.h"
#include "ui/logo.h"
#include "ui/page_parts.h"

namespace korvant::ui {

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
  edit->setValidator(new StorableTextValidator(true, edit));
  return edit;
}
}  // namespace

TAccountEditorForm::TAccountEditorForm(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowStaysOnTopHint | Qt::MSWindowsFixedSizeDialogHint |
                          Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint) {
  setObjectName("TAccountEditorForm");
  setWindowTitle("Account Editor (NEW)");
  setWindowIcon(ProgramIcon());

  auto* server = new QGroupBox(" Server setup ", this);
  auto* pop3 = new QRadioButton("POP3", server);
  pop3->setObjectName("Type1");
  pop3->setChecked(true);
  auto* imap = new QRadioButton("IMAP4", server);
  imap->setObjectName("Type2");
  imap->setEnabled(false);
  HostEdit = AccountEdit("HostEdit", server);
  Port = new PortField(server);
  Port->Edit()->setFixedWidth(38);
  Port->Show("110");
  TheInterval = new QComboBox(server);
  TheInterval->setObjectName("TheInterval");
  for (const IntervalChoice& choice : kIntervalChoices) TheInterval->addItem(choice.caption);
  TheInterval->setCurrentIndex(kDefaultIntervalIndex);
  auto* serverLayout = new QGridLayout(server);
  Compact(serverLayout);
  serverLayout->setContentsMargins(4, 2, 4, 4);  // the long port caption needs every pixel of 222
  serverLayout->addWidget(pop3, 0, 0);
  serverLayout->addWidget(imap, 0, 1);
  serverLayout->addWidget(Label("Server address", server), 1, 0, 1, 2);
  serverLayout->addWidget(HostEdit, 2, 0, 1, 2);
  serverLayout->addWidget(Label("Server listens on TCP-port", server), 3, 0);
  serverLayout->addWidget(Port, 3, 1, Qt::AlignRight);
  serverLayout->addWidget(Label("Check messages every", server), 4, 0);
  serverLayout->addWidget(TheInterval, 4, 1);

  auto* user = new QGroupBox(" User setup ", this);
  UsernameEdit = AccountEdit("UsernameEdit", user);
  PasswordEdit = AccountEdit("PasswordEdit", user, true);
  auto* userLayout = new QGridLayout(user);
  Compact(userLayout);
  userLayout->addWidget(Label("Username", user), 0, 0);
  userLayout->addWidget(UsernameEdit, 0, 1);
  userLayout->addWidget(Label("Password", user), 1, 0);
  userLayout->addWidget(PasswordEdit, 1, 1);

  SaveButton = new QPushButton("Save", this);
  SaveButton->setObjectName("SaveButton");
  CancelButton = new QPushButton("Cancel", this);
  CancelButton->setObjectName("CancelButton");
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(SaveButton);
  buttons->addWidget(CancelButton);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(3, 3, 3, 3);
  layout->setSpacing(4);
  layout->addWidget(server);
  layout->addWidget(user);
  layout->addLayout(buttons);
  setFixedSize(222, 248);

  for (QLineEdit* edit : {HostEdit, UsernameEdit, PasswordEdit})
    connect(edit, &QLineEdit::textChanged, this, [this] { SettingsDidChange(); });
  connect(Port, &PortField::PortChanged, this, [this] { SettingsDidChange(); });
  connect(SaveButton, &QPushButton::clicked, this, [this] { ButtonClick(SaveButton); });
  connect(CancelButton, &QPushButton::clicked, this, [this] { ButtonClick(CancelButton); });
  SettingsDidChange();
}

void TAccountEditorForm::EditAccount(int id, const std::string& host, int port, const std::string& user,
                                     const std::string& password, int intervalSeconds) {
  id_ = id;
  const bool isNew = id == 0;
  setWindowTitle(isNew ? QString("Account Editor (NEW)") : QString("Account Editor (ID#%1)").arg(id));
  HostEdit->setText(isNew ? QString() : FromCp1252(host));
  Port->Show(isNew ? QString("110") : QString::number(port));
  TheInterval->setCurrentIndex(isNew ? kDefaultIntervalIndex : IntervalIndexOfSeconds(intervalSeconds));
  UsernameEdit->setText(isNew ? QString() : FromCp1252(user));
  PasswordEdit->setText(isNew ? QString() : FromCp1252(password));
  show();
  raise();
  activateWindow();
}

void TAccountEditorForm::SettingsDidChange() {
  SaveButton->setEnabled(!HostEdit->text().isEmpty() && !UsernameEdit->text().isEmpty() &&
                         !PasswordEdit->text().isEmpty());
}

Account TAccountEditorForm::Entered() const {
  return Account{ToCp1252(HostEdit->text()), std::to_string(ParseInt32(Port->Text().toStdString()).value_or(110)),
                 ToCp1252(UsernameEdit->text()), ToCp1252(PasswordEdit->text()),
                 SecondsOfIntervalIndex(TheInterval->currentIndex())};
}

void TAccountEditorForm::ButtonClick(QPushButton* sender) {
  if (sender == SaveButton && onSave) onSave(id_, Entered());
  hide();
}

void TAccountEditorForm::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  CentreOnScreen(this);
  SettingsDidChange();
  emit Shown();
}

void TAccountEditorForm::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  emit Hidden();
}

}  // namespace korvant::ui
