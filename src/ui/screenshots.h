// Pictures of every page and of the account editor, for reviewing the layout.
#pragma once

#include <QString>

class QWidget;

namespace korvant::ui {

class TGUIForm;
class TAccountEditorForm;

// Writes a picture of every page (1-login.png .. 5-action.png, 8-spam.png, and 11-spam-imap.png
// when spam lies in an IMAP Junk folder), of a refused log-in, of the question before spam is
// deleted, and of the account editor with a password, with OAuth 2.0 and for an IMAP account
// filtered in place (6-, 7-, 10-account-editor*.png) into `folder`; false when one failed.
bool TakeScreenshots(TGUIForm& form, TAccountEditorForm& editor, const QString& folder);

// A picture of `window` once it is shown, framed and drawn, into the PNG file `path`.
bool SaveWindowPicture(QWidget& window, const QString& path);

}  // namespace korvant::ui
