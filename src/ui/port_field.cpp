/*
 * A port edit with up and down arrow buttons. A key filter lets only digits and keys that type
 * nothing reach the edit. Typing and button steps both end in PortEditChange, which rewrites the
 * text through ClampPortText and emits PortChanged. Show writes text without any change signal, so
 * loading a stored value is never reported as an edit.
 */
#include "ui/port_field.h"

#include <QKeyEvent>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdint>

#include "store/settings.h"

namespace korvant::ui {

namespace {
QToolButton* SpinButton(const char* name, Qt::ArrowType arrow, QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setObjectName(name);
  button->setArrowType(arrow);
  button->setFixedSize(16, 10);
  // Auto-repeat keeps stepping while a button is held, one clicked signal per repeat.
  button->setAutoRepeat(true);
  return button;
}

// PortKeyPress: digits and backspace get through; other characters are dropped. Keys that
// type nothing (arrows, Delete) keep their editing work.
bool IsRefusedKey(const QKeyEvent& key) {
  if (key.key() == Qt::Key_Backspace) return false;
  const QString text = key.text();
  // Keys with empty or unprintable text (arrows, Delete, Ctrl shortcuts) pass, so they keep their
  // editing work.
  if (text.isEmpty() || !text.at(0).isPrint()) return false;
  // A single digit passes; any other printable text, including text longer than one character, is
  // refused.
  return !(text.size() == 1 && text.at(0) >= '0' && text.at(0) <= '9');
}
}  // namespace

PortField::PortField(QWidget* parent) : QWidget(parent) {
  edit_ = new QLineEdit(this);
  edit_->setObjectName("PortEdit");
  // The filter sees each key before the QLineEdit handles it.
  edit_->installEventFilter(this);
  up_ = SpinButton("PortChange1", Qt::UpArrow, this);
  down_ = SpinButton("PortChange2", Qt::DownArrow, this);
  auto* buttons = new QVBoxLayout;
  buttons->setSpacing(0);
  buttons->addWidget(up_);
  buttons->addWidget(down_);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(1);
  row->addWidget(edit_);
  row->addLayout(buttons);
  // textEdited fires only for user edits, not setText, so Show cannot loop back here.
  connect(edit_, &QLineEdit::textEdited, this, [this] { PortEditChange(); });
  connect(up_, &QToolButton::clicked, this, [this] { PortChangeClick(+1); });
  connect(down_, &QToolButton::clicked, this, [this] { PortChangeClick(-1); });
}

void PortField::Show(const QString& text) {
  if (edit_->text() == text) return;
  QSignalBlocker block(edit_);
  edit_->setText(text);
}

bool PortField::eventFilter(QObject* watched, QEvent* event) {
  // Returning true swallows the refused key.
  if (watched == edit_ && event->type() == QEvent::KeyPress && IsRefusedKey(*static_cast<QKeyEvent*>(event)))
    return true;
  return QWidget::eventFilter(watched, event);
}

void PortField::PortChangeClick(int step) {
  // Widened to 64 bits, so a parsed value at the 32-bit maximum plus one cannot overflow.
  // Unparsable or empty text counts as 0, so "Up" gives 1 before clamping, and "80" with step -1
  // gives 79.
  const int64_t value = int64_t{ParseInt32(edit_->text().toStdString()).value_or(0)} + step;
  Show(QString::number(std::clamp<int64_t>(value, kMinPort, kMaxPort)));
  // Show is silent, so the new value is reported here.
  PortEditChange();
}

void PortField::PortEditChange() {
  Show(QString::fromStdString(ClampPortText(edit_->text().toStdString())));
  // Emitted even when the clamped text did not change.
  emit PortChanged(edit_->text());
}

}  // namespace korvant::ui
