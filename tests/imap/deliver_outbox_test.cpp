// The pieces of delivering into an IMAP mailbox that need no server: the outbox files and
// their markers, the INTERNALDATE a message gets, and how a refused APPEND is read.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "imap/arrival_date.h"
#include "imap/imap_client.h"
#include "imap/outbox_delivery.h"
#include "store/outbox.h"
#include "temp_folder.h"

namespace korvant {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kNow = 1765000000;  // 2025-12-06

TEST(Outbox, EntriesComeBackOldestFirstWithWhatTheyNeedAfterARestart) {
  testing::TempFolder dir("kvoutbox");
  const std::string folder = dir.Folder() + "OUTBOX/";
  {
    Outbox outbox(folder);
    outbox.Add("b@imap.test:143", OutboxFolder::Inbox, 1000, 0, "Message-ID: <one@x>\r\n\r\nfirst\r\n");
    outbox.Add("B@IMAP.test:143", OutboxFolder::Junk, 2000, 3, "Subject: no id\r\n\r\nsecond\r\n");
    outbox.Add("c@other.test:993", OutboxFolder::Inbox, 3000, 1, "Subject: elsewhere\r\n\r\nthird\r\n");
  }
  WriteFileAtomic(folder + "00000000000000000000-000000.OUT", "not an outbox file\r\n");
  Outbox outbox(folder);  // as after a restart
  const std::vector<OutboxEntry> all = outbox.Pending();
  ASSERT_EQ(all.size(), 3u);  // the stranger is left alone
  std::vector<OutboxEntry> forB = outbox.Pending("b@imap.test:143");
  ASSERT_EQ(forB.size(), 2u);
  EXPECT_EQ(forB[0].messageId, "<one@x>");
  EXPECT_EQ(forB[0].folder, OutboxFolder::Inbox);
  EXPECT_EQ(forB[0].internalDate, 1000);
  EXPECT_EQ(forB[1].folder, OutboxFolder::Junk);
  EXPECT_EQ(forB[1].level, 3);
  EXPECT_EQ(forB[1].messageId, "");
  EXPECT_EQ(outbox.Message(forB[1]), "Subject: no id\r\n\r\nsecond\r\n");
  EXPECT_EQ(forB[1].size, std::string("Subject: no id\r\n\r\nsecond\r\n").size());
  EXPECT_EQ(fs::status(forB[0].path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // An APPEND sent, then one confirmed with its UID: each state survives the next reading.
  outbox.MarkAttempt(forB[0]);
  outbox.MarkAppended(forB[1], 77, 12);
  forB = Outbox(folder).Pending("b@imap.test:143");
  EXPECT_TRUE(forB[0].attempted);
  EXPECT_FALSE(forB[0].appended);
  EXPECT_TRUE(forB[1].appended);
  EXPECT_EQ(forB[1].appendedValidity, 77u);
  EXPECT_EQ(forB[1].appendedUid, 12u);
  for (const OutboxEntry& entry : forB) outbox.Remove(entry);
  EXPECT_TRUE(outbox.Pending("b@imap.test:143").empty());
  EXPECT_TRUE(ScanTree(folder, "*.TRY").empty());
}

TEST(Outbox, TheMessageIsAppendedAsTheFilterWroteItWithoutTheHandOversDot) {
  EXPECT_EQ(AppendableText("Subject: [SPAM] x\r\nX-KORVANT-Status: 3\r\n\r\nbody\r\n.\r\n"),
            "Subject: [SPAM] x\r\nX-KORVANT-Status: 3\r\n\r\nbody\r\n");
  EXPECT_EQ(AppendableText("a\nb\n"), "a\r\nb\r\n");
  EXPECT_EQ(AppendableText("a\r\n..\r\n"), "a\r\n..\r\n");  // a body line, not the end
}

// A large message goes to the outbox as views of the filter's text; the bytes must be those
// of the joined text, wherever the pieces happen to be cut.
TEST(Outbox, AppendablePiecesGiveTheBytesOfTheJoinedText) {
  const std::vector<std::vector<std::string>> cases = {
      {"Subject: x\r\n\r\nbody\r\n.\r\n"},
      {"X-V: 1\r\n", "Subject: x\r\n\r\nbody\r\n", ".\r\n"},
      {"X-V: 1\r\n", "From: a\r\n", "Subject: [SPAM] x", "\r\n\r\nbody\r\n.\r\n"},  // a rewritten subject
      {"a\r\n\r", "\n.", "\r\n"},                                                           // the dot line cut apart
      {"a\r\n..\r\n"},
      {"a\nb\n"},
      {"a\r\nb"},
      {"a\rb\r\n.\r\n"},
      {".\r\n"},
      {"", "a\r\n", ""},
      {},
  };
  for (const auto& parts : cases) {
    std::string joined;
    TextPieces pieces;
    for (const std::string& part : parts) {
      joined += part;
      pieces.push_back(part);
    }
    std::string scratch, appended;
    for (std::string_view piece : AppendablePieces(pieces, scratch)) appended += piece;
    EXPECT_EQ(appended, AppendableText(joined)) << "pieces of " << joined;
  }
}

TEST(Outbox, AMessageInPiecesIsStoredAsIfJoined) {
  testing::TempFolder dir("korvant-outbox-pieces-");
  const std::string folder = dir.Path().string() + "/";
  Outbox outbox(folder);
  const std::string head = "Message-ID: <p@x>\r\nSubject: s\r\n\r\n";
  const OutboxEntry whole = outbox.Add("t@imap.test:143", OutboxFolder::Inbox, 1, 0, head + "body\r\n");
  const OutboxEntry cut = outbox.Add("t@imap.test:143", OutboxFolder::Inbox, 1, 0, TextPieces{"Message-ID: <p@", "x>\r\nSubject: s\r\n\r", "\nbody\r\n"});
  EXPECT_EQ(cut.digest, whole.digest);
  EXPECT_EQ(cut.size, whole.size);
  EXPECT_EQ(cut.messageId, "<p@x>");
  EXPECT_EQ(outbox.Message(cut), outbox.Message(whole));
}

TEST(ArrivalDate, TheFirstReceivedDateThenDateThenNow) {
  struct Case {
    const char* header;
    int64_t expected;
  };
  const Case cases[] = {
      {"Received: from a by b; Tue, 02 Dec 2025 10:00:00 +0100\r\n"
       "Received: from c by a; Mon, 01 Dec 2025 09:00:00 +0000\r\nDate: Sun, 30 Nov 2025 08:00:00 +0000\r\n",
       1764666000},
      {"Received: from a by b;\r\n\tTue, 02 Dec 2025 10:00:00 EST\r\n", 1764687600},  // folded, named zone
      {"Received: from a by b (no date at all)\r\nDate: Sun, 30 Nov 2025 08:00:00 +0000\r\n", 1764489600},
      {"Received: from a by b; Tue, 02 Dec 2031 10:00:00 +0000\r\nDate: 30 Nov 2025 08:00 +0000\r\n", 1764489600},
      {"Date: Thu, 01 Jan 1970 00:00:00 +0000\r\n", kNow},  // a clock that was never set
      {"Date: yesterday\r\n", kNow},
      {"Subject: nothing to go by\r\n", kNow},
  };
  for (const Case& c : cases) EXPECT_EQ(ArrivalDateOf(std::string(c.header) + "\r\nbody\r\n", kNow), c.expected) << c.header;
  // A Received line in the body is no header.
  EXPECT_EQ(ArrivalDateOf("Subject: x\r\n\r\nReceived: from a by b; Tue, 02 Dec 2025 10:00:00 +0000\r\n", kNow), kNow);
}

TEST(ArrivalDate, TheInternalDateFormReadsBackAsTheSameMoment) {
  EXPECT_EQ(FormatInternalDate(1764666000), "02-Dec-2025 09:00:00 +0000");
  EXPECT_EQ(FormatInternalDate(0), "01-Jan-1970 00:00:00 +0000");
  for (int64_t t : {int64_t{951782400}, int64_t{1764666000}, int64_t{4102444799}})
    EXPECT_EQ(ParseInternalDate(FormatInternalDate(t)), t);
}

TEST(AppendRefusal, ResponseCodesSayWhy) {
  const std::pair<const char*, AppendRefusal> cases[] = {
      {"NO [OVERQUOTA] Quota exceeded (mailbox for user is full)", AppendRefusal::OverQuota},
      {"NO [TRYCREATE] Mailbox doesn't exist: Junk", AppendRefusal::TryCreate},
      {"NO [TOOBIG] Mail size is larger than the maximum size allowed", AppendRefusal::TooBig},
      {"NO [CANNOT] Cannot APPEND to the spam folder", AppendRefusal::Cannot},
      {"NO [LIMIT] Too many messages", AppendRefusal::Cannot},
      {"NO Server busy", AppendRefusal::Other},
      {"BAD TOOBIG without brackets is only words", AppendRefusal::Other},
  };
  for (const auto& [answer, expected] : cases) EXPECT_EQ(AppendRefusalOf(answer), expected) << answer;
}

// A link in the outbox's place (made while korvant runs) would have the mail written wherever
// it points: the entry is refused with a message naming it, and nothing reaches the target.
TEST(Outbox, ALinkInTheOutboxsPlaceIsRefusedNotWrittenThrough) {
  testing::TempFolder dir("kvoutbox");
  fs::create_directories(dir.Folder() + "elsewhere");
  fs::create_directory_symlink(dir.Folder() + "elsewhere", dir.Folder() + "OUTBOX");
  try {
    Outbox(dir.Folder() + "OUTBOX/").Add("b@imap.test:143", OutboxFolder::Inbox, 1000, 0, "Subject: x\r\n\r\nbody\r\n");
    ADD_FAILURE() << "written through the link";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find(dir.Folder() + "OUTBOX is a symbolic link, which KORVANT does not follow"),
              std::string::npos)
        << e.what();
  }
  EXPECT_TRUE(fs::is_empty(dir.Folder() + "elsewhere"));
}

}  // namespace
}  // namespace korvant
