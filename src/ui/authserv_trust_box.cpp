/*
 * Implements the group box in which an account's trusted Authentication-Results server ids are
 * edited: a comma-separated id line, a checkbox for the topmost header without an id, a preset
 * menu and a label of the ids seen for the host. Show fills the widgets from an AuthservTrust and
 * the host's sightings, and Entered parses them back. Text crosses between the widgets and the
 * store's Windows-1252 strings through FromCp1252 and ToCp1252. Edits emit Changed; a chosen
 * preset only rewrites the widgets through ShowTrust, whose changes reach Changed through the same
 * widget signals.
 */
#include "ui/authserv_trust_box.h"

#include <QGridLayout>

#include "ui/cp1252.h"
#include "ui/page_parts.h"

namespace korvant::ui {

AuthservTrustBox::AuthservTrustBox(QWidget* parent) : QGroupBox(" Trusted authentication results ", parent) {
  setObjectName("AuthservTrustBox");
  setToolTip("With trusted servers, a whitelist entry counts only for a From address that the provider "
             "authenticated (DMARC, or an aligned DKIM signature).");
  IdsEdit = LineEdit("TrustedAuthservEdit", this);
  IdsEdit->setPlaceholderText("server ids, e.g. mx.google.com");
  IdsEdit->setToolTip("The ids your provider writes at the start of its Authentication-Results headers, "
                      "separated by commas; empty: none.");
  WithoutIdBox = CheckBox("WithoutAuthservIdBox", "Topmost header without id", this);
  WithoutIdBox->setToolTip("Microsoft 365 and Outlook.com write their results without an id.");
  PresetBox = new QComboBox(this);
  PresetBox->setObjectName("AuthservPresetBox");
  PresetBox->addItem("Known ids...");
  for (const AuthservPreset& preset : kAuthservPresets) PresetBox->addItem(QString::fromUtf8(preset.caption.data(), static_cast<int>(preset.caption.size())));
  SeenLabel = Label("", this);
  SeenLabel->setObjectName("AuthservSeenLabel");
  SeenLabel->setWordWrap(true);

  auto* layout = new QGridLayout(this);
  Compact(layout);
  layout->addWidget(IdsEdit, 0, 0, 1, 2);
  layout->addWidget(WithoutIdBox, 1, 0, 1, 2);
  layout->addWidget(PresetBox, 2, 0, 1, 2);
  layout->addWidget(SeenLabel, 3, 0, 1, 2);

  connect(IdsEdit, &QLineEdit::textChanged, this, [this] { emit Changed(); });
  connect(WithoutIdBox, &QCheckBox::toggled, this, [this] { emit Changed(); });
  connect(PresetBox, &QComboBox::activated, this, [this](int index) { ApplyPreset(index); });
}

void AuthservTrustBox::Show(const AuthservTrust& trust, const std::string& host) {
  ShowTrust(trust);
  // Sets the menu back to its "Known ids..." placeholder.
  PresetBox->setCurrentIndex(0);
  SeenLabel->setText(SeenText(host));
}

void AuthservTrustBox::ShowTrust(const AuthservTrust& trust) {
  AuthservTrust ids = trust;
  // The without-id flag belongs to the checkbox, so it is cleared before formatting and the edit
  // shows only ids; Entered merges the two again.
  ids.withoutId = false;
  IdsEdit->setText(FromCp1252(AuthservTrustText(ids)));
  WithoutIdBox->setChecked(trust.withoutId);
}

std::optional<AuthservTrust> AuthservTrustBox::Entered() const {
  std::optional<AuthservTrust> trust = ParseAuthservTrust(ToCp1252(IdsEdit->text()));
  // The flag ends up true if either the typed text yields it or the checkbox is ticked; a text
  // that fails to parse returns nothing whatever the checkbox says.
  if (trust) trust->withoutId = trust->withoutId || WithoutIdBox->isChecked();
  return trust;
}

QString AuthservTrustBox::SeenText(const std::string& host) const {
  // An unset seen callback or an empty host gives no counts, which shows as "Seen: nothing yet".
  const std::vector<AuthservSightings::Count> counts = seen && !host.empty() ? seen(host) : std::vector<AuthservSightings::Count>{};
  if (counts.empty()) return "Seen: nothing yet";
  QString text = "Seen:";
  for (const AuthservSightings::Count& count : counts) {
    const QString what = count.kind == AuthservSightings::Count::Kind::Id          ? FromCp1252(count.id)
                         : count.kind == AuthservSightings::Count::Kind::WithoutId ? QString("without id")
                                                                                    : QString("no header");
    // Every entry is appended as " what (n),", and chop removes the final comma, e.g. "Seen: x
    // (3), without id (1)".
    text += QString(" %1 (%2),").arg(what).arg(count.messages);
  }
  text.chop(1);
  return text;
}

void AuthservTrustBox::ApplyPreset(int index) {
  // Index 0 is the placeholder, so preset i sits at combo index i+1; anything outside 1..size is
  // ignored.
  if (index < 1 || index > static_cast<int>(std::size(kAuthservPresets))) return;
  if (const std::optional<AuthservTrust> trust = ParseAuthservTrust(kAuthservPresets[index - 1].trust)) ShowTrust(*trust);
}

}  // namespace korvant::ui
