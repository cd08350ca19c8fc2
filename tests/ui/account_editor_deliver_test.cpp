// The account editor's "Deliver to": the local mail client or one of the delivery targets,
// offered only to an account whose mail is fetched.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ui/account_editor.h"

namespace korvant::ui {
namespace {

Account Target(const std::string& user) {
  Account target{"imap.example.org", "993", user, "pw", 60};
  target.kind = AccountKind::Imap;
  target.imapMode = ImapMode::Deliver;
  return target;
}

TEST(AccountEditorDeliver, OffersTheTargetsToFetchedAccountsOnly) {
  const Account pop{"pop.example.org", "110", "old", "pw", 300};
  Account inPlace{"imap.example.org", "993", "ida", "pw", 60};
  inPlace.kind = AccountKind::Imap;
  const std::vector<Account> accounts{Target("ben"), inPlace, Target("cid"), pop};
  TAccountEditorForm editor;
  std::vector<Account> saved;
  editor.onSave = [&](int, const Account& account) { saved.push_back(account); };
  editor.accountList = [&] { return accounts; };

  Account delivering = pop;
  delivering.deliverTo = "cid@imap.example.org:993";
  editor.EditAccount(4, delivering);
  // The local mail client, ben, ida (filtered in place: its INBOX takes deliveries too), cid.
  ASSERT_EQ(editor.DeliverToBox->count(), 4);
  EXPECT_EQ(editor.DeliverToBox->itemText(0), "local mail client");
  EXPECT_EQ(editor.DeliverToBox->itemText(2), "ida@imap.example.org:993");
  EXPECT_EQ(editor.DeliverToBox->currentText(), "cid@imap.example.org:993");
  EXPECT_TRUE(editor.DeliverToBox->isEnabled());
  editor.DeliverToBox->setCurrentIndex(1);
  editor.ButtonClick(editor.SaveButton);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved.back().deliverTo, "ben@imap.example.org:993");

  // A target that went away is still shown, so saving does not silently change where mail goes.
  delivering.deliverTo = "gone@imap.example.org:993";
  editor.EditAccount(4, delivering);
  EXPECT_EQ(editor.DeliverToBox->currentText(), "gone@imap.example.org:993 (no such target now)");

  // Made an IMAP account: one filtered in place keeps its mail on its server, so nothing is
  // delivered; one fetched keeps its target.
  const auto saveAsImap = [&](ImapMode mode) {
    editor.EditAccount(4, delivering);
    editor.ImapButton->setChecked(true);
    editor.ImapModeBox->setCurrentIndex(editor.ImapModeBox->findData(static_cast<int>(mode)));
    const bool offered = editor.DeliverToBox->isEnabled();
    editor.ButtonClick(editor.SaveButton);
    return std::make_pair(offered, saved.back().deliverTo);
  };
  EXPECT_EQ(saveAsImap(ImapMode::Filter), std::make_pair(false, std::string()));
  EXPECT_EQ(saveAsImap(ImapMode::Deliver), std::make_pair(false, std::string()));
  EXPECT_EQ(saveAsImap(ImapMode::Fetch), std::make_pair(true, std::string("gone@imap.example.org:993")));
}

}  // namespace
}  // namespace korvant::ui
