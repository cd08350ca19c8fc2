// The ledger of accounts filtered in place: a file the previous version wrote is upgraded in
// place with every row kept, and the scan window and the sightings it gained work on it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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

// An upgraded file keeps the user's moves seen while learning was off, and which sorted mail
// was looked at and which request was carried out.
TEST(ImapLedger, AnUpgradedFileKeepsHeldMovesAndWhatSortedMailWasLookedAt) {
  testing::TempFolder dir("kvledger");
  const std::string path = dir.Folder() + "IMAP.DB";
  WriteFirstVersion(path);
  ImapLedger ledger(path);
  ledger.HoldMove({0, "a", "Junk", 9, 5, "<s@x>", true});
  ledger.HoldMove({0, "a", "INBOX", 7, 41, "<h@x>", false});
  ledger.HoldMove({0, "a", "Junk", 9, 5, "<s@x>", true});  // the same move seen again counts once
  ledger.HoldMove({0, "b", "INBOX", 7, 41, "", false});
  const std::vector<HeldMove> held = ledger.HeldMoves("a");
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].folder, "INBOX");
  EXPECT_FALSE(held[0].spam);
  EXPECT_EQ(held[1].messageId, "<s@x>");
  EXPECT_TRUE(held[1].spam);
  EXPECT_EQ(held[1].uidValidity, 9u);
  ledger.ForgetHeldMove(held[0].id);
  EXPECT_EQ(ledger.HeldMoves("a").size(), 1u);

  EXPECT_FALSE(ledger.SortedLookedAt("a", "INBOX", 7, 40));
  ledger.RecordSortedLookedAt("a", "INBOX", 7, 40, "left out");
  EXPECT_TRUE(ledger.SortedLookedAt("a", "INBOX", 7, 40));
  EXPECT_FALSE(ledger.SortedLookedAt("a", "INBOX", 8, 40));  // renumbered: another message
  EXPECT_EQ(ledger.SortedRequestDone("a"), 0);
  ledger.SetSortedRequestDone("a", 1781000000);
  EXPECT_EQ(ledger.SortedRequestDone("a"), 1781000000);
  EXPECT_EQ(ledger.SortedRequestDone("b"), 0);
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

// A row in `state`, written `daysAgo` days ago (moved_at set behind the ledger's back).
int64_t MoveAged(ImapLedger& ledger, const std::string& path, const std::string& folder, MoveState state, int daysAgo,
                 uint32_t toUid = 0) {
  std::vector<MoveRecord> rows(1);
  rows[0].account = "a";
  rows[0].digest = "d" + std::to_string(toUid) + folder + MoveStateText(state) + std::to_string(daysAgo);
  rows[0].fromFolder = "INBOX";
  rows[0].toFolder = folder;
  rows[0].toValidity = 9;
  rows[0].toUid = toUid;
  ledger.BeginMoves(rows);
  rows[0].state = state;
  ledger.FinishMoves(rows);
  SqliteFile file(path);
  SqliteStatement age(file, "UPDATE moves SET moved_at = ?2 WHERE id = ?1");
  age.Bind(1, rows[0].id).Bind(2, LedgerCutoff(daysAgo)).Run();
  return rows[0].id;
}

// Settled rows and sightings older than the keep go; what still stands (a message KORVANT keeps
// in Junk, however old) stays.
TEST(ImapLedger, PruningDropsWhatNoLongerSaysAnything) {
  testing::TempFolder dir("kvledger");
  const std::string path = dir.Folder() + "IMAP.DB";
  ImapLedger ledger(path);
  struct Row {
    const char* folder;
    MoveState state;
    int daysAgo;
    bool kept;
  } rows[] = {
      {"Junk", MoveState::Moved, 400, true},      // still in Junk: listed as spam
      {"Junk", MoveState::Gone, 91, false},
      {"Junk", MoveState::Gone, 89, true},
      {"Junk", MoveState::Rescued, 120, false},
      {"Trash", MoveState::Released, 100, false},
      {"Trash", MoveState::Released, 10, true},
      {"Junk", MoveState::Copied, 200, true},     // unfinished: the next start settles it
  };
  std::vector<int64_t> ids;
  for (const Row& row : rows) ids.push_back(MoveAged(ledger, path, row.folder, row.state, row.daysAgo));
  ledger.RecordSightings("a", {{0, "INBOX", "s1", "<1@x>", 10, 7, 1}, {0, "Junk", "s2", "<2@x>", 20, 9, 2}});
  {
    SqliteFile file(path);
    SqliteStatement age(file, "UPDATE sightings SET seen_at = ?1 WHERE digest = 's1'");
    age.Bind(1, LedgerCutoff(95)).Run();
  }
  const int64_t oldAppend = ledger.RecordAppend("a", "d-old", 10);
  ledger.SetAppendedUid(oldAppend, 7, 3);
  ledger.RecordAppend("a", "d-new", 10);
  {
    SqliteFile file(path);
    SqliteStatement age(file, "UPDATE delivered_appends SET appended_at = ?1 WHERE digest = 'd-old'");
    age.Bind(1, LedgerCutoff(95)).Run();
  }
  const LedgerPruned pruned = ledger.Prune("a", LedgerCutoff(kLedgerKeepDays));
  EXPECT_EQ(pruned.moves, 3u);
  EXPECT_EQ(pruned.sightings, 1u);
  EXPECT_EQ(pruned.appends, 1u);
  EXPECT_FALSE(ledger.ClaimAppended("a", 7, 3, "d-old"));
  EXPECT_TRUE(ledger.ClaimAppended("a", 7, 4, "d-new"));
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ledger.Find(ids[i]).has_value(), rows[i].kept);
  }
  EXPECT_FALSE(ledger.FindSighting("a", "INBOX", "s1", "", 0));
  EXPECT_TRUE(ledger.FindSighting("a", "Junk", "s2", "", 0));

  // What the server no longer holds leaves the list; its row is removed once old enough.
  ledger.MarkGone({ids[0]});
  EXPECT_TRUE(ledger.Moved("a").empty());
  EXPECT_EQ(ledger.MovedOrCopied("a").size(), 1u);  // the unfinished copy
  EXPECT_EQ(ledger.Prune("a", LedgerCutoff(kLedgerKeepDays)).moves, 1u);

  // Beyond the bound the oldest sightings go first.
  std::vector<Sighting> many;
  for (uint32_t uid = 1; uid <= 30; ++uid) many.push_back({0, "INBOX", "m" + std::to_string(uid), "", 5, 7, uid});
  ledger.RecordSightings("a", many);
  ledger.Prune("a", LedgerCutoff(kLedgerKeepDays), 10);
  EXPECT_EQ(ledger.SightingsIn("a", "INBOX").size() + ledger.SightingsIn("a", "Junk").size(), 10u);
  EXPECT_TRUE(ledger.FindSighting("a", "INBOX", "m30", "", 0));
  EXPECT_FALSE(ledger.FindSighting("a", "INBOX", "m1", "", 0));
}

// Two accounts' threads open a new ledger at the same moment (and upgrade it, and write): each
// waits its turn, none fails with "database is locked" or a column made twice.
TEST(ImapLedger, ThreadsOpeningAndWritingAtOnceWaitTheirTurn) {
  for (const bool older : {false, true}) {
    SCOPED_TRACE(older ? "a file of the first version" : "a new file");
    testing::TempFolder dir("kvledger");
    const std::string path = dir.Folder() + "IMAP.DB";
    if (older) WriteFirstVersion(path);
    std::atomic<bool> go{false};
    std::vector<std::string> failures(8);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < failures.size(); ++t) {
      threads.emplace_back([&, t] {
        while (!go) std::this_thread::yield();
        try {
          ImapLedger ledger(path);
          const std::string account = "account" + std::to_string(t);
          for (uint32_t i = 1; i <= 20; ++i) {
            std::vector<MoveRecord> rows(1);
            rows[0].account = account;
            rows[0].digest = std::to_string(i);
            ledger.BeginMoves(rows);
            ledger.RecordSightings(account, {{0, "INBOX", std::to_string(i), "", i, 1, i}});
            ledger.SetMark(account, "INBOX", {1, i});
          }
        } catch (const std::exception& e) {
          failures[t] = e.what();
        }
      });
    }
    go = true;
    for (std::thread& thread : threads) thread.join();
    for (const std::string& failure : failures) EXPECT_EQ(failure, "");
    ImapLedger ledger(path);
    for (size_t t = 0; t < failures.size(); ++t) EXPECT_EQ(ledger.Mark("account" + std::to_string(t), "INBOX")->lastUid, 20u);
  }
}

}  // namespace
}  // namespace korvant
