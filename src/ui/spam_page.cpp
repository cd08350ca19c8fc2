/*
 * Lists stored spam in a grid. Refresh reads the list into shown_, strips the subject mark each
 * level's template added, and fills one row per entry. Row numbers index shown_, which is how
 * Selected maps the grid selection back to messages. Each selection change updates the buttons and
 * the two lines below the grid. Deliver releases the chosen messages on a worker thread; when it
 * ends, the page logs, refreshes and emits ReleaseFinished. Delete asks confirm, deletes each
 * message and refreshes.
 */
#include "ui/spam_page.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QThread>
#include <QVBoxLayout>

#include <algorithm>
#include <set>

#include "ui/cp1252.h"
#include "ui/page_parts.h"

namespace korvant::ui {

namespace {
// The enum order is both the grid's column order and the index into kColumns.
enum Column { kStored, kLevel, kIndex, kSubject, kSender, kColumnCount };

struct ColumnLook {
  const char* header;
  int width;  // 0: takes what the others leave
};
// The window keeps its size: the subject gets the room, and the line below the grid shows what a cell cuts.
constexpr ColumnLook kColumns[kColumnCount] = {
    {"Stored", 74}, {"Level", 36}, {"Index", 44}, {"Subject", 0}, {"Sender", 100},
};

// "mm-dd hh:nn" of "yyyy-mm-dd hh:nn:ss"; the tool tip has all of it.
QString StoredCell(const std::string& date) {
  // substr(5, 11) skips the leading "yyyy-" and keeps the 11 characters "mm-dd hh:nn". A date
  // shorter than 16 characters is shown whole.
  return QString::fromLatin1(date.size() >= 16 ? date.substr(5, 11).c_str() : date.c_str());
}

// The subject as it came, without the mark the level's template put on it: that mark only
// repeats the level, and it would take the narrow column's room.
std::string SubjectAsItCame(const StoredSpam& spam, const Settings& settings) {
  // A negative level is unknown (the grid shows "?"), so the subject is kept as stored. It is also
  // kept when the level does not alter subjects.
  if (spam.level < 0 || !settings.Levels[static_cast<size_t>(spam.level)].alterSubject) return spam.subject;
  // value_or keeps the stored subject when it does not match the template.
  return UnrewrittenSubject(spam.subject, settings.Levels[static_cast<size_t>(spam.level)].subjectTemplate)
      .value_or(spam.subject);
}

// Wrapped over at most three lines, so a hostile subject cannot push the grid away; the
// tool tip holds all of it.
QLabel* ChosenLine(const char* name, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  // Plain text, so markup in a subject is shown literally rather than rendered.
  label->setTextFormat(Qt::PlainText);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  label->setWordWrap(true);
  // A minimum width of 1 lets the label shrink instead of a long unbroken line widening the
  // window.
  label->setMinimumWidth(1);
  label->setMaximumHeight(3 * label->fontMetrics().lineSpacing());
  return label;
}
}  // namespace

SpamPage::SpamPage(SpamPageHooks hooks, QWidget* parent) : QWidget(parent), hooks_(std::move(hooks)) {
  SpamGrid = new QTableWidget(0, kColumnCount, this);
  SpamGrid->setObjectName("SpamGrid");
  SpamGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
  SpamGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  SpamGrid->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  SpamGrid->setWordWrap(false);
  SpamGrid->verticalHeader()->setVisible(false);
  SpamGrid->verticalHeader()->setDefaultSectionSize(18);
  for (int c = 0; c < kColumnCount; ++c) {
    SpamGrid->setHorizontalHeaderItem(c, new QTableWidgetItem(kColumns[c].header));
    // A width of 0 leaves the column to the stretch set on Subject below.
    if (kColumns[c].width > 0) SpamGrid->setColumnWidth(c, kColumns[c].width);
  }
  SpamGrid->horizontalHeader()->setSectionResizeMode(kSubject, QHeaderView::Stretch);
  ChosenSubject = ChosenLine("ChosenSubject", this);
  ChosenSender = ChosenLine("ChosenSender", this);
  DeliverButton = new QPushButton("Deliver", this);
  DeliverButton->setObjectName("DeliverButton");
  DeleteButton = new QPushButton("Delete", this);
  DeleteButton->setObjectName("DeleteButton");
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(DeliverButton);
  buttons->addWidget(DeleteButton);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(3, 3, 3, 3);
  layout->setSpacing(2);
  layout->addWidget(SpamGrid);
  layout->addWidget(ChosenSubject);
  layout->addWidget(ChosenSender);
  layout->addLayout(buttons);
  // The default asks the user; the member is public so it can be replaced.
  confirm = [this](const QString& question) { return AskYesNo(this, question); };
  connect(DeliverButton, &QPushButton::clicked, this, [this] { Deliver(); });
  connect(DeleteButton, &QPushButton::clicked, this, [this] { Delete(); });
  connect(SpamGrid, &QTableWidget::itemSelectionChanged, this, [this] {
    UpdateButtons();
    ShowChosen();
  });
  Refresh();
}

void SpamPage::Refresh() {
  // shown_ is replaced on every refresh, and the grid is rebuilt to match its order.
  shown_ = ListStoredSpam(hooks_.folder);
  const Settings settings = hooks_.settings();
  for (StoredSpam& spam : shown_) spam.subject = SubjectAsItCame(spam, settings);
  // setRowCount drops surplus rows, and setItem replaces each remaining item.
  SpamGrid->setRowCount(static_cast<int>(shown_.size()));
  for (int row = 0; row < static_cast<int>(shown_.size()); ++row) {
    const StoredSpam& s = shown_[static_cast<size_t>(row)];
    const QString cells[kColumnCount] = {StoredCell(s.date), s.level < 0 ? "?" : QString::number(s.level),
                                         QString::fromLatin1(s.index.c_str()), QString::fromStdString(s.subject),
                                         QString::fromStdString(s.sender)};
    for (int c = 0; c < kColumnCount; ++c) {
      auto* item = new QTableWidgetItem(cells[c]);
      // The Stored cell's tool tip carries the full date; every other cell's tool tip repeats its
      // text.
      item->setToolTip(c == kStored ? QString::fromLatin1(s.date.c_str()) : cells[c]);
      SpamGrid->setItem(row, c, item);
    }
  }
  UpdateButtons();
  ShowChosen();
}

void SpamPage::ShowChosen() {
  const std::vector<StoredSpam> chosen = Selected();
  const auto line = [](QLabel* label, const char* caption, const std::string& text) {
    const QString full = QString("%1: %2").arg(caption, QString::fromStdString(text));  // decoded, UTF-8
    label->setToolTip(full);
    label->setText(full);
  };
  // The full lines appear only for exactly one selection; otherwise a count or a prompt is shown.
  if (chosen.size() == 1) {
    line(ChosenSubject, "Subject", chosen[0].subject);
    line(ChosenSender, "From",
         chosen[0].sender + (chosen[0].account.empty() ? "" : "  (in " + chosen[0].folder + " of " + chosen[0].account + ")"));
  } else {
    ChosenSubject->setText(chosen.empty() ? QString("Select a message to see its whole subject and sender.")
                                          : QString("%1 messages selected.").arg(chosen.size()));
    ChosenSender->clear();
  }
}

void SpamPage::UpdateButtons() {
  const std::vector<StoredSpam> chosen = Selected();
  DeliverButton->setEnabled(!chosen.empty());
  // KORVANT deletes no mail on a server: what lies in an IMAP Junk folder is deleted there.
  DeleteButton->setEnabled(!chosen.empty() && std::all_of(chosen.begin(), chosen.end(),
                                                          [](const StoredSpam& s) { return s.account.empty(); }));
}

std::vector<StoredSpam> SpamPage::Selected() const {
  // The std::set sorts the rows, so the chosen messages follow grid order.
  std::set<int> rows;
  for (const QModelIndex& index : SpamGrid->selectionModel()->selectedRows()) rows.insert(index.row());
  std::vector<StoredSpam> chosen;
  for (int row : rows) {
    // Rows past shown_ are skipped.
    if (row < static_cast<int>(shown_.size())) chosen.push_back(shown_[static_cast<size_t>(row)]);
  }
  return chosen;
}

// Learning runs the rule steps and writes the database: a worker does it, so the
// window never waits.
void SpamPage::Deliver() {
  const std::vector<StoredSpam> chosen = Selected();
  if (chosen.empty()) return;
  // Shared between the worker, which fills it, and the finished handler, which reads it after the
  // thread has ended.
  auto lines = std::make_shared<std::vector<std::string>>();
  const Settings settings = hooks_.settings();
  // The lambda captures its data by value, so the worker reads no page member while it runs.
  QThread* worker = QThread::create([chosen, settings, lines, hooks = hooks_] {
    std::string news;
    // With no learning handle, learner is null and messages are released without being learned.
    // Any news Get reports is logged first.
    const std::shared_ptr<Learner> learner = hooks.learning ? hooks.learning->Get(news) : nullptr;
    if (!news.empty()) lines->push_back(news);
    for (const StoredSpam& spam : chosen) {
      // Each message has its own try, so one failed release does not stop the rest.
      try {
        const ReleaseOutcome outcome = ReleaseStoredSpam(spam, settings, hooks.folder, learner.get());
        lines->push_back("Released " + std::string(spam.account.empty() ? "stored spam " : "spam ") + spam.id + " to " + outcome.mailPath +
                         (outcome.learned ? " and learned it as ham" : "") +
                             (outcome.learnError.empty() ? "" : " (not learned: " + outcome.learnError + ")"));
      } catch (const std::exception& e) {
        lines->push_back("Could not release stored spam " + spam.id + ": " + e.what());
      }
    }
  });
  // running_ goes up before the thread starts and down in its finished handler.
  ++running_;
  // With the page as context, the handler runs on the page's thread. The log, the refresh and the
  // signal therefore happen there, not on the worker.
  connect(worker, &QThread::finished, this, [this, worker, lines] {
    for (const std::string& line : *lines) hooks_.log(line);
    --running_;
    Refresh();
    // deleteLater defers deleting the thread until control returns to the event loop.
    worker->deleteLater();
    emit ReleaseFinished();
  });
  worker->start(QThread::LowestPriority);
}

void SpamPage::Delete() {
  const std::vector<StoredSpam> chosen = Selected();
  if (chosen.empty()) return;
  const QString what = chosen.size() == 1 ? QString("the selected message") : QString("%1 messages").arg(chosen.size());
  // A No answer leaves everything as it was.
  if (!confirm(QString("Delete %1 for good? A deleted message cannot be brought back.").arg(what))) return;
  for (const StoredSpam& spam : chosen) {
    // Each result is logged on its own; a failed deletion does not stop the others.
    hooks_.log(DeleteStoredSpam(spam) ? "Deleted stored spam " + spam.id : "Could not delete stored spam " + spam.id);
  }
  Refresh();
}

}  // namespace korvant::ui
