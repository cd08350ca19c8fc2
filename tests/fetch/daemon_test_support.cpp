/*
 * Gives the headless daemon tests their data folder, process and read-back helpers. A test builds
 * settings with LocalDaemonSettings, writes them with SaveDaemonSettings, then calls StartDaemon,
 * and TearDown stops a still-running daemon with SIGTERM. StoredMails and Log read back what the
 * daemon left in the folder's MAIL tree and DEBUG.TXT. Tool runs a one-shot korvant command
 * against the same data directory, so it sees the same configuration the daemon uses.
 */
#include "daemon_test_support.h"

#include <QStringList>

#include <csignal>
#include <fstream>

#include "base/files.h"
#include "store/options_file.h"
#include "store/settings_file.h"

namespace korvant::testing {

// Waits out whatever is left of the first 300 s since boot, plus 15 s of slack. For example, an
// uptime of 120 s gives 180 + 15 = 195 s, and any uptime past 300 s gives just 15 s. If
// /proc/uptime cannot be read, uptime stays 0 and the full 315 s is used.
std::chrono::seconds FirstPassWithin() {
  double uptime = 0;
  std::ifstream("/proc/uptime") >> uptime;
  return std::chrono::seconds((uptime < 300 ? static_cast<int>(300 - uptime) : 0) + 15);
}

void DaemonFixture::TearDown() {
  // SIGTERM lets the daemon shut down by itself; the wait gives up after 20 s, and the test ends
  // anyway.
  if (daemon_.state() != QProcess::NotRunning) {
    ::kill(static_cast<pid_t>(daemon_.processId()), SIGTERM);
    daemon_.waitForFinished(20000);
  }
}

Settings DaemonFixture::LocalDaemonSettings() {
  Settings settings;
  // The daemon's own server takes a free port from 2000..4096, the same range the oauth test's
  // Dovecot draws from.
  settings.PortEdit = std::to_string(FreePort(2000, 4096));
  settings.WelcomeSent = true;
  settings.EnableExternalBlacklist.checked = false;
  settings.EnableExternalGoogle.checked = false;
  // Nothing listens on this free loopback port, so every name lookup the daemon makes goes
  // unanswered.
  settings.DnsServers = "127.0.0.1:" + std::to_string(FreePort());
  return settings;
}

void DaemonFixture::SaveDaemonSettings(const Settings& settings) {
  ASSERT_TRUE(SaveSettings(dir_.Folder() + "KORVANT.CFG", settings, [](const std::string&) {}));
  ASSERT_TRUE(SaveOptions(dir_.Folder() + "KORVANT.INI", settings));
}

void DaemonFixture::StartDaemon(const QString& asUser, const QString& stderrFile) {
  const QStringList arguments{"--headless", "--data-dir", QString::fromStdString(dir_.Path().string())};
  // A forwarded channel would win over the file.
  daemon_.setProcessChannelMode(stderrFile.isEmpty() ? QProcess::ForwardedChannels : QProcess::ForwardedOutputChannel);
  // stderr reaches the file only in ForwardedOutputChannel mode, where stdout is forwarded and
  // stderr is not.
  if (!stderrFile.isEmpty()) daemon_.setStandardErrorFile(stderrFile);
  if (asUser.isEmpty()) {
    daemon_.start(KORVANT_BINARY, arguments);
  } else {
    // setpriv runs the binary with the real and effective user set to asUser, the group set to
    // nogroup and no supplementary groups, passing the same arguments.
    daemon_.start("setpriv", QStringList{"--reuid=" + asUser, "--regid=nogroup", "--clear-groups", KORVANT_BINARY} +
                                 arguments);
  }
  ASSERT_TRUE(daemon_.waitForStarted(10000));
}

std::vector<std::string> DaemonFixture::StoredMails(const std::string& marker) const {
  std::vector<std::string> texts;
  // Walks every *.ZOK file under MAIL. An unreadable file reads as empty text, so it never matches
  // a non-empty marker.
  for (const auto& path : ScanTree(dir_.Folder() + "MAIL", "*.ZOK")) {
    std::string text = ReadFileBytes(path).value_or("");
    if (text.find(marker) != std::string::npos) texts.push_back(std::move(text));
  }
  return texts;
}

ToolResult DaemonFixture::Tool(QStringList arguments) const {
  QProcess tool;
  tool.start(KORVANT_BINARY, arguments << "--data-dir" << QString::fromStdString(dir_.Path().string()));
  ToolResult result;
  // On a timeout, status stays -1 and out and err stay empty; a crash also gives status -1, but
  // with the output read.
  if (!tool.waitForFinished(40000)) return result;
  result.status = tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
  result.out = tool.readAllStandardOutput().toStdString();
  result.err = tool.readAllStandardError().toStdString();
  return result;
}

// A missing DEBUG.TXT reads as an empty log, so searches in it find nothing rather than fail.
std::string DaemonFixture::Log() const { return ReadFileBytes(dir_.Folder() + "DEBUG.TXT").value_or(""); }

}  // namespace korvant::testing
