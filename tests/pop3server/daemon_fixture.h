// The program folder of a `korvant --headless` daemon that serves POP3 on a free port to
// the tests' mail clients, with helpers to start and stop it and to read its log.
#pragma once

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/text.h"
#include "maildrop_fixture.h"
#include "pop3_client.h"
#include "store/settings.h"
#include "store/settings_file.h"

namespace korvant::testing {

constexpr const char* kUser = "alice";
constexpr const char* kPassword = "Wonder-Land1";

class DaemonFolderFixture : public ProgramFolderFixture {
 protected:
  void SetUp() override {
    ProgramFolderFixture::SetUp();
    port_ = FreeServerPort();
    ASSERT_GT(port_, 0);
    Settings settings;
    settings.PortEdit = std::to_string(port_);
    settings.UsernameEdit = kUser;
    settings.PasswordEdit = kPassword;
    settings.WelcomeSent = true;  // the maildrop holds only what a test puts there
    settings.DeliverStatistics = false;
    settings.DoVersionCheck = false;
    settings.AllowExternalConnection = false;  // it listens on every address; only loopback may use it
    ASSERT_TRUE(SaveSettings(Folder() + "KORVANT.CFG", settings, [](const std::string&) {}));
  }

  void TearDown() override {
    StopDaemon();
    ProgramFolderFixture::TearDown();
  }

  // `environment`: "NAME=value" entries added to this process's environment. Returns once
  // the daemon's server takes connections.
  void StartDaemon(const QStringList& environment = {}) {
    daemon_.setProcessChannelMode(QProcess::ForwardedChannels);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const auto& pair : environment) env.insert(pair.section('=', 0, 0), pair.section('=', 1));
    daemon_.setProcessEnvironment(env);
    daemon_.start(KORVANT_BINARY, {"--headless", "--data-dir", QString::fromStdString(dir_.string())});
    ASSERT_TRUE(daemon_.waitForStarted(10000));
    const std::string started = "POP3-server started on port " + std::to_string(port_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!Logged(started) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(Logged(started)) << "the daemon did not start its server";
  }

  void StopDaemon() {
    if (daemon_.state() == QProcess::NotRunning) return;
    ::kill(static_cast<pid_t>(daemon_.processId()), SIGTERM);
    EXPECT_TRUE(daemon_.waitForFinished(20000));
    EXPECT_EQ(daemon_.exitCode(), 0);
  }

  void ChangeSettings(const std::function<void(Settings&)>& change) {
    SettingsModel model;
    LoadSettings(Folder() + "KORVANT.CFG", model, [](const std::string&) {});
    Settings settings = model.Snapshot();
    change(settings);
    ASSERT_TRUE(SaveSettings(Folder() + "KORVANT.CFG", settings, [](const std::string&) {}));
  }

  bool LoggedWithin(const std::string& text, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!Logged(text) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return Logged(text);
  }

  // Only a whole log message counts, so a text does not match inside a longer entry.
  bool Logged(const std::string& text) {
    const auto bytes = ReadFileBytes((dir_ / "DEBUG.TXT").string());
    if (!bytes) return false;
    for (const auto& line : SplitLines(*bytes))
      if (line.ends_with("] " + text)) return true;
    return false;
  }

  int port_ = -1;
  QProcess daemon_;
};

}  // namespace korvant::testing
