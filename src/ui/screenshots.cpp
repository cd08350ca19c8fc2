#include "ui/screenshots.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPixmap>
#include <QScreen>

#include "ui/account_editor.h"
#include "ui/gui_form.h"

namespace korvant::ui {

namespace {
struct Shot {
  Page page;
  const char* file;
};
constexpr Shot kPageShots[] = {
    {Page::Login, "1-login.png"},    {Page::Settings, "2-settings.png"}, {Page::Accounts, "3-accounts.png"},
    {Page::Lists, "4-lists.png"},    {Page::Action, "5-action.png"},
};

// Lets layouts and paints settle before a picture is taken.
void Settle() {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < 200) QApplication::processEvents(QEventLoop::AllEvents, 50);
}

// Under a window manager the picture is taken from the screen, title bar and frame included.
bool Save(QWidget& window, const QDir& dir, const char* file) {
  Settle();
  const QRect frame = window.frameGeometry();
  QPixmap picture;
  if (frame != window.geometry() && window.screen() != nullptr)
    picture = window.screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
  if (picture.isNull()) picture = window.grab();
  return picture.save(dir.filePath(file), "PNG");
}
}  // namespace

bool TakeScreenshots(TGUIForm& form, TAccountEditorForm& editor, const QString& folder) {
  QDir dir(folder);
  if (!dir.mkpath(".")) return false;
  bool written = true;
  for (const Shot& shot : kPageShots) {
    form.SetLoggedIn(shot.page != Page::Login);
    if (shot.page != Page::Login) form.ShowPage(shot.page);
    written = Save(form, dir, shot.file) && written;
  }
  form.ShowPage(Page::Accounts);
  form.Accounts()->AccountGridSelectCell(1);
  form.Accounts()->AccountButtonClick(form.Accounts()->CurrentRow() > 0 ? form.Accounts()->EditAccountButton
                                                                        : form.Accounts()->AddAccountButton);
  written = Save(editor, dir, "6-account-editor.png") && written;
  editor.hide();
  return written;
}

}  // namespace korvant::ui
