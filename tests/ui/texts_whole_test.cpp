// Every caption of the account editor and of the pages is shown whole: no label, button,
// check box or group title is cut or elided at the font the desktop picks. ctest runs this
// file once more under QT_SCALE_FACTOR=1.25.
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>

#include <functional>

#include "desktop_fixture.h"

namespace korvant::ui::testing {
namespace {

// Why `widget` shows less than its text; empty when it shows all of it.
QString CutText(QWidget* widget) {
  // Works out each widget kind's room for text: a QLabel uses its contents rect, a push button
  // loses 4 px, check and radio boxes lose the indicator width plus the label spacing the style
  // reports, and a group title loses 16 px. Any other widget type passes.
  const QFontMetrics metrics = widget->fontMetrics();
  // Measures the widest line, since each line of a multi-line text gets the whole width; the
  // message gives both widths.
  const auto wider = [&](const QString& text, int room) {
    int widest = 0;
    for (const QString& line : text.split('\n')) widest = std::max(widest, metrics.horizontalAdvance(line));
    return widest > room ? QString("\"%1\" needs %2 px, has %3").arg(text).arg(widest).arg(room) : QString();
  };
  if (auto* label = qobject_cast<QLabel*>(widget)) {
    // Labels with markup are skipped, since their tags would be measured as letters.
    if (label->text().isEmpty() || label->textFormat() == Qt::RichText || label->text().contains('<')) return {};
    const QRect room = label->contentsRect();
    // A wrapping label is cut only when the height it needs at its present width exceeds its
    // height.
    if (label->wordWrap()) {
      const int needed = label->heightForWidth(label->width());
      return needed > label->height() ? QString("\"%1\" needs %2 px high, has %3").arg(label->text()).arg(needed).arg(label->height())
                                      : QString();
    }
    // One font height per line; the +1 allows a pixel of rounding. Example: three lines at 15 px
    // need 45, so a 44 px contents rect passes and a 43 px one fails.
    const int lines = static_cast<int>(label->text().count('\n')) + 1;
    if (lines * metrics.height() > room.height() + 1)
      return QString("\"%1\" needs %2 px high, has %3").arg(label->text()).arg(lines * metrics.height()).arg(room.height());
    return wider(label->text(), room.width());
  }
  if (auto* push = qobject_cast<QPushButton*>(widget)) return wider(push->text(), push->width() - 4);
  if (auto* box = qobject_cast<QCheckBox*>(widget)) {
    const QStyle* style = box->style();
    const int indicator = style->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, box) +
                          style->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, box);
    return wider(box->text(), box->width() - indicator);
  }
  if (auto* radio = qobject_cast<QRadioButton*>(widget)) {
    const QStyle* style = radio->style();
    const int indicator = style->pixelMetric(QStyle::PM_ExclusiveIndicatorWidth, nullptr, radio) +
                          style->pixelMetric(QStyle::PM_RadioButtonLabelSpacing, nullptr, radio);
    return wider(radio->text(), radio->width() - indicator);
  }
  // The title is trimmed so padding spaces do not count.
  if (auto* group = qobject_cast<QGroupBox*>(widget)) return wider(group->title().trimmed(), group->width() - 16);
  return {};
}

// The captions of `window` that are cut, each with its object's place.
QStringList CutTexts(QWidget* window) {
  QStringList cut;
  // findChildren reaches every descendant, not only direct children; isVisibleTo skips widgets
  // that would stay hidden when the window is shown.
  for (QWidget* widget : window->findChildren<QWidget*>()) {
    if (!widget->isVisibleTo(window)) continue;
    const QString why = CutText(widget);
    if (!why.isEmpty()) cut << QString("%1 (%2): %3").arg(widget->metaObject()->className(), widget->objectName(), why);
  }
  return cut;
}

class TextsWhole : public DesktopTest {
 protected:
  void Settle() {
    // Several rounds of processEvents let layouts and resizes finish before sizes are measured.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }
};

Account InPlace() {
  // An IMAP account over TLS in dry run with a long user name.
  Account account{"imap.example.org", "993", "alice.longname@example.org", "pw", 300};
  account.kind = AccountKind::Imap;
  account.security = AccountSecurity::Tls;
  account.dryRun = true;
  account.scanExistingDays = 30;
  return account;
}

TEST_F(TextsWhole, TheAccountEditorShowsEveryCaptionWhole) {
  Account target = InPlace();
  target.imapMode = ImapMode::Deliver;
  Account pop{"pop.example.org", "995", "old", "pw", 3600};
  pop.security = AccountSecurity::StartTls;
  pop.deliverTo = target.Address();
  // Three stored accounts give the editor a delivery target and a POP3 account that delivers into
  // it, so each case below opens the editor in a different state.
  ChangeSettings([&](Settings& s) { s.Accounts = {InPlace(), target, pop}; });
  struct Case {
    const char* what;
    std::function<void()> show;
  };
  const Case cases[] = {
      {"a new account", [&] { editor_->EditAccount(0, Account{}); }},
      {"an IMAP account filtered in place", [&] { editor_->EditAccount(1, InPlace()); }},
      {"a delivery target", [&] { editor_->EditAccount(2, target); }},
      {"a POP3 account delivered into IMAP", [&] { editor_->EditAccount(3, pop); }},
      {"OAuth 2.0",
       [&] {
         editor_->EditAccount(0, Account{});
         // Chooses OAuth 2.0 by its item data, not by its index.
         editor_->LogIn->LogInBox->setCurrentIndex(editor_->LogIn->LogInBox->findData(static_cast<int>(AccountAuth::OAuth2)));
       }},
      {"after a test",
       [&] {
         editor_->EditAccount(1, InPlace());
         // A three-line test result is the longest outcome shown; SettingsDidChange is called
         // after setting it so the editor responds as it does to a change.
         editor_->TestResult->setText("alice.longname@example.org@imap.example.org:993: log-in accepted\n"
                                      "Junk folder: Junk (the server marks it as Junk)\nTrash folder: Trash (found by its name)");
         editor_->TestResult->show();
         editor_->SettingsDidChange();
       }},
  };
  for (const Case& c : cases) {
    c.show();
    Settle();
    EXPECT_EQ(CutTexts(editor_.get()).join('\n').toStdString(), "") << c.what;
    // The editor must also be wide enough for its title in its own font.
    EXPECT_GE(editor_->width(), editor_->fontMetrics().horizontalAdvance(editor_->windowTitle())) << c.what;
    editor_->hide();
  }
}

TEST_F(TextsWhole, EveryPageShowsEveryCaptionWhole) {
  ShowWindow();
  // SetLoggedIn(true) passes the gate so every tab can be shown; logging out afterwards brings up
  // the login page to check.
  form_->SetLoggedIn(true);
  for (const Page page : {Page::Settings, Page::Accounts, Page::Lists, Page::Action, Page::Spam}) {
    form_->ShowPage(page);
    Settle();
    EXPECT_EQ(CutTexts(form_->PageControl()->currentWidget()).join('\n').toStdString(), "")
        << kPageNames[static_cast<size_t>(page)];
  }
  form_->SetLoggedIn(false);
  Settle();
  EXPECT_EQ(CutTexts(form_->Login()).join('\n').toStdString(), "") << "login page";
}

}  // namespace
}  // namespace korvant::ui::testing
