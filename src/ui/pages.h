// The five pages of the main window. Each page builds its controls (named as the
// settings and the help know them) and binds them to the settings model.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QWidget>

#include <array>
#include <functional>
#include <optional>

#include "app/log_in_results.h"
#include "store/settings.h"
#include "ui/model_view.h"
#include "ui/port_field.h"

namespace korvant::ui {

class TAccountEditorForm;

class LoginPage : public QWidget {
  Q_OBJECT

 public:
  explicit LoginPage(QWidget* parent = nullptr);

  // The link label's caption is the address it opens.
  void ShowHomePage(const std::string& address);

  QLineEdit* LoginUserEdit;
  QLineEdit* LoginPassEdit;
  QPushButton* LoginButton;
  QLabel* LoginFailed;  // says so after a wrong user name or password, until the next keystroke
  QLabel* HomepageLink;
  QLabel* StatsDate;
  QLabel* StatsLabel;
  QLabel* Stats;
};

class SettingsPage : public QWidget {
  Q_OBJECT

 public:
  SettingsPage(ModelView& view, QWidget* parent = nullptr);

  PortField* Port;

 signals:
  // The port field settled on a new value: the server restarts on it.
  void PortChanged(const QString& text);
  // "Auto-check for new versions" was ticked by the user.
  void VersionCheckTicked();
};

class ListsPage : public QWidget {
  Q_OBJECT

 public:
  ListsPage(ModelView& view, QWidget* parent = nullptr);
};

class ActionPage : public QWidget {
  Q_OBJECT

 public:
  ActionPage(ModelView& view, QWidget* parent = nullptr);

  // The sentence labels stand side by side; the action boxes share the width that is left.
  void LayOutActions();

 private:
  struct Row {
    std::array<QLabel*, 3> labels;
    QComboBox* action;
  };
  std::array<Row, kLevelCount> rows_{};
  QWidget* group_ = nullptr;
};

class AccountsPage : public QWidget {
  Q_OBJECT

 public:
  AccountsPage(ModelView& view, TAccountEditorForm& editor, QWidget* parent = nullptr);

  // The list operation: id 0 adds, id > 0 replaces row id, id < 0 removes row -id.
  void Account(int id, const korvant::Account& account);
  void AccountButtonClick(QPushButton* sender);
  // Selects `row` (1-based) when it holds an account; the buttons follow the selection.
  void AccountGridSelectCell(int row);

  // Rows of the grid with its header row.
  int GridRows() const { return grid_->rowCount() + 1; }
  QString Cell(int row, int column) const;
  int CurrentRow() const { return grid_->currentRow() + 1; }

  QPushButton* AddAccountButton;
  QPushButton* EditAccountButton;
  QPushButton* RemoveAccountButton;

  // The Yes/No question before a removal; tests answer it themselves.
  std::function<bool(const QString& question)> confirm;
  // How an account's last log-in went ("Last check"); nothing before its first check. Shown
  // again at every refresh of the view (the core's status changes bring one).
  std::function<std::optional<LastLogIn>(const korvant::Account& account)> lastLogIn;

 private:
  void ShowAccounts(const std::vector<korvant::Account>& accounts);
  void SetCell(int row, int column, const QString& text, const QString& toolTip, bool isAccount);
  bool HoldsAccount(int row) const;

  ModelView& view_;
  TAccountEditorForm& editor_;
  QTableWidget* grid_;
};

}  // namespace korvant::ui
