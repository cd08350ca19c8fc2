// A daemon's data folder beside a real Dovecot that speaks IMAP (and POP3) on ports the
// account tool takes (1..4096): the fixture of the tests that run korvant against it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "daemon_test_support.h"

namespace korvant::testing {

class ImapDaemonFixture : public DaemonFixture {
 protected:
  explicit ImapDaemonFixture(const std::string& folderPrefix, std::vector<std::string> moreUsers = {})
      : DaemonFixture(folderPrefix), moreUsers_(std::move(moreUsers)) {}

  void SetUp() override {
    if (!DovecotServer::Available()) GTEST_SKIP() << "needs dovecot and root";
    DovecotServer::Options options;
    options.apop = false;
    options.imap = true;
    options.firstPort = 2000;
    options.lastPort = 4096;
    options.moreUsers = moreUsers_;
    server_ = std::make_unique<DovecotServer>(options);
    ASSERT_TRUE(server_->Running());
  }

  void TearDown() override {
    DaemonFixture::TearDown();
    server_.reset();
  }

  // A korvant tool run with words instead of a list.
  ToolResult Run(const std::string& arguments) const {
    return DaemonFixture::Tool(QString::fromStdString(arguments).split(' ', Qt::SkipEmptyParts));
  }

  std::unique_ptr<DovecotServer> server_;

 private:
  std::vector<std::string> moreUsers_;
};

}  // namespace korvant::testing
