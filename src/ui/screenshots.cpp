#include "ui/screenshots.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPixmap>
#include <QScreen>

#include <functional>
#include <memory>

#include "ui/account_editor.h"
#include "ui/gui_form.h"
#include "ui/page_parts.h"

namespace korvant::ui {

namespace {
struct Shot {
  Page page;
  const char* file;
};
constexpr Shot kPageShots[] = {
    {Page::Login, "1-login.png"}, {Page::Settings, "2-settings.png"}, {Page::Accounts, "3-accounts.png"},
    {Page::Lists, "4-lists.png"}, {Page::Action, "5-action.png"},     {Page::Spam, "8-spam.png"},
};

// Lets layouts and paints settle before a picture is taken, and a window manager frame a
// window just shown (it may take a while; without one there is never a frame).
void Settle(const QWidget& window) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < 200 || (window.frameGeometry() == window.geometry() && timer.elapsed() < 1500))
    QApplication::processEvents(QEventLoop::AllEvents, 50);
}

// Under a window manager the picture is taken from the screen, title bar and frame included.
bool Save(QWidget& window, const QDir& dir, const char* file) {
  Settle(window);
  const QRect frame = window.frameGeometry();
  QPixmap picture;
  if (frame != window.geometry() && window.screen() != nullptr)
    picture = window.screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
  if (picture.isNull()) picture = window.grab();
  return picture.save(dir.filePath(file), "PNG");
}

// The question a hook would ask, pictured instead of asked; the answer is No.
std::function<bool(const QString&)> PictureQuestion(QWidget& parent, const QDir& dir, const char* file, bool& written) {
  return [&parent, dir, file, &written](const QString& question) {
    const std::unique_ptr<QMessageBox> box = QuestionBox(&parent, question);
    box->show();
    written = Save(*box, dir, file) && written;
    return false;
  };
}

bool ShootPages(TGUIForm& form, const QDir& dir) {
  bool written = true;
  for (const Shot& shot : kPageShots) {
    form.SetLoggedIn(shot.page != Page::Login);
    if (shot.page != Page::Login) form.ShowPage(shot.page);
    if (shot.page == Page::Spam) form.Spam()->SpamGrid->selectRow(0);
    written = Save(form, dir, shot.file) && written;
  }
  SpamPage& spam = *form.Spam();
  const auto confirm = spam.confirm;
  spam.confirm = PictureQuestion(form, dir, "9-spam-delete.png", written);
  spam.DeleteButton->click();
  spam.confirm = confirm;

  form.SetLoggedIn(false);
  form.Login()->LoginUserEdit->setText("username");
  form.Login()->LoginPassEdit->setText("not-the-password");
  form.LoginButtonClick();
  return Save(form, dir, "1-login-wrong-password.png") && written;
}

bool ShootEditor(TGUIForm& form, TAccountEditorForm& editor, const QDir& dir) {
  AccountsPage& accounts = *form.Accounts();
  form.SetLoggedIn(true);
  form.ShowPage(Page::Accounts);
  accounts.AccountGridSelectCell(1);
  accounts.AccountButtonClick(accounts.CurrentRow() > 0 ? accounts.EditAccountButton : accounts.AddAccountButton);
  bool written = Save(editor, dir, "6-account-editor.png");
  editor.hide();
  accounts.AccountButtonClick(accounts.AddAccountButton);
  editor.UsernameEdit->setText("me@outlook.com");
  editor.LogIn->LogInBox->setCurrentIndex(editor.LogIn->LogInBox->findData(static_cast<int>(AccountAuth::OAuth2)));
  written = Save(editor, dir, "7-account-editor-oauth.png") && written;
  editor.hide();
  return written;
}
}  // namespace

bool TakeScreenshots(TGUIForm& form, TAccountEditorForm& editor, const QString& folder) {
  QDir dir(folder);
  if (!dir.mkpath(".")) return false;
  const bool pages = ShootPages(form, dir);
  return ShootEditor(form, editor, dir) && pages;
}

}  // namespace korvant::ui
