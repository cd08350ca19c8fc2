// `korvant` without a command and the log-in autostart of korvant-desktop, run as a user would.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

namespace korvant {
namespace {

namespace fs = std::filesystem;

const fs::path kDesktopBinary = fs::path(KORVANT_BINARY).parent_path() / "korvant-desktop";

struct Outcome {
  int status = -1;
  std::string err;
};

// Without a display, so a window that did start would say so and end.
Outcome RunWithoutDisplay(const QString& program, const QStringList& args) {
  QProcess p;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) environment.remove(name);
  p.setProcessEnvironment(environment);
  p.start(program, args);
  if (!p.waitForFinished(20000)) return {};
  return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardError().toStdString()};
}

TEST(DesktopLaunch, KorvantWithoutACommandStartsTheWindowBesideIt) {
  ASSERT_TRUE(fs::exists(kDesktopBinary));
  QTemporaryDir data;
  const Outcome run = RunWithoutDisplay(KORVANT_BINARY, {"--data-dir", data.path()});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("korvant-desktop: no display"), std::string::npos) << run.err;
}

// The package korvant alone: korvant-desktop is not beside the executable.
TEST(DesktopLaunch, KorvantWithoutTheWindowSaysHowToGetItOrRunWithoutIt) {
  QTemporaryDir bin;
  const fs::path alone = fs::path(bin.path().toStdString()) / "korvant";
  fs::copy_file(KORVANT_BINARY, alone);
  QTemporaryDir data;
  const Outcome run = RunWithoutDisplay(QString::fromStdString(alone.string()), {"--data-dir", data.path()});
  EXPECT_EQ(run.status, 1);
  for (const char* hint : {"package korvant-desktop", "apt install korvant-desktop", "korvant --headless",
                           "systemctl --user enable --now korvant"})
    EXPECT_NE(run.err.find(hint), std::string::npos) << hint << " in " << run.err;
}

// Every user of the machine gets the autostart entry; only one who set KORVANT up gets a window.
TEST(DesktopLaunch, AutostartForAUserWhoNeverSetKorvantUpEndsQuietlyAndCreatesNothing) {
  QTemporaryDir home;
  const fs::path folder = fs::path(home.path().toStdString()) / ".local/share/korvant";
  const Outcome run = RunWithoutDisplay(QString::fromStdString(kDesktopBinary.string()),
                                    {"--autostart", "--data-dir", QString::fromStdString(folder.string())});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(fs::exists(folder));
}

// The user runs the daemon service instead: the autostart leaves it alone, without a word.
TEST(DesktopLaunch, AutostartBesideARunningDaemonEndsQuietly) {
  QTemporaryDir data;
  QProcess daemon;
  daemon.start(KORVANT_BINARY, {"--headless", "--data-dir", data.path()});
  ASSERT_TRUE(daemon.waitForStarted(10000));
  const fs::path log = fs::path(data.path().toStdString()) / "DEBUG.TXT";
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find("Application has been initialized") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The daemon's first settings save may not have happened yet; the folder is set up all the same.
  std::ofstream(fs::path(data.path().toStdString()) / "KORVANT.CFG", std::ios::app).flush();
  const Outcome run = RunWithoutDisplay(QString::fromStdString(kDesktopBinary.string()), {"--autostart", "--data-dir", data.path()});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  ::kill(static_cast<pid_t>(daemon.processId()), SIGTERM);
  ASSERT_TRUE(daemon.waitForFinished(20000));
  EXPECT_EQ(daemon.exitCode(), 0);
}

}  // namespace
}  // namespace korvant
