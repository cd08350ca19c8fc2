#include "in_place_test_support.h"

#include <QCoreApplication>

#include <algorithm>

#include "base/text.h"
#include "shell.h"

namespace korvant::testing {

// Header lines, then the empty line that ends them, then a one-line body.
std::vector<std::string> LevelledMessage(const std::string& subject, int level) {
  return {"From: sender@example.test",
          "To: alice@example.test",
          "Subject: " + subject,
          "Message-ID: <" + subject + "@example.test>",
          "X-Test-Level: " + std::to_string(level),
          "",
          "The body of " + subject + "."};
}

void InPlaceFixture::SetUp() {
  if (!DovecotServer::Available()) GTEST_SKIP() << "needs dovecot and root";
  settings_.actions = {FilterAction::Deliver, FilterAction::Deliver, FilterAction::Store, FilterAction::Delete};
  settings_.learning = true;
}

void InPlaceFixture::TearDown() {
  // The thread is stopped before the server goes, since it still holds a connection to it.
  StopThread();
  server_.reset();
}

void InPlaceFixture::StartServer(DovecotServer::Options options) {
  // These two fields overwrite whatever the caller passed.
  options.imap = true;
  options.apop = false;
  server_ = std::make_unique<DovecotServer>(options);
  ASSERT_TRUE(server_->Running());
}

void InPlaceFixture::StartThread(const std::function<void(TImapInPlaceFilter&)>& adjust) {
  thread_ = std::make_unique<TImapInPlaceFilter>();
  TImapInPlaceFilter& t = *thread_;
  t.Username = "alice";
  t.Password = server_->Account().password;
  t.Host = "127.0.0.1";
  t.Port = server_->ImapPort();
  t.AccountName = "alice@127.0.0.1:" + std::to_string(t.Port);
  t.LedgerPath = dir_.Folder() + "IMAP.DB";
  t.IntervalSeconds = 300;  // only IDLE can make anything happen sooner
  t.FirstRetrySeconds = 1;
  t.ReadTimeoutMs = 10000;
  t.Debug = [this](const std::string& line) { logs_.push_back(line); };
  t.Filter = [this](const std::string& text, TImapInPlaceFilter::VerdictCallback done) {
    ++judged_;
    InPlaceVerdict verdict;
    verdict.judged = true;
    // The level is clamped to 0..3, so "X-Test-Level: 7" judges as 3 and a missing or non-numeric
    // value as 0; level 2 gives spam index "20.00".
    const int level = std::clamp(std::atoi(FirstHeaderValue(text, "X-Test-Level").c_str()), 0, 3);
    verdict.level = static_cast<SpamLevel>(level);
    verdict.spamIndex = std::to_string(level * 10) + ".00";
    verdict.headerLines = {"X-KORVANT-Status: level " + std::to_string(level)};
    done(verdict);
  };
  t.Learn = [this](const std::string& text, bool spam) {
    learned_.emplace_back(FirstHeaderValue(text, "Subject"), spam);
    return std::string(spam ? "learned as spam" : "learned as ham");
  };
  // Settings are returned by value on each call, so a test can change `settings_` while the thread
  // runs and the next call sees it.
  t.CurrentSettings = [this] { return settings_; };
  // `adjust` runs before `start`, so whatever it sets is in place when the thread begins.
  if (adjust) adjust(t);
  t.start();
}

void InPlaceFixture::StopThread() {
  if (!thread_) return;
  thread_->Stop();
  // The result of the wait is not checked, and `wait()` then blocks until the thread has ended.
  WaitFor([&] { return thread_->isFinished(); }, 60);
  thread_->wait();
  thread_.reset();
}

bool InPlaceFixture::WaitFor(const std::function<bool()>& done, int seconds) {
  return WaitUntil(done, std::chrono::seconds(seconds));
}

size_t InPlaceFixture::LogCount(const std::string& part) const {
  // A line counts once even if it holds `part` several times.
  return static_cast<size_t>(
      std::count_if(logs_.begin(), logs_.end(), [&](const std::string& line) { return line.find(part) != std::string::npos; }));
}

bool InPlaceFixture::WaitForLog(const std::string& part, int seconds) {
  return WaitFor([&] { return LogCount(part) > 0; }, seconds);
}

std::string InPlaceFixture::AllLogs() const {
  std::string all;
  for (const std::string& line : logs_) all += line + "\n";
  return all;
}

namespace {
std::string UserScript() { return std::string(KORVANT_SOURCE_DIR) + "/tests/imap/imap_user.py"; }
}  // namespace

bool InPlaceFixture::User(const std::vector<std::string>& arguments) {
  // Each argument is shell-quoted, and the output is thrown away; only the exit status decides.
  std::string command = "python3 " + ShellQuoted(UserScript()) + " " + std::to_string(server_->ImapPort());
  for (const std::string& argument : arguments) command += " " + ShellQuoted(argument);
  return RunShell(command + " >/dev/null 2>&1").status == 0;
}

std::vector<std::string> InPlaceFixture::Listing(const std::string& folder) {
  const ShellOutput run = RunShell("python3 " + ShellQuoted(UserScript()) + " " + std::to_string(server_->ImapPort()) +
                                   " list " + ShellQuoted(folder) + " 2>&1");
  // `EXPECT` rather than `ASSERT`, so a failed listing still returns whatever lines it printed.
  EXPECT_EQ(run.status, 0) << run.out;
  std::vector<std::string> lines;
  for (std::string& line : SplitLines(run.out)) {
    if (!line.empty()) lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<std::string> InPlaceFixture::Subjects(const std::string& folder) {
  std::vector<std::string> subjects;
  // The subject is the text after the last tab, and sorting makes the result independent of UID
  // order.
  for (const std::string& line : Listing(folder)) subjects.push_back(line.substr(line.rfind('\t') + 1));
  std::sort(subjects.begin(), subjects.end());
  return subjects;
}

std::string InPlaceFixture::Body(const std::string& folder, const std::string& subject) {
  // The exit status is ignored here; only standard output is returned.
  return RunShell("python3 " + ShellQuoted(UserScript()) + " " + std::to_string(server_->ImapPort()) + " body " +
                  ShellQuoted(folder) + " " + ShellQuoted(subject))
      .out;
}

}  // namespace korvant::testing
