// A thread filtering a real Dovecot's INBOX in place, with a stand-in filter whose verdict a
// message carries in its "X-Test-Level" header, a recording learner, and a python imaplib
// client that plays the user.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fetch_test_support.h"
#include "imap/in_place_filter.h"

namespace korvant::testing {

// A message with this subject whose stand-in verdict is `level`.
std::vector<std::string> LevelledMessage(const std::string& subject, int level);

class InPlaceFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts Dovecot with IMAP; the options' `imap` is set here.
  void StartServer(DovecotServer::Options options = {});
  // A thread for alice's account, not yet started; `adjust` may change it first.
  void StartThread(const std::function<void(TImapInPlaceFilter&)>& adjust = nullptr);
  void StopThread();
  bool WaitForLog(const std::string& part, int seconds = 30);
  bool WaitFor(const std::function<bool()>& done, int seconds = 30);
  size_t LogCount(const std::string& part) const;
  std::string AllLogs() const;

  // The user's side, through python imaplib: "move", "copy", "delete", "mark-deleted"; true
  // when it worked.
  bool User(const std::vector<std::string>& arguments);
  // "UID\tflags\tsubject" per message of the folder.
  std::vector<std::string> Listing(const std::string& folder);
  std::vector<std::string> Subjects(const std::string& folder);
  std::string Body(const std::string& folder, const std::string& subject);

  TempDir dir_{"kvinplace"};
  std::unique_ptr<DovecotServer> server_;
  std::unique_ptr<TImapInPlaceFilter> thread_;
  InPlaceSettings settings_;
  std::vector<std::string> logs_;
  std::vector<std::pair<std::string, bool>> learned_;  // subject, as spam
  int judged_ = 0;
};

}  // namespace korvant::testing
