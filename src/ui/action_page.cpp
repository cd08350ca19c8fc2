/*
 * Builds the Filtering action page: one row per spam level, made of a sentence with a bold middle
 * word, a combo box choosing the level's FilterAction and subject-rewriting controls one line
 * below, followed by a statistics group. Every control is bound through ModelView to its field in
 * Settings or Settings::Levels, and OnRefresh callbacks keep enabled states in step with the
 * stored values. The constructor creates all rows first and then calls LayOutActions, which places
 * the labels by their measured widths and puts every combo at one shared left edge derived from
 * the widest sentence.
 */
#include <QComboBox>
#include <QFont>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <algorithm>

#include "ui/page_parts.h"
#include "ui/pages.h"

namespace korvant::ui {

namespace {
// The sentence is split into three labels so that the middle word can carry its own bold font;
// LayOutActions places them side by side in this order.
struct Sentence {
  const char* start;
  const char* level;  // shown bold
  const char* end;
};

// One row per SpamLevel; the last row's sentence has no trailing blank.
constexpr Sentence kSentences[kLevelCount] = {
    {"Messages that are ", "not", " spam should be "},
    {"Messages that are ", "possibly", " spam should be "},
    {"Messages that are ", "most likely", " spam should be "},
    {"Messages that are ", "definetly", " spam should be"},
};

// By index: the FilterAction of the level, and what it means for each kind of account.
struct ActionItem {
  const char* caption;
  const char* meaning;
};
// BindIndex casts the combo index straight to FilterAction and back, so this order must match the
// enum's values; reordering items changes which action each stored index selects.
constexpr ActionItem kActionItems[] = {
    {"delivered to mailbox",
     "POP3: kept for your mail client. IMAP in place: left in the INBOX on the server. "
     "Delivered into an IMAP mailbox: appended to its INBOX."},
    {"stored (don't deliver)",
     "POP3: kept in the SPAM-folder (the Spam page). IMAP in place: moved to the account's Junk folder on the "
     "server. Delivered into an IMAP mailbox: appended to its Junk folder."},
    {"deleted (don't store)",
     "POP3: deleted. IMAP in place: moved to the Trash folder on the server (never erased). Delivered into an "
     "IMAP mailbox: deleted."},
};

// Pixel geometry inside the action group: row n's sentence sits at kRowTop + n*kRowHeight and its
// subject controls one kLineHeight lower, e.g. level 2 at 20+88=108 with its subject line at 129.
constexpr int kRowTop = 20;
constexpr int kRowHeight = 44;
constexpr int kLineHeight = 21;
constexpr int kGroupWidth = 424;

// Neither overload checks the range; every caller passes a level below kLevelCount.
LevelChoice& Level(Settings& s, size_t level) { return s.Levels[level]; }
const LevelChoice& Level(const Settings& s, size_t level) { return s.Levels[level]; }

// Object names count from 1: level 0 with "ActionBox" gives "ActionBox1".
std::string Numbered(const char* name, size_t level) { return name + std::to_string(level + 1); }

// The label is sized before it is returned because LayOutActions moves labels by their width(),
// which would be meaningless for an unsized label.
QLabel* SentenceLabel(const char* text, bool bold, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  if (bold) {
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
  }
  label->adjustSize();  // labels size themselves to their caption
  return label;
}

// SubjectAlterChange: the template is editable while its box is ticked.
void AddSubjectControls(ModelView& view, size_t level, int top, QWidget* group) {
  auto* alter = CheckBox(Numbered("SubjectAlter", level).c_str(), "Alter message subject to", group);
  alter->adjustSize();
  alter->move(8, top);
  auto* subject = LineEdit(Numbered("AlterSubject", level).c_str(), group);
  // The edit starts 4 pixels right of the sized checkbox and takes what remains of kGroupWidth
  // after the hint and margins; e.g. a 150-pixel checkbox and a 120-pixel hint give left 162 and
  // width 424-162-120-14=128.
  const int left = 8 + alter->width() + 4;
  auto* hint = Label("%s = Original subject ", group, false);
  hint->adjustSize();
  subject->setGeometry(left, top - 1, kGroupWidth - left - hint->width() - 14, kLineHeight - 1);
  hint->move(kGroupWidth - hint->width() - 8, top + 2);
  view.BindChecked(
      alter, [level](const Settings& s) { return Level(s, level).alterSubject; },
      [level](Settings& s, bool checked) { Level(s, level).alterSubject = checked; });
  view.BindLineText(
      subject, [level](const Settings& s) { return Level(s, level).subjectTemplate; },
      [level](Settings& s, std::string text) { Level(s, level).subjectTemplate = std::move(text); });
  // The enabled state follows the stored alterSubject rather than the checkbox, so it changes only
  // once the checkbox binding has written the model and the view refreshes.
  view.OnRefresh([subject, level](const Settings& s) { subject->setEnabled(Level(s, level).alterSubject); });
}

// Builds the statistics group: a checkbox and an interval combo on one row, bound to
// DeliverStatistics and IntervalBox, with a hint label beneath.
QGroupBox* StatisticsGroup(ModelView& view, QWidget* parent) {
  auto* group = Group(" Statistics of messages stored in SPAM-folder ", parent);
  auto* deliver = CheckBox("DeliverStatistics", "Deliver statistics into mailbox every", group);
  auto* interval = new QComboBox(group);
  interval->setObjectName("IntervalBox");
  for (const char* name : kStatsIntervalNames) interval->addItem(name);
  view.BindFlag(deliver, &Settings::DeliverStatistics);
  // The combo's items come from kStatsIntervalNames in order, so the stored IntervalBox value is
  // an index into that list.
  view.BindIndex(
      interval, [](const Settings& s) { return s.IntervalBox; }, [](Settings& s, int index) { s.IntervalBox = index; });
  // DeliverStatisticsClick: statistics make sense only while some level stores its spam.
  view.OnRefresh([deliver, interval](const Settings& s) {
    deliver->setEnabled(DeliverStatisticsEnabled(s));
    interval->setEnabled(IntervalBoxEnabled(s));
  });
  auto* row = new QHBoxLayout;
  row->addWidget(deliver);
  row->addWidget(interval);
  row->addStretch(1);
  auto* layout = new QVBoxLayout(group);
  Compact(layout);
  layout->addLayout(row);
  layout->addWidget(Label("Enable to keep track", group, false));
  return group;
}
}  // namespace

// The action group's height is kRowTop + kLevelCount*kRowHeight + 2; with four levels that is
// 20+176+2=198 pixels.
ActionPage::ActionPage(ModelView& view, QWidget* parent) : QWidget(parent) {
  auto* actions = Group(" Take the following action ", this);
  actions->setFixedSize(kGroupWidth, kRowTop + kLevelCount * kRowHeight + 2);
  // Kept because LayOutActions reads the group's width to fit the combos.
  group_ = actions;
  for (size_t level = 0; level < kLevelCount; ++level) {
    const Sentence& sentence = kSentences[level];
    Row& row = rows_[level];
    row.labels = {SentenceLabel(sentence.start, false, actions), SentenceLabel(sentence.level, true, actions),
                  SentenceLabel(sentence.end, false, actions)};
    row.action = new QComboBox(actions);
    row.action->setObjectName(QString::fromStdString(Numbered("ActionBox", level)));
    for (const ActionItem& item : kActionItems) {
      row.action->addItem(item.caption);
      // The item was just appended, so count()-1 is its index; each action's meaning becomes that
      // item's tooltip.
      row.action->setItemData(row.action->count() - 1, item.meaning, Qt::ToolTipRole);
    }
    row.action->setToolTip("What happens to mail of this level; the Junk and Trash folders are those of IMAP "
                           "accounts (the help beside the page says more).");
    view.BindIndex(
        row.action, [level](const Settings& s) { return static_cast<int>(Level(s, level).action); },
        [level](Settings& s, int index) { Level(s, level).action = static_cast<FilterAction>(index); });
    // The subject controls go one kLineHeight below the row's sentence.
    AddSubjectControls(view, level, kRowTop + static_cast<int>(level) * kRowHeight + kLineHeight, actions);
  }
  // Must run after every row exists, since the combo position depends on the widest sentence of
  // all rows.
  LayOutActions();
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(3, 3, 3, 3);
  layout->setSpacing(4);
  layout->addWidget(actions);
  // The trailing stretch keeps both groups at the top of the page.
  layout->addWidget(StatisticsGroup(view, this));
  layout->addStretch(1);
}

// Works in two passes: the first lays the labels out and measures the widest sentence, the second
// gives every combo the same position and width.
void ActionPage::LayOutActions() {
  int widest = 0;
  for (size_t level = 0; level < kLevelCount; ++level) {
    const int top = kRowTop + static_cast<int>(level) * kRowHeight;
    int left = 8;
    int sum = 0;
    for (QLabel* label : rows_[level].labels) {
      label->move(left, top + 3);
      left += label->width();
      sum += label->width();
    }
    // The widest sentence over all rows sets the shared combo column.
    widest = std::max(widest, sum);
  }
  // With a 424-pixel group and a widest sentence of 236 pixels, width = 424-236-40 = 148 and left
  // = 424-8-148 = 268, so each combo ends 8 pixels from the right edge and starts 24 pixels past
  // the longest sentence.
  const int width = group_->width() - widest - 40;
  const int left = group_->width() - 8 - width;
  for (size_t level = 0; level < kLevelCount; ++level) {
    const int top = kRowTop + static_cast<int>(level) * kRowHeight;
    rows_[level].action->setGeometry(left, top, width, kLineHeight - 1);
  }
}

}  // namespace korvant::ui
