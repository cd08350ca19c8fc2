#include "ui/spam_page.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QThread>
#include <QVBoxLayout>

#include <set>

namespace korvant::ui {

namespace {
constexpr const char* kColumns[] = {"Stored", "Level", "Index", "Sender", "Subject"};
}  // namespace

SpamPage::SpamPage(SpamPageHooks hooks, QWidget* parent) : QWidget(parent), hooks_(std::move(hooks)) {
  SpamGrid = new QTableWidget(0, 5, this);
  SpamGrid->setObjectName("SpamGrid");
  for (int c = 0; c < 5; ++c) SpamGrid->setHorizontalHeaderItem(c, new QTableWidgetItem(kColumns[c]));
  SpamGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
  SpamGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  SpamGrid->verticalHeader()->setVisible(false);
  SpamGrid->horizontalHeader()->setStretchLastSection(true);
  DeliverButton = new QPushButton("Deliver", this);
  DeliverButton->setObjectName("DeliverButton");
  DeleteButton = new QPushButton("Delete", this);
  DeleteButton->setObjectName("DeleteButton");
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(DeliverButton);
  buttons->addWidget(DeleteButton);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(SpamGrid);
  layout->addLayout(buttons);
  connect(DeliverButton, &QPushButton::clicked, this, [this] { Deliver(); });
  connect(DeleteButton, &QPushButton::clicked, this, [this] { Delete(); });
  connect(SpamGrid, &QTableWidget::itemSelectionChanged, this, [this] { UpdateButtons(); });
  Refresh();
}

void SpamPage::Refresh() {
  shown_ = ListStoredSpam(hooks_.folder);
  SpamGrid->setRowCount(static_cast<int>(shown_.size()));
  for (int row = 0; row < static_cast<int>(shown_.size()); ++row) {
    const StoredSpam& s = shown_[static_cast<size_t>(row)];
    const std::string cells[] = {s.date, s.level < 0 ? "?" : std::to_string(s.level), s.index, s.sender, s.subject};
    for (int c = 0; c < 5; ++c) SpamGrid->setItem(row, c, new QTableWidgetItem(QString::fromLatin1(cells[c].c_str())));
  }
  UpdateButtons();
}

void SpamPage::UpdateButtons() {
  const bool any = !SpamGrid->selectionModel()->selectedRows().isEmpty();
  DeliverButton->setEnabled(any);
  DeleteButton->setEnabled(any);
}

std::vector<StoredSpam> SpamPage::Selected() const {
  std::set<int> rows;
  for (const QModelIndex& index : SpamGrid->selectionModel()->selectedRows()) rows.insert(index.row());
  std::vector<StoredSpam> chosen;
  for (int row : rows) {
    if (row < static_cast<int>(shown_.size())) chosen.push_back(shown_[static_cast<size_t>(row)]);
  }
  return chosen;
}

// Learning runs the rule steps and writes the database: a worker does it, so the
// window never waits.
void SpamPage::Deliver() {
  const std::vector<StoredSpam> chosen = Selected();
  if (chosen.empty()) return;
  auto lines = std::make_shared<std::vector<std::string>>();
  const Settings settings = hooks_.settings();
  QThread* worker = QThread::create([chosen, settings, lines, hooks = hooks_] {
    std::string whyNot;
    Learner* learner = hooks.learning ? hooks.learning->Get(whyNot) : nullptr;
    if (!whyNot.empty()) lines->push_back("Learning filter off: " + whyNot);
    for (const StoredSpam& spam : chosen) {
      try {
        const ReleaseOutcome outcome = ReleaseStoredSpam(spam, settings, hooks.folder, learner);
        lines->push_back("Released stored spam " + spam.id + " to " + outcome.mailPath +
                         (outcome.learned ? " and learned it as ham" : "") +
                             (outcome.learnError.empty() ? "" : " (not learned: " + outcome.learnError + ")"));
      } catch (const std::exception& e) {
        lines->push_back("Could not release stored spam " + spam.id + ": " + e.what());
      }
    }
  });
  ++running_;
  connect(worker, &QThread::finished, this, [this, worker, lines] {
    for (const std::string& line : *lines) hooks_.log(line);
    --running_;
    Refresh();
    worker->deleteLater();
    emit ReleaseFinished();
  });
  worker->start(QThread::LowestPriority);
}

void SpamPage::Delete() {
  for (const StoredSpam& spam : Selected()) {
    hooks_.log(DeleteStoredSpam(spam) ? "Deleted stored spam " + spam.id : "Could not delete stored spam " + spam.id);
  }
  Refresh();
}

}  // namespace korvant::ui
