// The port edit with its up and down buttons, limited to 1..4096. The main window's
// field restarts the local server on every change; the account editor's only checks.
#pragma once

#include <QLineEdit>
#include <QToolButton>
#include <QWidget>

namespace korvant::ui {

class PortField : public QWidget {
  Q_OBJECT

 public:
  explicit PortField(QWidget* parent = nullptr);

  QLineEdit* Edit() const { return edit_; }
  QString Text() const { return edit_->text(); }
  // Shows a value without running the change handler (loading, refreshing).
  void Show(const QString& text);

  void PortChangeClick(int step);  // +1 up, -1 down
  void PortEditChange();

 signals:
  // After the field settled on a value in 1..4096 by typing or the buttons.
  void PortChanged(const QString& text);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QLineEdit* edit_;
  QToolButton* up_;
  QToolButton* down_;
};

}  // namespace korvant::ui
