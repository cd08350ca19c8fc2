// The stored spam of SPAM/, with "Deliver" (give it to the mail client and learn it as
// ham) and "Delete".
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include "app/spam_folder.h"
#include "learn/learner.h"

namespace korvant::ui {

struct SpamPageHooks {
  std::string folder;                        // the program folder
  std::shared_ptr<LearnerHandle> learning;   // none: released mail is not learned
  std::function<Settings()> settings;
  std::function<void(const std::string&)> log;
};

class SpamPage : public QWidget {
  Q_OBJECT

 public:
  SpamPage(SpamPageHooks hooks, QWidget* parent = nullptr);

  // Reads SPAM/ again.
  void Refresh();
  // The releases running on their worker; the page refreshes when each ends.
  int ReleasesRunning() const { return running_; }
  // The row's message lies in the Junk folder of an IMAP account, not in SPAM/.
  bool InImapJunk(int row) const {
    return row >= 0 && row < static_cast<int>(shown_.size()) && !shown_[static_cast<size_t>(row)].account.empty();
  }

  QTableWidget* SpamGrid;
  QLabel* ChosenSubject;  // the selected message's whole subject and sender, which the grid cuts
  QLabel* ChosenSender;
  QPushButton* DeliverButton;
  QPushButton* DeleteButton;

  // The Yes/No question before a deletion, which cannot be undone; tests answer it themselves.
  std::function<bool(const QString& question)> confirm;

 signals:
  void ReleaseFinished();

 private:
  std::vector<StoredSpam> Selected() const;
  void Deliver();
  void Delete();
  void UpdateButtons();
  void ShowChosen();

  SpamPageHooks hooks_;
  std::vector<StoredSpam> shown_;
  int running_ = 0;
};

}  // namespace korvant::ui
