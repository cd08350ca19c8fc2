/*
 * Builds the lists page from kLists: one group per entry, holding a check box bound to a Settings
 * flag and a plain text editor bound to a Settings string list, one entry per line. A refresh view
 * enables each editor only while its flag is set, so the tick and the list's editability both
 * follow the model.
 */
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "ui/page_parts.h"
#include "ui/pages.h"

namespace korvant::ui {

namespace {
// Captions, object names and member pointers into Settings for one list group, so one builder
// serves every list.
struct ListControls {
  const char* group;
  const char* boxName;
  const char* boxCaption;
  const char* listName;
  bool Settings::*enabled;
  StringList Settings::*list;
};

constexpr ListControls kLists[] = {
    {" Personal whitelist ", "EnableInternalWhitelist", "Enable personal whitelist", "InternalWhitelist",
     &Settings::EnableInternalWhitelist, &Settings::InternalWhitelist},
    {" Personal blacklist ", "EnableInternalBlacklist", "Enable personal blacklist", "InternalBlacklist",
     &Settings::EnableInternalBlacklist, &Settings::InternalBlacklist},
};

// EnableInternalWhitelistClick / EnableInternalBlacklistClick: the list is editable while its box is ticked.
QGroupBox* ListGroup(ModelView& view, const ListControls& controls, QWidget* parent) {
  auto* group = Group(controls.group, parent);
  auto* box = CheckBox(controls.boxName, controls.boxCaption, group);
  auto* list = new QPlainTextEdit(group);
  list->setObjectName(controls.listName);
  list->setLineWrapMode(QPlainTextEdit::NoWrap);
  view.BindFlag(box, controls.enabled);
  view.BindLines(list, controls.list);
  // Registered after the two bindings' own views, so on each refresh the widgets are filled first
  // and then the enable state is applied.
  view.OnRefresh([list, enabled = controls.enabled](const Settings& s) { list->setEnabled(s.*enabled); });
  auto* layout = new QVBoxLayout(group);
  Compact(layout);
  layout->addWidget(box);
  // Stretch 1 gives the editor all the group's height left under the check box.
  layout->addWidget(list, 1);
  return group;
}
}  // namespace

ListsPage::ListsPage(ModelView& view, QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(3, 3, 3, 3);
  // Each group gets stretch 1, so the lists share the page height equally.
  for (const ListControls& controls : kLists) layout->addWidget(ListGroup(view, controls, this), 1);
}

}  // namespace korvant::ui
