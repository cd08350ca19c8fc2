/*
 * Writes messages into folder_/SPAM and checks the Spam page that lists them: grid order and
 * subject column, the detail lines under the grid, deletion behind a question, and release back to
 * MAIL. Page() replaces the page's confirm callback before each Refresh, so no real dialog
 * appears; questions_ records every question asked and answer_ decides the reply.
 */
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "desktop_fixture.h"
#include "ui/spam_page.h"

namespace korvant::ui::testing {
namespace {

class SpamPageTest : public DesktopTest {
 protected:
  // Writes a message with a KORVANT status header and a subject wrapped in a level mark and
  // quotes, which the page is expected to take off. The name begins with date and time.
  void Store(const std::string& name, const std::string& subject) {
    std::filesystem::create_directories(folder_ + "SPAM");
    std::ofstream(folder_ + "SPAM/" + name, std::ios::binary)
        << "X-KORVANT-Status: THIS MESSAGE IS DEFINETLY SPAM (INDEX=9.10)\r\nFrom: x@example.test\r\nSubject: [SPAM !!!] \""
        << subject << "\"\r\n\r\nbody\r\n.\r\n";
  }
  SpamPage* Page() {
    auto* page = Find<SpamPage>("SpamTab");
    // Set on each call, then Refresh reloads the grid from the folder.
    page->confirm = [this](const QString& question) {
      questions_ << question;
      return answer_;
    };
    page->Refresh();
    return page;
  }
  QStringList questions_;
  bool answer_ = true;
};

// The window keeps its size: the grid cuts a long subject, the line below shows it whole.
TEST_F(SpamPageTest, TheSelectedMessageShowsItsWholeSubjectAsItCame) {
  // Column 3 shows the subject without its mark; selecting the row fills ChosenSubject and
  // ChosenSender in full.
  const std::string subject = "Minutes of the board meeting and next steps for the spring fair, with the budget";
  Store("20261213-070000-aaaa.ZOK", subject);
  SpamPage* page = Page();
  EXPECT_EQ(page->SpamGrid->item(0, 3)->text().toStdString(), subject) << "the level's mark is taken off";
  page->SpamGrid->selectRow(0);
  EXPECT_EQ(page->ChosenSubject->text().toStdString(), "Subject: " + subject);
  EXPECT_EQ(page->ChosenSender->text(), "From: x@example.test");
}

TEST_F(SpamPageTest, DeleteAsksFirstAndNoKeepsTheMessage) {
  Store("20261213-070000-aaaa.ZOK", "one");
  Store("20261213-070100-bbbb.ZOK", "two");
  SpamPage* page = Page();
  // With two rows selected the question counts them; answering no keeps both rows and files.
  page->SpamGrid->selectAll();
  answer_ = false;
  QTest::mouseClick(page->DeleteButton, Qt::LeftButton);
  EXPECT_EQ(questions_, QStringList{"Delete 2 messages for good? A deleted message cannot be brought back."});
  EXPECT_EQ(page->SpamGrid->rowCount(), 2);
  EXPECT_TRUE(std::filesystem::exists(folder_ + "SPAM/20261213-070000-aaaa.ZOK"));
}

TEST_F(SpamPageTest, ListsStoredSpamDeliversOneBackAndDeletesAnother) {
  Store("20261213-070000-aaaa.ZOK", "keep me");
  Store("20261213-070100-bbbb.ZOK", "junk");
  SpamPage* page = Page();
  ASSERT_EQ(page->SpamGrid->rowCount(), 2);
  // Row 0 is "junk" because its file name carries the later time.
  EXPECT_EQ(page->SpamGrid->item(0, 3)->text(), "junk");  // newest first
  EXPECT_FALSE(page->DeliverButton->isEnabled());  // nothing chosen yet

  page->SpamGrid->selectRow(0);
  QTest::mouseClick(page->DeleteButton, Qt::LeftButton);
  EXPECT_EQ(questions_, QStringList{"Delete the selected message for good? A deleted message cannot be brought back."});
  EXPECT_FALSE(std::filesystem::exists(folder_ + "SPAM/20261213-070100-bbbb.ZOK"));
  ASSERT_EQ(page->SpamGrid->rowCount(), 1);

  // Deliver finishes later, reported by ReleaseFinished; then the grid is empty, MAIL holds one
  // .ZOK with its subject unmarked, and the learning database counts one ham message.
  QSignalSpy finished(page, &SpamPage::ReleaseFinished);
  page->SpamGrid->selectRow(0);
  QTest::mouseClick(page->DeliverButton, Qt::LeftButton);
  ASSERT_TRUE(finished.wait(20000));
  EXPECT_EQ(page->SpamGrid->rowCount(), 0);
  const auto mail = ScanTree(folder_ + "MAIL", "*.ZOK");
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_NE(ReadFileBytes(mail[0]).value_or("").find("Subject: keep me\r\n"), std::string::npos);
  EXPECT_EQ(Learner(folder_ + std::string(kLearningDatabaseName)).Totals().hamMessages, 1u);
}

TEST_F(SpamPageTest, SubjectsAreShownDecoded) {
  // The first subject is made of encoded words, the second of raw UTF-8 bytes; both must appear as
  // the text expected below, and the later file comes first.
  Store("20261213-070200-cccc.ZOK", "=?utf-8?B?0J/RgNC40LLQtdGC?= =?iso-8859-1?Q?_gr=FC=DFe?=");
  Store("20261213-070300-dddd.ZOK", "caf\xc3\xa9 raw UTF-8");
  SpamPage* page = Page();
  ASSERT_EQ(page->SpamGrid->rowCount(), 2);
  EXPECT_EQ(page->SpamGrid->item(0, 3)->text(), QString::fromUtf8("café raw UTF-8"));
  EXPECT_EQ(page->SpamGrid->item(1, 3)->text(), QString::fromUtf8("Привет grüße"));
}

}  // namespace
}  // namespace korvant::ui::testing
