/*
 * Builds the settings page as two columns of group boxes. Each helper builds one group and binds
 * its widgets to a Settings member through the shared ModelView. The port field forwards its
 * PortChanged to the page's own signal. Ticking the version-check box emits VersionCheckTicked.
 * The constructor stacks language, server and user groups on the left and filtering, security and
 * developer groups on the right.
 */
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QVBoxLayout>

#include "ui/cp1252.h"
#include "ui/page_parts.h"
#include "ui/pages.h"

namespace korvant::ui {

namespace {
QGroupBox* LanguageGroup(ModelView& view, QWidget* parent) {
  auto* group = Group(" User-Interface language ", parent);
  auto* box = new QComboBox(group);
  box->setObjectName("ChosenLanguage");
  box->addItem("English");
  // Only one language is offered, so the box is shown disabled.
  box->setEnabled(false);
  auto* layout = new QHBoxLayout(group);
  Compact(layout);
  layout->addWidget(Label("Chosen language", group, false));
  layout->addWidget(box, 1);
  return group;
}

QGroupBox* ServerGroup(ModelView& view, SettingsPage* page) {
  auto* group = Group(" Server setup ", page);
  auto* pop3 = new QRadioButton("POP3", group);
  pop3->setObjectName("Type1");
  pop3->setChecked(true);
  auto* imap = new QRadioButton("IMAP4", group);
  imap->setObjectName("Type2");
  // IMAP4 is disabled and POP3 starts checked.
  imap->setEnabled(false);
  // Clicking POP3 writes Type2 as false; nothing in this group ever sets it true.
  QObject::connect(pop3, &QRadioButton::clicked, group, [&view] { view.Apply([](Settings& s) { s.Type2 = false; }); });
  auto* allow = CheckBox("AllowExternalConnection", "Allow connecting through network", group);
  view.BindFlag(allow, &Settings::AllowExternalConnection);
  auto* needTls = CheckBox("RequireTlsFromNetwork", "Log-ins through network need TLS", group);
  needTls->setToolTip("Clients on other computers must start STLS before USER and PASS, so their passwords never cross the network in the clear");
  view.BindFlag(needTls, &Settings::RequireTlsFromNetwork);
  page->Port = new PortField(group);
  page->Port->Edit()->setFixedWidth(44);
  // A signal-to-signal connection: the page re-emits the field's PortChanged unchanged, so whoever
  // listens to the page hears every settled port.
  QObject::connect(page->Port, &PortField::PortChanged, page, &SettingsPage::PortChanged);
  // On each refresh the stored PortEdit is decoded from CP-1252 and shown through Show. Show emits
  // nothing, so a refresh never looks like the user changing the port.
  view.OnRefresh([port = page->Port](const Settings& s) { port->Show(FromCp1252(s.PortEdit)); });

  auto* layout = new QGridLayout(group);
  Compact(layout);
  layout->addWidget(pop3, 0, 0);
  layout->addWidget(imap, 0, 1);
  // The label spans columns 0 and 1, and the port field sits right-aligned in column 2. The two
  // check boxes below span all three columns.
  layout->addWidget(Label("Server listens on TCP-port", group), 1, 0, 1, 2);
  layout->addWidget(page->Port, 1, 2, Qt::AlignRight);
  layout->addWidget(allow, 2, 0, 1, 3);
  layout->addWidget(needTls, 3, 0, 1, 3);
  return group;
}

QGroupBox* UserGroup(ModelView& view, QWidget* parent) {
  auto* group = Group(" User account setup ", parent);
  auto* user = LineEdit("UsernameEdit", group);
  auto* pass = LineEdit("PasswordEdit", group, true);
  // Each validator is parented to its edit, so it is deleted with that edit.
  for (QLineEdit* edit : {user, pass}) edit->setValidator(new StorableTextValidator(false, edit));
  view.BindText(user, &Settings::UsernameEdit);
  view.BindText(pass, &Settings::PasswordEdit);
  auto* layout = new QFormLayout(group);
  Compact(layout);
  layout->addRow(Label("Username", group), user);
  layout->addRow(Label("Password", group), pass);
  auto* note = Label("Important: Memorize these settings", group, false);
  note->setAlignment(Qt::AlignCenter);
  layout->addRow(note);
  return group;
}

QGroupBox* FilteringGroup(ModelView& view, QWidget* parent) {
  auto* group = Group(" Filtering ", parent);
  auto* filtering = CheckBox("EnableFiltering", "Enable filtering", group);
  auto* blacklist = CheckBox("EnableExternalBlacklist", "Enable internet blacklist", group);
  auto* google = CheckBox("EnableExternalGoogle", "Enable Google search", group);
  auto* bayesian = CheckBox("EnableBayesianFilter", "Enable bayesian filtering", group);
  auto* virus = CheckBox("EnableVirusDetection", "Enable possible virus detection", group);
  auto* compress = CheckBox("EnableVirusCompression", "Compress original message", group);
  // Only the master filtering box and the virus box pass EnableFilteringClick to their binding.
  view.BindFlag(filtering, &Settings::EnableFiltering, EnableFilteringClick);
  view.BindSwitch(blacklist, &Settings::EnableExternalBlacklist);
  view.BindSwitch(google, &Settings::EnableExternalGoogle);
  view.BindSwitch(bayesian, &Settings::EnableBayesianFilter);
  view.BindSwitch(virus, &Settings::EnableVirusDetection, EnableFilteringClick);
  view.BindSwitch(compress, &Settings::EnableVirusCompression);
  auto* layout = new QVBoxLayout(group);
  Compact(layout);
  layout->addWidget(filtering);
  // The three lookups are indented under "Enable filtering", and compression under virus
  // detection, to show which box each belongs to.
  for (QCheckBox* box : {blacklist, google, bayesian}) layout->addWidget(Indented(box, group));
  layout->addWidget(virus);
  layout->addWidget(Indented(compress, group));
  return group;
}

QGroupBox* SecurityGroup(ModelView& view, QWidget* parent) {
  auto* group = Group(" Security ", parent);
  auto* settings = CheckBox("EncryptSettings", "Encrypt stored settings", group);
  auto* messages = CheckBox("EncryptMessages", "Encrypt messages waiting delivery", group);
  auto* spam = CheckBox("EncryptStoredSpam", "Encrypt stored spam messages", group);
  view.BindFlag(settings, &Settings::EncryptSettings);
  view.BindFlag(messages, &Settings::EncryptMessages);
  view.BindFlag(spam, &Settings::EncryptStoredSpam);
  // These two boxes stay bound, so they show the stored value, but the user cannot toggle them.
  settings->setEnabled(false);
  spam->setEnabled(false);
  auto* layout = new QVBoxLayout(group);
  Compact(layout);
  for (QCheckBox* box : {settings, messages, spam}) layout->addWidget(box);
  return group;
}

QGroupBox* DeveloperGroup(ModelView& view, SettingsPage* page) {
  auto* group = Group(" Keep in touch with developer ", page);
  auto* check = CheckBox("DoVersionCheck", "Auto-check for new versions", group);
  view.BindFlag(check, &Settings::DoVersionCheck);
  // Ticking the box checks at once; unticking only saves the setting.
  QObject::connect(check, &QCheckBox::clicked, page, [page](bool ticked) {
    // clicked fires on a user click, not on setChecked, so a refresh that ticks the box starts no
    // check.
    if (ticked) emit page->VersionCheckTicked();
  });
  auto* layout = new QVBoxLayout(group);
  Compact(layout);
  layout->addWidget(check);
  return group;
}
}  // namespace

SettingsPage::SettingsPage(ModelView& view, QWidget* parent) : QWidget(parent) {
  auto* left = new QVBoxLayout;
  left->setSpacing(2);
  left->addWidget(LanguageGroup(view, this));
  left->addWidget(ServerGroup(view, this));
  left->addWidget(UserGroup(view, this));
  // The stretch keeps the groups packed at the top of the column.
  left->addStretch(1);
  auto* right = new QVBoxLayout;
  right->setSpacing(2);
  right->addWidget(FilteringGroup(view, this));
  right->addWidget(SecurityGroup(view, this));
  right->addWidget(DeveloperGroup(view, this));
  right->addStretch(1);
  auto* columns = new QHBoxLayout(this);
  columns->setContentsMargins(3, 3, 3, 3);
  columns->setSpacing(4);
  // Equal stretch factors split the width evenly between the two columns.
  columns->addLayout(left, 1);
  columns->addLayout(right, 1);
}

}  // namespace korvant::ui
