// A delivery target that misbehaves during APPEND: each case keeps the message in the
// outbox (memory bounded by the one message being sent), ends with one line saying why,
// and never takes the outbox's later messages hostage unless the target is unusable.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "fake_imap_server.h"
#include "fetch_test_support.h"
#include "imap/outbox_delivery.h"
#include "store/outbox.h"

namespace korvant {
namespace {

using testing::FakeImapServer;

constexpr const char* kTarget = "bob@127.0.0.1:143";

// Takes the digits after the last '{' of the command, so "APPEND \"INBOX\" () \"…\" {57}" gives
// 57, and a command with no brace gives 0.
size_t LiteralSize(const std::string& command) {
  const size_t open = command.rfind('{');
  return open == std::string::npos ? 0 : std::stoul(command.substr(open + 1));
}

// Reads the literal (and the line end after it) and confirms it with a UID.
bool TakeLiteral(FakeImapServer&, int fd, const std::string& tag, const std::string& command) {
  if (!FakeImapServer::Send(fd, "+ go ahead\r\n")) return false;
  // The two extra bytes are the CRLF that ends the APPEND line after the literal; a 57-byte
  // literal means reading 59 bytes.
  size_t left = LiteralSize(command) + 2;
  char chunk[65536];
  while (left > 0) {
    // Never asks for more than is left, so no byte of the client's next command is taken here.
    const ssize_t n = ::recv(fd, chunk, std::min(left, sizeof chunk), 0);
    // A closed or failed socket ends the exchange without a tagged reply.
    if (n <= 0) return false;
    left -= static_cast<size_t>(n);
  }
  return FakeImapServer::Send(fd, tag + " OK [APPENDUID 9 41] appended\r\n");
}

// The delivery's final failure text, its debug lines in order, and each command line the fake
// server recorded.
struct Outcome {
  std::string failure;
  std::vector<std::string> logs;
  std::vector<std::string> commands;
};

class DeliverBadInput : public ::testing::Test {
 protected:
  void AddMessage(const std::string& subject, OutboxFolder folder, size_t bodyBytes = 20) {
    // The fixed arrival time is what the APPEND date argument is checked against; the fourth
    // argument, 3 for Junk and 0 otherwise, is what the delivery log reports as the level, e.g.
    // "(level 0)".
    Outbox(Folder()).Add(kTarget, folder, 1764666000, folder == OutboxFolder::Junk ? 3 : 0,
                         "Message-ID: <" + subject + "@test>\r\nSubject: " + subject + "\r\n\r\n" +
                             std::string(bodyBytes, 'x') + "\r\n");
  }

  Outcome Deliver(FakeImapServer::Script script) {
    // Without non-synchronising literals the client must wait for "+" before the body, so every
    // refusal below arrives before any message bytes are sent.
    script.capabilities = "IMAP4rev1 UIDPLUS SPECIAL-USE LIST-EXTENDED";  // synchronising literals only
    FakeImapServer server(std::move(script));
    TOutboxDelivery delivery;
    // The object lives on this stack frame and its Failure() is read after the run ends.
    delivery.FreeOnTerminate = false;
    delivery.Username = "bob";
    delivery.Password = "builder";
    delivery.Host = "127.0.0.1";
    delivery.Port = server.Port();
    delivery.ReadTimeoutMs = 1500;
    delivery.OutboxFolderPath = Folder();
    delivery.TargetName = kTarget;
    Outcome outcome;
    // Captures outcome by reference; safe only because RunToEnd returns before outcome leaves this
    // function.
    delivery.Debug = [&](const std::string& line) { outcome.logs.push_back(line); };
    testing::RunToEnd(delivery, std::chrono::seconds(60));
    outcome.failure = delivery.Failure();
    outcome.commands = server.Commands();
    return outcome;
  }

  std::string Folder() const { return dir_.Folder() + "OUTBOX/"; }
  std::vector<OutboxEntry> Waiting() const { return Outbox(Folder()).Pending(); }

  testing::TempDir dir_{"kvdeliverbad"};
};

TEST_F(DeliverBadInput, RefusalsAndBrokenConnectionsKeepTheMailWithOneLineSayingWhy) {
  struct Case {
    const char* name;
    std::function<bool(FakeImapServer&, int, const std::string&, const std::string&)> answer;
    size_t bodyBytes;
    const char* why;
  };
  const Case cases[] = {
      {"continuation, then never reads",
       [](FakeImapServer& server, int fd, const std::string&, const std::string&) {
         FakeImapServer::Send(fd, "+ go ahead\r\n");
         while (!server.Stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
         return false;
       },
       size_t{24} << 20, "broke off"},
      {"closes in the middle of the literal",
       [](FakeImapServer&, int fd, const std::string&, const std::string&) {
         FakeImapServer::Send(fd, "+ go ahead\r\n");
         char chunk[1000];
         (void)::recv(fd, chunk, sizeof chunk, MSG_WAITALL);
         return false;
       },
       size_t{1} << 20, "broke off"},
      {"mailbox full",
       [](FakeImapServer&, int fd, const std::string& tag, const std::string&) {
         return FakeImapServer::Send(fd, tag + " NO [OVERQUOTA] Quota exceeded\r\n");
       },
       20, "is full"},
      {"no such folder",
       [](FakeImapServer&, int fd, const std::string& tag, const std::string&) {
         return FakeImapServer::Send(fd, tag + " NO [TRYCREATE] Mailbox doesn't exist\r\n");
       },
       20, "does not exist on the delivery target"},
      {"refused outright",
       [](FakeImapServer&, int fd, const std::string& tag, const std::string&) {
         return FakeImapServer::Send(fd, tag + " NO [CANNOT] Not allowed here\r\n");
       },
       20, "refused to take"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties what the previous case left, so each case starts with exactly two waiting messages.
    for (const OutboxEntry& entry : Waiting()) Outbox(Folder()).Remove(entry);
    AddMessage("first", OutboxFolder::Inbox, c.bodyBytes);
    AddMessage("second", OutboxFolder::Inbox);
    FakeImapServer::Script script;
    script.sendAppend = c.answer;
    const Outcome outcome = Deliver(script);
    EXPECT_NE(outcome.failure.find(c.why), std::string::npos) << outcome.failure;
    // Neither message was delivered, so the line must count both.
    EXPECT_NE(outcome.failure.find("2 message(s) wait in"), std::string::npos) << outcome.failure;
    // Oldest first, and nothing after a failure that concerns the whole target.
    size_t appends = 0;
    // Exactly one APPEND means the second message was never tried after the first one's failure.
    for (const std::string& command : outcome.commands) appends += command.find(" APPEND ") != std::string::npos;
    EXPECT_EQ(appends, 1u);
    const std::vector<OutboxEntry> waiting = Waiting();
    ASSERT_EQ(waiting.size(), 2u);
    EXPECT_TRUE(waiting[0].attempted);  // checked against the target before it is sent again
    EXPECT_EQ(waiting[0].messageId, "<first@test>");
  }
}

// A message the target will never take is set aside; the ones behind it still go.
TEST_F(DeliverBadInput, AMessageTooLargeForTheTargetIsSetAsideAndTheRestGoOn) {
  AddMessage("huge", OutboxFolder::Junk, 100000);
  AddMessage("small", OutboxFolder::Inbox);
  FakeImapServer::Script script;
  script.sendAppend = [](FakeImapServer& server, int fd, const std::string& tag, const std::string& command) {
    // 50000 lies between the 20-byte message and the 100000-byte one, so only "huge" is refused.
    if (LiteralSize(command) > 50000) return FakeImapServer::Send(fd, tag + " NO [TOOBIG] Message too large\r\n");
    return TakeLiteral(server, fd, tag, command);
  };
  const Outcome outcome = Deliver(script);
  // An empty failure shows a TOOBIG refusal does not fail the run.
  EXPECT_EQ(outcome.failure, "");
  EXPECT_TRUE(Waiting().empty());
  // The refused message is kept as a file ending in ".TOOBIG" under the outbox folder rather than
  // left pending.
  const std::vector<std::string> held = ScanTree(Folder(), "*.TOOBIG");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_NE(ReadFileBytes(held[0]).value_or("").find("Subject: huge"), std::string::npos);
  const std::string logs = testing::Joined(outcome.logs);
  // Matches the start of the refused message's byte count, which is over 100000 once headers are
  // added.
  EXPECT_NE(logs.find("refused the 100" ), std::string::npos) << logs;
  EXPECT_NE(logs.find("as too large ("), std::string::npos) << logs;
  EXPECT_NE(logs.find("Delivered message <small@test> (level 0) to bob@127.0.0.1:143 INBOX as UID 41"),
            std::string::npos)
      << logs;
  // The spam went to the Junk folder the server marks, with its keyword; clean mail unread.
  const std::string commands = testing::Joined(outcome.commands);
  // The Junk APPEND carries the $Junk keyword and a literal size starting with 100, and the INBOX
  // one carries an empty flag list.
  EXPECT_NE(commands.find("APPEND \"Junk\" ($Junk) \"02-Dec-2025 09:00:00 +0000\" {100"), std::string::npos) << commands;
  EXPECT_NE(commands.find("APPEND \"INBOX\" () \"02-Dec-2025 09:00:00 +0000\" {"), std::string::npos) << commands;
}

}  // namespace
}  // namespace korvant
