// The IMAP client against a real Dovecot on loopback: log-in, folders, fetching without
// marking read, moving with and without MOVE and UIDPLUS, IDLE, STARTTLS and names outside
// ASCII.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "fetch_test_support.h"
#include "imap/imap_client.h"
#include "imap/mailbox_name.h"

namespace korvant {
namespace {

using testing::DovecotServer;
using testing::TestCertificates;

// Delivered in this order, the three messages get UIDs 1, 2 and 3 in INBOX, so uidNext is 4. The
// third has no Message-ID.
const std::vector<std::vector<std::string>> kThree = {
    {"From: a@example.test", "Subject: first", "Message-ID: <1@example.test>", "", "one"},
    {"From: b@example.test", "Subject: second", "Message-ID: <2@example.test>", "", "two"},
    {"From: c@example.test", "Subject: third", "", "three"},
};

// The capability and folder strings are passed on unchanged. Tests that hide extensions pass the
// list from CapabilitiesWithout here.
DovecotServer::Options ImapServer(std::string capability = {}, std::string folders = {}) {
  DovecotServer::Options options;
  options.apop = false;
  options.imap = true;
  options.imapCapability = std::move(capability);
  options.imapFolders = std::move(folders);
  return options;
}

// What Dovecot 2.3 announces, less the extensions a test hides.
std::string CapabilitiesWithout(const std::vector<std::string>& hidden) {
  const std::vector<std::string> all = {"IMAP4rev1", "SASL-IR",     "LOGIN-REFERRALS", "ID",      "ENABLE",
                                        "IDLE",      "LITERAL+",    "NAMESPACE",       "UIDPLUS", "LIST-EXTENDED",
                                        "MOVE",      "SPECIAL-USE", "CHILDREN",        "UNSELECT"};
  std::string list;
  for (const std::string& capability : all) {
    // Joins with single spaces and no leading space. Hiding {"MOVE", "UIDPLUS"} drops just those
    // two words. A hidden name that is not in the list changes nothing.
    if (std::find(hidden.begin(), hidden.end(), capability) == hidden.end()) list += (list.empty() ? "" : " ") + capability;
  }
  return list;
}

class ImapClientDovecot : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here stops the test body on machines without dovecot or root, so those tests are
    // reported as skipped rather than failed.
    if (!DovecotServer::Available()) GTEST_SKIP() << "needs dovecot and root";
  }

  // Sets the account and read timeout before Connect. A refused log-in comes out of this helper as
  // an exception, which the wrong-password test catches.
  static void LogIn(ImapClient& client, const DovecotServer& server, const std::string& password = "wonderland") {
    client.SetAccount("alice", password, "127.0.0.1", server.ImapPort());
    client.SetReadTimeout(10000);
    client.Connect(10000);
  }

  static std::vector<ImapMessageInfo> Infos(ImapClient& client) {
    std::vector<ImapMessageInfo> infos;
    // "1:*" covers every message in the selected folder. Each reported info is collected in the
    // order the callback receives it.
    client.ListMessages("1:*", [&](const ImapMessageInfo& info) { infos.push_back(info); });
    return infos;
  }
};

TEST_F(ImapClientDovecot, LogsInFindsSpecialUseFoldersFetchesUnreadAndMovesWithNewUids) {
  DovecotServer server(ImapServer());
  ASSERT_TRUE(server.Running());
  server.Deliver(kThree);
  ImapClient client;
  LogIn(client, server);
  ASSERT_TRUE(client.Connected());
  // Has is asked for "idle" in lower case, so this also checks that capability names match
  // regardless of case.
  EXPECT_TRUE(client.Has("idle") && client.Has("MOVE") && client.Has("UIDPLUS"));

  const std::vector<ImapFolder> folders = client.ListFolders();
  auto folder = [&](const std::string& name) {
    return std::find_if(folders.begin(), folders.end(), [&](const ImapFolder& f) { return f.name == name; });
  };
  ASSERT_NE(folder("Junk"), folders.end());
  EXPECT_TRUE(folder("Junk")->Has("\\Junk"));
  EXPECT_TRUE(folder("Trash")->Has("\\Trash"));
  EXPECT_NE(folder("INBOX"), folders.end());

  const ImapMailbox inbox = client.Select("INBOX");
  EXPECT_EQ(inbox.exists, 3u);
  EXPECT_EQ(inbox.uidNext, 4u);
  EXPECT_NE(inbox.uidValidity, 0u);
  EXPECT_TRUE(inbox.keywords);

  std::vector<ImapMessage> fetched;
  client.FetchMessages("1:*", [&](ImapMessage&& m) { fetched.push_back(std::move(m)); });
  ASSERT_EQ(fetched.size(), 3u);
  EXPECT_EQ(fetched[1].info.uid, 2u);
  EXPECT_EQ(fetched[1].text, "From: b@example.test\r\nSubject: second\r\nMessage-ID: <2@example.test>\r\n\r\ntwo\r\n");
  EXPECT_FALSE(fetched[1].truncated);
  // BODY.PEEK: nothing became read.
  for (const ImapMessageInfo& info : Infos(client)) EXPECT_FALSE(info.HasFlag("\\Seen")) << info.uid;

  // The $Junk keyword is set before the move, so the later check can see that it travelled with
  // the message into Junk.
  client.AddFlags("2", "($Junk)");
  const ImapMoveResult moved = client.Move("2", "Junk");
  EXPECT_FALSE(moved.originalsLeftDeleted);
  ASSERT_EQ(moved.copied.targetUids.size(), 1u);
  // targetUids maps source UID 2 to UID 1 in Junk, the folder's first message. Junk's uidNext of 2
  // agrees.
  EXPECT_EQ(moved.copied.targetUids.at(2), 1u);
  EXPECT_EQ(client.Status("Junk").uidNext, 2u);
  EXPECT_EQ(client.Select("Junk").exists, 1u);
  const std::vector<ImapMessageInfo> junk = Infos(client);
  ASSERT_EQ(junk.size(), 1u);
  EXPECT_TRUE(junk[0].HasFlag("$Junk"));
  client.Logout();
  // Only messages 1 and 3 are left in INBOX after the move, hence the count of 2.
  EXPECT_EQ(server.MessageCount(), 2);
  EXPECT_EQ(server.FolderTexts("Junk").size(), 1u);
}

// Without MOVE the client copies, flags and expunges exactly what it moved (UIDPLUS); without
// UIDPLUS too it never sends a plain EXPUNGE, which would take the message the user marked.
TEST_F(ImapClientDovecot, WithoutMoveOnlyTheMovedMessagesGoAndTheUsersDeletedOneSurvives) {
  struct Row {
    const char* name;
    std::vector<std::string> hidden;
    bool leftDeleted;
  } rows[] = {
      {"no MOVE", {"MOVE"}, false},
      {"no MOVE, no UIDPLUS", {"MOVE", "UIDPLUS"}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a fresh server, so the \Deleted flag and the Junk count never carry over
    // between rows.
    DovecotServer server(ImapServer(CapabilitiesWithout(row.hidden)));
    ASSERT_TRUE(server.Running());
    server.Deliver(kThree);
    ImapClient client;
    LogIn(client, server);
    EXPECT_FALSE(client.Has("MOVE"));
    client.Select("INBOX");
    // With UIDPLUS the client expunges only UID 3, leaving 1 and 2, and the user's \Deleted
    // message survives. Without it, UID 3 stays flagged and the list is still 1, 2, 3.
    client.AddFlags("1", "(\\Deleted)");  // the user's, made elsewhere
    const ImapMoveResult moved = client.Move("3", "Junk");
    EXPECT_EQ(moved.originalsLeftDeleted, row.leftDeleted);
    std::vector<uint32_t> left;
    for (const ImapMessageInfo& info : Infos(client)) left.push_back(info.uid);
    EXPECT_EQ(left, row.leftDeleted ? std::vector<uint32_t>({1, 2, 3}) : std::vector<uint32_t>({1, 2}));
    client.Logout();
    EXPECT_EQ(server.FolderTexts("Junk").size(), 1u);
  }
}

TEST_F(ImapClientDovecot, IdleReportsADeliveryAtOnce) {
  DovecotServer server(ImapServer());
  ASSERT_TRUE(server.Running());
  ImapClient client;
  LogIn(client, server);
  client.Select("INBOX");
  client.StartIdle();
  // Before any delivery, a 300 ms wait must report no change. This shows that the later true comes
  // from the delivery.
  EXPECT_FALSE(client.WaitInIdle(300));
  // The delivery arrives from another thread 300 ms into the 20 s wait. Finishing in under 10 s
  // shows the server's report woke the client, not the timeout.
  std::thread deliver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    server.Deliver({kThree[0]});
  });
  const auto start = std::chrono::steady_clock::now();
  const bool changed = client.WaitInIdle(20000);
  deliver.join();
  EXPECT_TRUE(changed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // IDLE has to end before other commands can go to the server, so the listing comes after
  // EndIdle.
  client.EndIdle();
  EXPECT_EQ(Infos(client).size(), 1u);
  client.Logout();
}

TEST_F(ImapClientDovecot, NamesOutsideAsciiTravelAsModifiedUtf7) {
  DovecotServer server(ImapServer());
  ASSERT_TRUE(server.Running());
  ImapClient client;
  LogIn(client, server);
  // The two bytes outside ASCII become a base64 run between & and -, and the plain & becomes &-,
  // as modified UTF-7 writes them; DisplayMailboxName must turn the listed name back into the same
  // bytes.
  const std::string name = EncodeMailboxName("Unerw\xc3\xbcnscht & Co");
  EXPECT_EQ(name, "Unerw&APw-nscht &- Co");
  client.Create(name);
  const std::vector<ImapFolder> folders = client.ListFolders();
  EXPECT_TRUE(std::any_of(folders.begin(), folders.end(),
                          [](const ImapFolder& f) { return DisplayMailboxName(f.name) == "Unerw\xc3\xbcnscht & Co"; }));
  EXPECT_EQ(client.Select(name).exists, 0u);
  client.Logout();
}

TEST_F(ImapClientDovecot, AWrongPasswordIsTheServersRefusalAndAPasswordWithQuotesLogsIn) {
  {
    DovecotServer server(ImapServer());
    ASSERT_TRUE(server.Running());
    ImapClient client;
    try {
      LogIn(client, server, "wrong");
      FAIL() << "logged in with a wrong password";
    } catch (const EMailReplyError& refusal) {
      // The error text must carry the server's own response code, so the refusal is shown as
      // Dovecot's.
      EXPECT_NE(std::string(refusal.what()).find("NO [AUTHENTICATIONFAILED]"), std::string::npos) << refusal.what();
    }
    // After a refused log-in the client counts as not connected.
    EXPECT_FALSE(client.Connected());
  }
  // A password with quotes and a backslash.
  DovecotServer::Options options = ImapServer();
  // The quotes and backslash must reach the server unchanged for Dovecot to accept this password.
  options.password = "a \"quoted\" \\ pass";
  DovecotServer server(options);
  ASSERT_TRUE(server.Running());
  ImapClient client;
  LogIn(client, server, options.password);
  EXPECT_TRUE(client.Connected());
  client.Logout();
}

TEST_F(ImapClientDovecot, StartTlsChecksTheCertificateBeforeAnyLogIn) {
  if (!TestCertificates::Available()) GTEST_SKIP() << "needs openssl";
  ASSERT_TRUE(TestCertificates::Get().Made());
  DovecotServer::Options options = ImapServer();
  options.tlsCertificate = TestCertificates::Get().File("loopback.pem");
  options.tlsKey = TestCertificates::Get().File("loopback.key");
  DovecotServer server(options);
  ASSERT_TRUE(server.Running());
  {
    ImapClient client;
    client.SetSecurity(AccountSecurity::StartTls, false,
                       LoadCaCertificates({TestCertificates::Get().File("ca.pem")}).certificates);
    LogIn(client, server);
    EXPECT_TRUE(client.Connected());
    client.Logout();
  }
  ImapClient untrusting;
  untrusting.SetSecurity(AccountSecurity::StartTls, false);
  // Without the test CA the server's certificate cannot be verified, so the client fails before
  // logging in.
  EXPECT_THROW(LogIn(untrusting, server), EMailCertificateError);
  // find and rfind return the same position only when the line appears at most once. That one
  // log-in is the trusting client's, so the untrusting client never sent credentials.
  EXPECT_EQ(server.Log().find("Login: user=<alice>"), server.Log().rfind("Login: user=<alice>"));
}

}  // namespace
}  // namespace korvant
