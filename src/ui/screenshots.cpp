#include "ui/screenshots.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPixmap>
#include <QScreen>
#include <QWindow>

#include <algorithm>
#include <ctime>
#include <functional>
#include <iostream>
#include <memory>
#include <utility>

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

// Counts the paints a window receives, so that a picture waits for the window to have drawn
// what it shows now instead of guessing a time.
class PaintCounter : public QObject {
 public:
  explicit PaintCounter(QWidget& window) : window_(window) { window_.installEventFilter(this); }
  ~PaintCounter() override { window_.removeEventFilter(this); }
  int paints = 0;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == &window_ && event->type() == QEvent::Paint) ++paints;
    return false;
  }

 private:
  QWidget& window_;
};

// Only a guard for a display that never shows the window; a normal wait ends far sooner.
constexpr int kGiveUpMs = 10000;
// A window manager frames a window within a few hundred milliseconds when it frames it at all.
constexpr int kFrameWaitMs = 3000;

// A window manager frames a window some time after it is shown; on a display without one
// (offscreen, or xcb with none running) nothing ever frames it.
bool FrameExpected() { return QGuiApplication::platformName() == "xcb" && qEnvironmentVariableIsSet("KORVANT_SHOTS_WM"); }

bool Exposed(const QWidget& window) { return window.windowHandle() != nullptr && window.windowHandle()->isExposed(); }

// Runs the event loop until `done` or the give-up time.
template <typename Done>
void WaitUntil(Done&& done, int giveUpMs = kGiveUpMs) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < giveUpMs) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

// A window shown again before the window manager saw it go would not be framed anew.
void HideAndWait(QWidget& window) {
  window.hide();
  WaitUntil([&] { return !Exposed(window); });
  QGuiApplication::sync();
  QApplication::processEvents();
}

// Waits until the window is on the screen, framed where a window manager frames it, and has
// painted itself after the last change, then flushes everything to the window system.
void Settle(QWidget& window) {
  PaintCounter counter(window);
  window.update();
  const auto framed = [&] { return !FrameExpected() || window.frameGeometry() != window.geometry(); };
  const auto ready = [&] { return Exposed(window) && framed() && counter.paints > 0; };
  WaitUntil(ready, kFrameWaitMs);
  // Now and then a window shown again right after it was hidden is never framed; shown once
  // more, it is.
  if (Exposed(window) && !framed()) {
    HideAndWait(window);
    window.show();
    WaitUntil(ready);
  }
  if (!Exposed(window) || !framed() || counter.paints == 0) {
    std::cerr << "screenshots: " << window.objectName().toStdString() << " was not shown, framed and drawn within "
              << kGiveUpMs / 1000 << " s (exposed " << (window.windowHandle() && window.windowHandle()->isExposed())
              << ", paints " << counter.paints << ")\n";
  }
  QGuiApplication::sync();
  QApplication::processEvents();
}
}  // namespace

bool SaveWindowPicture(QWidget& window, const QString& path) {
  Settle(window);
  // Under a window manager the picture is taken from the screen, title bar and frame included.
  const QRect frame = window.frameGeometry();
  QPixmap picture;
  if (frame != window.geometry() && window.screen() != nullptr)
    picture = window.screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
  if (picture.isNull()) picture = window.grab();
  return picture.save(path, "PNG");
}

namespace {
bool Save(QWidget& window, const QDir& dir, const char* file) { return SaveWindowPicture(window, dir.filePath(file)); }

// The question a hook would ask, pictured instead of asked; the answer is No.
std::function<bool(const QString&)> PictureQuestion(QWidget& parent, const QDir& dir, const char* file, bool& written) {
  return [&parent, dir, file, &written](const QString& question) {
    const std::unique_ptr<QMessageBox> box = QuestionBox(&parent, question);
    box->show();
    written = Save(*box, dir, file) && written;
    return false;
  };
}

// The first row of the Spam page that lies in an IMAP Junk folder; -1 when none does.
int FirstImapRow(SpamPage& spam) {
  for (int row = 0; row < spam.SpamGrid->rowCount(); ++row) {
    if (spam.InImapJunk(row)) return row;
  }
  return -1;
}

// How the accounts' last log-ins might have gone, for the "Last check" column: the window is
// up while the pictures are taken, so no account has been checked.
std::optional<LastLogIn> SampleLastLogIn(const std::vector<Account>& accounts, const Account& account) {
  constexpr LogInResult kSamples[] = {LogInResult::LoggedIn, LogInResult::Refused, LogInResult::LoggedIn,
                                      LogInResult::Unreachable};
  const auto found = std::find(accounts.begin(), accounts.end(), account);
  const auto index = static_cast<size_t>(found - accounts.begin());
  if (index >= std::size(kSamples)) return std::nullopt;
  return LastLogIn{kSamples[index], "", std::time(nullptr)};
}

bool ShootPages(TGUIForm& form, const QDir& dir) {
  bool written = true;
  const auto lastLogIn = std::exchange(form.Accounts()->lastLogIn, [&form](const Account& account) {
    return SampleLastLogIn(form.View().Snapshot().Accounts, account);
  });
  form.View().Refresh();
  for (const Shot& shot : kPageShots) {
    form.SetLoggedIn(shot.page != Page::Login);
    if (shot.page != Page::Login) form.ShowPage(shot.page);
    if (shot.page == Page::Spam) form.Spam()->SpamGrid->selectRow(0);
    written = Save(form, dir, shot.file) && written;
  }
  form.Accounts()->lastLogIn = lastLogIn;
  form.View().Refresh();
  // The same page with a message KORVANT moved to the Junk folder of an IMAP account.
  if (const int row = FirstImapRow(*form.Spam()); row >= 0) {
    form.Spam()->SpamGrid->selectRow(row);
    written = Save(form, dir, "11-spam-imap.png") && written;
  }
  form.Spam()->SpamGrid->selectRow(0);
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

// "Save" as a server that refuses the log-in answers it (no server is asked): the editor stays
// open with the answer and "Save anyway".
bool ShootRefusedSave(TAccountEditorForm& editor, const QDir& dir) {
  const auto probe = std::exchange(editor.probe, [](const Account&) {
    AccountProbe refused;
    refused.outcome = AccountProbe::Outcome::Refused;
    refused.detail = "-ERR [AUTH] Authentication failed.";
    return refused;
  });
  editor.PasswordEdit->setText("a new password");  // a changed log-in is worth a check
  bool ended = false;
  const QMetaObject::Connection watch =
      QObject::connect(&editor, &TAccountEditorForm::TestFinished, [&] { ended = true; });
  editor.SaveButton->click();
  WaitUntil([&] { return ended; });
  QObject::disconnect(watch);
  editor.probe = probe;
  return Save(editor, dir, "13-account-editor-refused.png");
}

bool ShootEditor(TGUIForm& form, TAccountEditorForm& editor, const QDir& dir) {
  AccountsPage& accounts = *form.Accounts();
  form.SetLoggedIn(true);
  form.ShowPage(Page::Accounts);
  bool written = true;
  // The first account filtered in place, as the IMAP editor shows it.
  const std::vector<Account> all = form.View().Snapshot().Accounts;
  for (size_t index = 0; index < all.size(); ++index) {
    if (!all[index].FiltersInPlace()) continue;
    accounts.AccountGridSelectCell(static_cast<int>(index) + 1);
    accounts.AccountButtonClick(accounts.EditAccountButton);
    written = Save(editor, dir, "10-account-editor-imap.png");
    HideAndWait(editor);
    break;
  }
  accounts.AccountGridSelectCell(1);
  accounts.AccountButtonClick(accounts.CurrentRow() > 0 ? accounts.EditAccountButton : accounts.AddAccountButton);
  written = Save(editor, dir, "6-account-editor.png") && written;
  written = ShootRefusedSave(editor, dir) && written;
  HideAndWait(editor);
  accounts.AccountButtonClick(accounts.AddAccountButton);
  editor.UsernameEdit->setText("me@outlook.com");
  editor.LogIn->LogInBox->setCurrentIndex(editor.LogIn->LogInBox->findData(static_cast<int>(AccountAuth::OAuth2)));
  written = Save(editor, dir, "7-account-editor-oauth.png") && written;
  HideAndWait(editor);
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
