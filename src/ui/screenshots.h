// Pictures of every page and of the account editor, for reviewing the layout.
#pragma once

#include <QString>

namespace korvant::ui {

class TGUIForm;
class TAccountEditorForm;

// Writes 1-login.png .. 5-action.png and 6-account-editor.png into `folder`; false when one failed.
bool TakeScreenshots(TGUIForm& form, TAccountEditorForm& editor, const QString& folder);

}  // namespace korvant::ui
