// Small builders the pages share, so every control gets its component name in one place.
#pragma once

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QRadioButton>

#include <memory>

#include "store/settings.h"

namespace korvant::ui {

inline QGroupBox* Group(const char* caption, QWidget* parent) {
  auto* group = new QGroupBox(caption, parent);
  return group;
}

inline QCheckBox* CheckBox(const char* name, const char* caption, QWidget* parent) {
  auto* box = new QCheckBox(caption, parent);
  box->setObjectName(name);
  return box;
}

inline QLineEdit* LineEdit(const char* name, QWidget* parent, bool password = false) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(name);
  if (password) {
    edit->setEchoMode(QLineEdit::Password);
    edit->setStyleSheet("lineedit-password-character: 42");  // "*" for each character, whatever the style
  }
  return edit;
}

inline QLabel* Label(const char* caption, QWidget* parent, bool enabled = true) {
  auto* label = new QLabel(caption, parent);
  label->setEnabled(enabled);
  return label;
}

// A check box moved in under the one it depends on.
inline QWidget* Indented(QWidget* widget, QWidget* parent) {
  auto* holder = new QWidget(parent);
  auto* row = new QHBoxLayout(holder);
  row->setContentsMargins(16, 0, 0, 0);
  widget->setParent(holder);
  row->addWidget(widget);
  return holder;
}

// How the editor's box and the accounts grid name an account's connection security.
struct SecurityCaption {
  AccountSecurity security;
  const char* caption;
};
inline constexpr SecurityCaption kSecurityCaptions[] = {
    {AccountSecurity::Plain, "Plain"},
    {AccountSecurity::StartTls, "STARTTLS"},
    {AccountSecurity::Tls, "TLS"},
};

inline const char* SecurityCaptionOf(AccountSecurity security) {
  for (const SecurityCaption& item : kSecurityCaptions) {
    if (item.security == security) return item.caption;
  }
  return "";
}

// The Yes/No question behind every confirm hook; built apart from asking it, so the screenshots
// can show the very box.
inline std::unique_ptr<QMessageBox> QuestionBox(QWidget* parent, const QString& question) {
  return std::make_unique<QMessageBox>(QMessageBox::Question, "KORVANT", question, QMessageBox::Yes | QMessageBox::No,
                                       parent);
}

inline bool AskYesNo(QWidget* parent, const QString& question) {
  return QuestionBox(parent, question)->exec() == QMessageBox::Yes;
}

template <typename Box>
inline void Compact(Box* layout) {
  layout->setContentsMargins(6, 2, 6, 4);
  layout->setSpacing(2);
}

}  // namespace korvant::ui
