// Pictures of every page and of the account editor, for reviewing the layout.
#pragma once

#include <QString>

namespace korvant::ui {

class TGUIForm;
class TAccountEditorForm;

// Writes a picture of every page (1-login.png .. 5-action.png, 8-spam.png), of a refused
// log-in, of the question before spam is deleted, and of the account editor with a password
// and with OAuth 2.0 (6-, 7-account-editor*.png) into `folder`; false when one failed.
bool TakeScreenshots(TGUIForm& form, TAccountEditorForm& editor, const QString& folder);

}  // namespace korvant::ui
