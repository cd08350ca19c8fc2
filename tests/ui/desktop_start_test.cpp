// korvant-desktop started on a data folder another korvant (the daemon service) owns: a box
// that says so and how to go on, instead of a start that shows nothing.
#include <QMessageBox>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>

#include "app/data_lock.h"
#include "base/platform.h"
#include "ui/desktop.h"

namespace korvant::ui {
namespace {

TEST(DesktopStart, BesideAnotherKorvantItSaysSoInAWindow) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string folder = dir.path().toStdString() + "/";
  ProgramFolder::Set(folder);
  DataFolderLock service;  // as the running daemon holds it
  ASSERT_TRUE(service.TryAcquire(folder));

  DesktopOptions options;
  int shown = 0;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  options.showNotice = [&](QMessageBox& box) {
    ++shown;
    text = box.text();
    icon = box.icon();
  };
  EXPECT_EQ(RunDesktop(options), 1);
  ASSERT_EQ(shown, 1);
  EXPECT_EQ(icon, QMessageBox::Information);
  for (const QString& part : {QString::fromStdString(folder), QString("background service"),
                              QString("systemctl --user stop korvant"), QString("korvant account list")})
    EXPECT_TRUE(text.contains(part)) << part.toStdString() << "\n" << text.toStdString();
  EXPECT_FALSE(std::filesystem::exists(folder + "KORVANT.CFG"));  // the other korvant's folder is left alone

  // Started at log-in beside the service, it ends without a word, as before.
  options.autostart = true;
  EXPECT_EQ(RunDesktop(options), 0);
  EXPECT_EQ(shown, 1);
}

}  // namespace
}  // namespace korvant::ui
