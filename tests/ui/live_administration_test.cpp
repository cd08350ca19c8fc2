// The desktop face owns the data folder and a tool's request arrives through its socket:
// the pages show the change at once, and it is saved before the tool gets its answer.
#include "desktop_fixture.h"

#include <QLineEdit>

#include <future>

#include "app/admin_socket.h"
#include "store/settings_file.h"

namespace korvant::ui::testing {
namespace {

class LiveAdministrationTest : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    ShowWindow();
    admin_ = std::make_unique<AdminServer>(*core_);
    ASSERT_TRUE(admin_->Listen());
  }
  void TearDown() override {
    admin_.reset();
    DesktopTest::TearDown();
  }

  // The tool's side runs on its own thread; this thread's event loop serves the socket.
  OwnerReply Ask(SettingsRequest request) {
    std::string whyNot;
    auto reply = std::async(std::launch::async, [&] { return AskOwner(folder_, request, whyNot); });
    EXPECT_TRUE(QTest::qWaitFor([&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                                20000));
    const std::optional<OwnerReply> answer = reply.get();
    EXPECT_TRUE(answer.has_value()) << whyNot;
    return answer.value_or(OwnerReply{});
  }

  std::unique_ptr<AdminServer> admin_;
};

TEST_F(LiveAdministrationTest, AnAddedAccountAppearsInTheGridAndIsSavedBeforeTheAnswer) {
  const OwnerReply reply = Ask({{"verb", "account add"}, {"host", "pop.example.test"}, {"port", "110"},
                                {"user", "ann"}, {"password", "secret"}, {"interval", "300"}});
  EXPECT_EQ(reply.status, 0) << reply.err;
  EXPECT_NE(reply.out.find("Added account #1: ann@pop.example.test:110"), std::string::npos) << reply.out;
  EXPECT_EQ(form_->Accounts()->Cell(1, 1), "pop.example.test");
  EXPECT_FALSE(core_->SettingsTimer().isActive()) << "no autosave is left to come";
  EXPECT_TRUE(core_->SettingsSaved());
  SettingsModel saved;
  ASSERT_EQ(LoadSettings(folder_ + "KORVANT.CFG", saved, [](const std::string&) {}), LoadResult::Loaded);
  ASSERT_EQ(saved.Snapshot().Accounts.size(), 1u);
  EXPECT_EQ(saved.Snapshot().Accounts[0].user, "ann");
}

TEST_F(LiveAdministrationTest, ASettingChangedOutsideShowsOnItsPageAndABadValueChangesNothing) {
  EXPECT_EQ(Ask({{"verb", "config set"}, {"name", "UsernameEdit"}, {"value", "ann"}}).status, 0);
  EXPECT_EQ(Find<QLineEdit>("UsernameEdit")->text(), "ann");

  const OwnerReply bad = Ask({{"verb", "config set"}, {"name", "PortEdit"}, {"value", "0"}});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("a port is a number from 1 to 4096"), std::string::npos) << bad.err;
  EXPECT_EQ(Ask({{"verb", "config get"}, {"name", "PortEdit"}}).out, Model().Snapshot().PortEdit + "\n");
}

}  // namespace
}  // namespace korvant::ui::testing
