// The ledger of accounts filtered in place: a file the previous version wrote is upgraded in
// place with every row kept, and the scan window and the sightings it gained work on it.
#include <gtest/gtest.h>

#include "base/sqlite_file.h"
#include "imap/imap_ledger.h"
#include "temp_folder.h"

namespace korvant {
namespace {

// The tables as the first version made them, with one mark and one move.
void WriteFirstVersion(const std::string& path) {
  SqliteFile file(path);
  file.Exec(
      "CREATE TABLE marks(account TEXT NOT NULL, folder TEXT NOT NULL, uidvalidity INTEGER NOT NULL,"
      " last_uid INTEGER NOT NULL, PRIMARY KEY(account, folder));"
      "CREATE TABLE moves(id INTEGER PRIMARY KEY, account TEXT NOT NULL, digest TEXT NOT NULL,"
      " message_id TEXT NOT NULL, sender TEXT NOT NULL, subject TEXT NOT NULL, level INTEGER NOT NULL,"
      " spam_index TEXT NOT NULL, indicators TEXT NOT NULL, headers TEXT NOT NULL,"
      " from_folder TEXT NOT NULL, from_validity INTEGER NOT NULL, from_uid INTEGER NOT NULL,"
      " to_folder TEXT NOT NULL, to_validity INTEGER NOT NULL, to_uid INTEGER NOT NULL, to_uid_floor INTEGER NOT NULL,"
      " state TEXT NOT NULL, moved_at TEXT NOT NULL, to_junk INTEGER NOT NULL);"
      "CREATE INDEX moves_digest ON moves(account, digest);"
      "CREATE INDEX moves_target ON moves(account, to_folder, to_uid);"
      "CREATE TABLE learned(account TEXT NOT NULL, digest TEXT NOT NULL, class INTEGER NOT NULL,"
      " folder TEXT NOT NULL, uid INTEGER NOT NULL, learned_at TEXT NOT NULL, PRIMARY KEY(account, digest));"
      "INSERT INTO marks VALUES('a', 'INBOX', 7, 40);"
      "INSERT INTO moves VALUES(1, 'a', 'd1', '<m@x>', 's', 'subj', 2, '12.00', '', '', 'INBOX', 7, 39, 'Junk', 9, 3, 0,"
      " 'moved', '2026-01-01 00:00:00', 1);"
      "INSERT INTO learned VALUES('a', 'd2', 1, 'Junk', 4, '2026-01-01 00:00:00');"
      "PRAGMA user_version=1;");
}

TEST(ImapLedger, AFileOfTheFirstVersionIsUpgradedInPlace) {
  testing::TempFolder dir("kvledger");
  const std::string path = dir.Folder() + "IMAP.DB";
  WriteFirstVersion(path);
  ImapLedger ledger(path);
  const std::optional<FolderMark> mark = ledger.Mark("a", "INBOX");
  ASSERT_TRUE(mark.has_value());
  EXPECT_EQ(mark->uidValidity, 7u);
  EXPECT_EQ(mark->lastUid, 40u);
  EXPECT_EQ(mark->scanEnd, 0u);
  const std::vector<MoveRecord> moved = ledger.Moved("a");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].toUid, 3u);
  EXPECT_EQ(moved[0].messageId, "<m@x>");
  EXPECT_EQ(moved[0].size, 0u);
  EXPECT_EQ(ledger.LearnedAs("a", "d2"), 1);

  // The scan window lives beside the mark: moving the mark keeps it until it is ended.
  ledger.SetScan("a", "INBOX", 1700000000, 90);
  ledger.SetMark("a", "INBOX", {7, 60});
  EXPECT_EQ(ledger.Mark("a", "INBOX")->scanEnd, 90u);
  EXPECT_EQ(ledger.Mark("a", "INBOX")->scanSince, 1700000000);
  ledger.SetScan("a", "INBOX", 0, 0);
  EXPECT_EQ(ledger.Mark("a", "INBOX")->scanEnd, 0u);
  EXPECT_EQ(ledger.Mark("a", "INBOX")->lastUid, 60u);

  // A sighting is found by digest, or by Message-ID and size when its digest is not known.
  ledger.RecordSightings("a", {{0, "Junk", "", "<old@x>", 120, 9, 5}, {0, "Junk", "d3", "<new@x>", 80, 9, 6}});
  EXPECT_EQ(ledger.FindSighting("a", "Junk", "zz", "<old@x>", 120)->uid, 5u);
  EXPECT_FALSE(ledger.FindSighting("a", "Junk", "zz", "<old@x>", 121));
  EXPECT_FALSE(ledger.FindSighting("a", "INBOX", "d3", "", 0));
  const std::optional<Sighting> found = ledger.FindSighting("a", "Junk", "d3", "", 0);
  ASSERT_TRUE(found.has_value());
  ledger.SetRescued(found->id);
  EXPECT_TRUE(ledger.FindSighting("a", "Junk", "d3", "", 0)->rescued);
  // Back in Junk at another UID: it can be rescued again.
  ledger.RecordSightings("a", {{0, "Junk", "d3", "<new@x>", 80, 9, 12}});
  const std::optional<Sighting> again = ledger.FindSighting("a", "Junk", "d3", "", 0);
  EXPECT_EQ(again->uid, 12u);
  EXPECT_FALSE(again->rescued);
  EXPECT_EQ(again->id, found->id);
}

// What the delivery appended is known to the INBOX watch: by its UID once the server said it,
// else by its bytes, once (a second copy of the same bytes at another UID is new mail). A file
// of the first version gains the table on its way up.
TEST(ImapLedger, AppendsOfTheDeliveryAreClaimedOnceByUidOrBytes) {
  testing::TempFolder dir("kvledger");
  const std::string path = dir.Folder() + "IMAP.DB";
  WriteFirstVersion(path);
  ImapLedger ledger(path);
  const int64_t withUid = ledger.RecordAppend("a", "d1", 100);
  ledger.SetAppendedUid(withUid, 7, 41);
  const int64_t withoutUid = ledger.RecordAppend("a", "d2", 200);
  EXPECT_EQ(ledger.RecordAppend("a", "d2", 200), withoutUid);  // an interrupted attempt's row is taken again
  const int64_t refused = ledger.RecordAppend("a", "d3", 300);
  ledger.ForgetAppend(refused);

  struct Case {
    const char* what;
    std::string account;
    uint32_t validity, uid;
    std::string digest;
    bool appended;
  };
  const Case cases[] = {
      {"known by its UID", "a", 7, 41, "other", true},
      {"known by its UID again", "a", 7, 41, "d1", true},
      {"its bytes without the UID the server gave", "a", 7, 50, "d1", false},
      {"another account", "b", 7, 42, "d2", false},
      {"known by its bytes, taking this UID", "a", 7, 42, "d2", true},
      {"the same place once more", "a", 7, 42, "d2", true},
      {"another copy of the same bytes", "a", 7, 43, "d2", false},
      {"refused by the server, so never appended", "a", 7, 44, "d3", false},
      {"mail of somebody else", "a", 7, 45, "d9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ledger.ClaimAppended(c.account, c.validity, c.uid, c.digest), c.appended) << c.what;
}

TEST(ImapLedger, AFileOfANewerVersionIsLeftUntouched) {
  testing::TempFolder dir("kvledger");
  const std::string path = dir.Folder() + "IMAP.DB";
  SqliteFile(path).Exec("PRAGMA user_version=99;");
  EXPECT_THROW(ImapLedger{path}, LedgerError);
}

}  // namespace
}  // namespace korvant
