// Shared pieces of the tests that run `korvant --headless` on a temporary data folder.
#pragma once

#include <gtest/gtest.h>

#include <QProcess>
#include <QString>
#include <QStringList>

#include <chrono>
#include <string>
#include <vector>

#include "fetch_test_support.h"
#include "store/settings.h"

namespace korvant::testing {

// The watchdog starts fetching only once the 32-bit tick is past five minutes.
std::chrono::seconds FirstPassWithin();

// What a korvant tool run said.
struct ToolResult {
  int status = -1;
  std::string out;
  std::string err;
};

// A daemon fixture: the data folder, the daemon process (stopped at the end) and its log.
class DaemonFixture : public ::testing::Test {
 protected:
  explicit DaemonFixture(const std::string& folderPrefix) : dir_(folderPrefix) {}

  void TearDown() override;

  // Settings that keep the daemon on this machine: its server on a port clear of other
  // tests' servers, no internet blacklists, and name look-ups to a loopback port where
  // nobody answers. Tests add their own changes before SaveDaemonSettings.
  static Settings LocalDaemonSettings();
  // Writes KORVANT.CFG and KORVANT.INI; a failure fails the test.
  void SaveDaemonSettings(const Settings& settings);

  // `asUser` empty: this test's own user. `stderrFile` empty: the daemon's stderr is the test's.
  void StartDaemon(const QString& asUser = {}, const QString& stderrFile = {});

  // Stored mails whose text holds `marker`; the default picks those fetched from outside
  // (not the generated welcome, statistics or notice mails).
  std::vector<std::string> StoredMails(const std::string& marker = "X-KORVANT-Received: from ") const;

  std::string Log() const;

  // Runs a korvant tool (`config`, `account`, ...) on the data folder.
  ToolResult Tool(QStringList arguments) const;

  TempDir dir_;
  QProcess daemon_;
};

}  // namespace korvant::testing
