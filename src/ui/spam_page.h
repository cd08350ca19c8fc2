// The stored spam of SPAM/, with "Deliver" (give it to the mail client and learn it as
// ham) and "Delete".
#pragma once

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

  QTableWidget* SpamGrid;
  QPushButton* DeliverButton;
  QPushButton* DeleteButton;

 signals:
  void ReleaseFinished();

 private:
  std::vector<StoredSpam> Selected() const;
  void Deliver();
  void Delete();
  void UpdateButtons();

  SpamPageHooks hooks_;
  std::vector<StoredSpam> shown_;
  int running_ = 0;
};

}  // namespace korvant::ui
