/*
 * Implements the ModelView bindings. Each Bind method connects a widget's user-only signal to
 * Apply, which updates the model and then refreshes every view. It also registers a refresh view
 * that writes the widget from a snapshot. Those writes happen under a QSignalBlocker and only when
 * the widget shows something else, so a refresh neither re-enters a binding through the widget's
 * signals nor disturbs the field being edited. Text passes between Cp1252 std::string values and
 * QString.
 */
#include "ui/model_view.h"

#include <QSignalBlocker>

#include "ui/cp1252.h"

namespace korvant::ui {

namespace {
// Entries are joined with '\n', one per line; an empty list gives empty text.
QString LinesText(const StringList& lines) {
  QStringList list;
  for (const std::string& line : lines) list << FromCp1252(line);
  return list.join('\n');
}

// One entry per line, as the settings file splits them: a break at the end adds no line.
StringList LinesOf(const QString& text) { return SplitLines(ToCp1252(text)); }
}  // namespace

void ShowChecked(QCheckBox* box, bool checked) {
  // An unchanged box is left untouched.
  if (box->isChecked() == checked) return;
  QSignalBlocker block(box);
  box->setChecked(checked);
}

void ShowText(QLineEdit* edit, const QString& text) {
  if (edit->text() == text) return;
  QSignalBlocker block(edit);
  edit->setText(text);
}

void ModelView::Refresh() {
  if (refreshing_) return;  // a view that writes the model must not recurse
  refreshing_ = true;
  // One snapshot for the whole pass, so every view sees the same settings.
  const Settings settings = model_.Snapshot();
  // Views run in registration order.
  for (const auto& view : views_) view(settings);
  refreshing_ = false;
}

void ModelView::BindChecked(QCheckBox* box, std::function<bool(const Settings&)> get,
                            std::function<void(Settings&, bool)> set) {
  // clicked is emitted only for user clicks, not for setChecked, so refresh writes never come back
  // here.
  QObject::connect(box, &QCheckBox::clicked, box, [this, set](bool checked) {
    Apply([&](Settings& s) { set(s, checked); });
  });
  OnRefresh([box, get](const Settings& s) { ShowChecked(box, get(s)); });
}

void ModelView::BindFlag(QCheckBox* box, bool Settings::*member, Rule rule) {
  BindChecked(
      box, [member](const Settings& s) { return s.*member; },
      [member, rule](Settings& s, bool checked) {
        s.*member = checked;
        // The rule runs in the same update, after the flag is stored, so it can adjust settings
        // that depend on it.
        if (rule) rule(s);
      });
}

void ModelView::BindSwitch(QCheckBox* box, Switch Settings::*member, Rule rule) {
  BindChecked(
      box, [member](const Settings& s) { return (s.*member).checked; },
      [member, rule](Settings& s, bool checked) {
        (s.*member).checked = checked;
        if (rule) rule(s);
      });
  // Enabling follows the Switch's own enabled field, apart from its checked state.
  OnRefresh([box, member](const Settings& s) { box->setEnabled((s.*member).enabled); });
}

void ModelView::BindLineText(QLineEdit* edit, std::function<std::string(const Settings&)> get,
                             std::function<void(Settings&, std::string)> set) {
  // textEdited fires only for typing, never for setText.
  QObject::connect(edit, &QLineEdit::textEdited, edit, [this, set](const QString& text) {
    Apply([&](Settings& s) { set(s, ToCp1252(text)); });
  });
  OnRefresh([edit, get](const Settings& s) { ShowText(edit, FromCp1252(get(s))); });
}

void ModelView::BindText(QLineEdit* edit, std::string Settings::*member) {
  BindLineText(
      edit, [member](const Settings& s) { return s.*member; },
      [member](Settings& s, std::string text) { s.*member = std::move(text); });
}

void ModelView::BindLines(QPlainTextEdit* edit, StringList Settings::*member) {
  // textChanged also fires for setPlainText, hence the refreshing_ check. Comparing with the
  // snapshot avoids an update and a save when the text changed but its lines did not, for example
  // when "a\nb" becomes "a\nb\n".
  QObject::connect(edit, &QPlainTextEdit::textChanged, edit, [this, edit, member] {
    if (refreshing_) return;
    const StringList lines = LinesOf(edit->toPlainText());
    if (model_.Snapshot().*member == lines) return;
    Apply([&](Settings& s) { s.*member = lines; });
  });
  // Compared as lines, so a line break being typed at the end is not taken away.
  OnRefresh([edit, member](const Settings& s) {
    // For example, an editor holding "a\n" while the model holds {a} is left alone, so the cursor
    // stays where it is.
    if (LinesOf(edit->toPlainText()) == s.*member) return;
    QSignalBlocker block(edit);
    edit->setPlainText(LinesText(s.*member));
  });
}

void ModelView::BindIndex(QComboBox* box, std::function<int(const Settings&)> get,
                          std::function<void(Settings&, int)> set) {
  // activated is emitted only for a user's choice, not for setCurrentIndex.
  QObject::connect(box, &QComboBox::activated, box, [this, set](int index) {
    Apply([&](Settings& s) { set(s, index); });
  });
  OnRefresh([box, get](const Settings& s) {
    const int index = get(s);
    if (box->currentIndex() == index) return;
    QSignalBlocker block(box);
    box->setCurrentIndex(index);
  });
}

}  // namespace korvant::ui
