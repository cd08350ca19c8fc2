/*
 * Keeps, in one SQLite file, what the IMAP side of the program must remember between runs:
 * per-folder marks (UID validity and last UID seen), the moves it makes and their states, learned
 * message classes, sightings in watched folders, outbox appends to INBOX, sorted mail already
 * looked at, and moves held while learning is off. The constructor opens the file and brings its
 * schema to kSchemaVersion. Every public method runs its SQL through Guarded, so callers see only
 * LedgerError, and writes of several rows share one transaction. A move starts in BeginMoves as
 * 'moving' with an id; FinishMoves stores each outcome and the folder mark together; Unfinished
 * returns rows left 'moving' or 'copied'.
 */
#include "imap/imap_ledger.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <memory>
#include <set>

#include "base/dates.h"
#include "base/sqlite_file.h"

namespace korvant {

namespace {

constexpr int kSchemaVersion = 3;

// The version 1 tables. Only a file whose user_version is 0 gets it, followed by every upgrade
// step; IF NOT EXISTS lets it run over tables that are already there.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS marks(account TEXT NOT NULL, folder TEXT NOT NULL, uidvalidity INTEGER NOT NULL,"
    " last_uid INTEGER NOT NULL, PRIMARY KEY(account, folder));"
    "CREATE TABLE IF NOT EXISTS moves(id INTEGER PRIMARY KEY, account TEXT NOT NULL, digest TEXT NOT NULL,"
    " message_id TEXT NOT NULL, sender TEXT NOT NULL, subject TEXT NOT NULL, level INTEGER NOT NULL,"
    " spam_index TEXT NOT NULL, indicators TEXT NOT NULL, headers TEXT NOT NULL,"
    " from_folder TEXT NOT NULL, from_validity INTEGER NOT NULL, from_uid INTEGER NOT NULL,"
    " to_folder TEXT NOT NULL, to_validity INTEGER NOT NULL, to_uid INTEGER NOT NULL, to_uid_floor INTEGER NOT NULL,"
    " state TEXT NOT NULL, moved_at TEXT NOT NULL, to_junk INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS moves_digest ON moves(account, digest);"
    "CREATE INDEX IF NOT EXISTS moves_target ON moves(account, to_folder, to_uid);"
    "CREATE TABLE IF NOT EXISTS learned(account TEXT NOT NULL, digest TEXT NOT NULL, class INTEGER NOT NULL,"
    " folder TEXT NOT NULL, uid INTEGER NOT NULL, learned_at TEXT NOT NULL, PRIMARY KEY(account, digest));";

// Each step takes a file of the version before it to its own; a new file runs them all.
constexpr std::array<const char*, 2> kUpgrades{
    // 2: the first scan's window kept with the mark, moved messages' sizes, and the messages
    // seen in watched folders.
    "ALTER TABLE marks ADD COLUMN scan_since INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE marks ADD COLUMN scan_end INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE moves ADD COLUMN size INTEGER NOT NULL DEFAULT 0;"
    "CREATE TABLE IF NOT EXISTS sightings(id INTEGER PRIMARY KEY, account TEXT NOT NULL, folder TEXT NOT NULL,"
    " digest TEXT NOT NULL, message_id TEXT NOT NULL, size INTEGER NOT NULL, uidvalidity INTEGER NOT NULL,"
    " uid INTEGER NOT NULL, rescued INTEGER NOT NULL, seen_at TEXT NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS sightings_key ON sightings(account, folder, digest, message_id, size);"
    "CREATE INDEX IF NOT EXISTS sightings_message_id ON sightings(account, folder, message_id);",
    // 3: learning the mail the user already sorted (each message looked at once, and which
    // request was carried out), and the user's moves kept while the learning filter is off.
    "CREATE TABLE IF NOT EXISTS sorted_looked_at(account TEXT NOT NULL, folder TEXT NOT NULL,"
    " uidvalidity INTEGER NOT NULL, uid INTEGER NOT NULL, outcome TEXT NOT NULL,"
    " PRIMARY KEY(account, folder, uidvalidity, uid));"
    "CREATE TABLE IF NOT EXISTS sorted_requests(account TEXT NOT NULL PRIMARY KEY, asked INTEGER NOT NULL,"
    " done_at TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS held_moves(id INTEGER PRIMARY KEY, account TEXT NOT NULL, folder TEXT NOT NULL,"
    " uidvalidity INTEGER NOT NULL, uid INTEGER NOT NULL, message_id TEXT NOT NULL, class INTEGER NOT NULL,"
    " recorded_at TEXT NOT NULL, UNIQUE(account, folder, uidvalidity, uid));"
    // Also 3: pruning by age (sightings and settled moves).
    "CREATE INDEX IF NOT EXISTS sightings_seen_at ON sightings(account, seen_at);"
    "CREATE INDEX IF NOT EXISTS moves_state_moved_at ON moves(account, state, moved_at);"
    // Also 3: what the outbox delivery appended to an INBOX that is also filtered in place
    // (delivered mail, and KORVANT's own mail of an IMAP-only user).
    "CREATE TABLE IF NOT EXISTS delivered_appends(id INTEGER PRIMARY KEY, account TEXT NOT NULL,"
    " digest TEXT NOT NULL, size INTEGER NOT NULL, uidvalidity INTEGER NOT NULL, uid INTEGER NOT NULL,"
    " appended_at TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS delivered_appends_digest ON delivered_appends(account, digest);"
    "CREATE INDEX IF NOT EXISTS delivered_appends_uid ON delivered_appends(account, uidvalidity, uid);",
};

// The text each state is stored as in moves.state. The SQL in this file names these same words
// ('moved', 'copied', 'gone' and so on), so a spelling changed here must change there too, or rows
// stop matching.
constexpr std::array<std::pair<MoveState, const char*>, 6> kStateNames{{
    {MoveState::Moving, "moving"},
    {MoveState::Copied, "copied"},
    {MoveState::Moved, "moved"},
    {MoveState::Rescued, "rescued"},
    {MoveState::Released, "released"},
    {MoveState::Gone, "gone"},
}};

// Turns the stored state text back into a MoveState by comparing it with each name in kStateNames.
MoveState StateOf(const std::string& text) {
  for (const auto& [state, name] : kStateNames) {
    if (text == name) return state;
  }
  return MoveState::Moving;  // unknown: checked again like an unfinished move
}

// The column order RecordOf reads by index: size is column 20, last, because version 2 added it; a
// column added here must get a matching index in RecordOf.
constexpr const char* kColumns =
    "id, account, digest, message_id, sender, subject, level, spam_index, indicators, headers, from_folder,"
    " from_validity, from_uid, to_folder, to_validity, to_uid, to_uid_floor, state, moved_at, to_junk, size";

// Builds a MoveRecord from the current row of a query that selected kColumns. SQLite gives
// integers as 64 bits, so UIDs and validities are narrowed to uint32_t and to_junk becomes a bool
// by testing for non-zero.
MoveRecord RecordOf(const SqliteStatement& row) {
  MoveRecord r;
  r.id = row.Int(0);
  r.account = row.Text(1);
  r.digest = row.Text(2);
  r.messageId = row.Text(3);
  r.sender = row.Text(4);
  r.subject = row.Text(5);
  r.level = static_cast<int>(row.Int(6));
  r.spamIndex = row.Text(7);
  r.indicators = row.Text(8);
  r.headers = row.Text(9);
  r.fromFolder = row.Text(10);
  r.fromValidity = static_cast<uint32_t>(row.Int(11));
  r.fromUid = static_cast<uint32_t>(row.Int(12));
  r.toFolder = row.Text(13);
  r.toValidity = static_cast<uint32_t>(row.Int(14));
  r.toUid = static_cast<uint32_t>(row.Int(15));
  r.toUidFloor = static_cast<uint32_t>(row.Int(16));
  r.state = StateOf(row.Text(17));
  r.movedAt = row.Text(18);
  r.toJunk = row.Int(19) != 0;
  r.size = static_cast<uint64_t>(row.Int(20));
  return r;
}

// Steps the query to its end and returns one record per row, in the order the SQL gave them; no
// rows gives an empty vector.
std::vector<MoveRecord> RecordsOf(SqliteStatement& query) {
  std::vector<MoveRecord> records;
  while (query.Step()) records.push_back(RecordOf(query));
  return records;
}

// Local time in the same format as LedgerCutoff, so moved_at, seen_at and appended_at compare with
// a cutoff as plain text.
std::string Now() { return FormatSortableDateTime(LocalNow()); }

}  // namespace

// Local time days days ago. Subtracting from tm_mday can leave it zero or negative, which mktime
// normalizes: on March 3 of a non-leap year, days = 5 gives tm_mday = -2, which becomes February
// 26. tm_isdst = -1 lets mktime decide daylight saving for the new date.
std::string LedgerCutoff(int days) {
  std::tm t = LocalNow();
  t.tm_mday -= days;
  t.tm_isdst = -1;
  std::mktime(&t);  // brings the day back into its month
  return FormatSortableDateTime(t);
}

// The reverse of StateOf: the stored text for a state, falling back to "moving" for a value
// kStateNames lacks.
const char* MoveStateText(MoveState state) {
  for (const auto& [candidate, name] : kStateNames) {
    if (candidate == state) return name;
  }
  return "moving";
}

// Opens the file and compares its user_version with kSchemaVersion: newer throws and leaves the
// file as it is, older runs Upgrade, equal does nothing. A SqliteError from opening or upgrading
// leaves as LedgerError; the LedgerError thrown for a newer file is not a SqliteError and passes
// through unchanged.
ImapLedger::ImapLedger(const std::string& path) : path_(path) {
  try {
    file_ = std::make_unique<SqliteFile>(path);
    const int64_t found = Version();
    if (found > kSchemaVersion)
      throw LedgerError(path + " was written by a newer version of the program; it is left untouched");
    if (found < kSchemaVersion) Upgrade();
  } catch (const SqliteError& e) {
    throw LedgerError(std::string("IMAP ledger: ") + e.what());
  }
}

ImapLedger::~ImapLedger() = default;

// The statement ends before anything writes: a read left open would pin an old snapshot, and
// a write from it fails at once ("database is locked") instead of waiting its turn.
int64_t ImapLedger::Version() {
  // No row yields version 0, the value a new file is treated as.
  SqliteStatement version(*file_, "PRAGMA user_version");
  return version.Step() ? version.Int(0) : 0;
}

// In place and in one transaction: a file of an older version keeps every row. The version
// is read again under the write lock, since another account's thread may have opened the
// file at the same moment and upgraded it meanwhile.
void ImapLedger::Upgrade() {
  // The transaction rolls back when it goes out of scope without Commit, as on the early return
  // below or on a failed step.
  SqliteTransaction transaction(*file_);
  const int64_t from = Version();
  if (from >= kSchemaVersion) return;  // the other one was first; the rollback is harmless
  // A new file gets the version 1 tables, then the loop starts from 1 and runs every step. From
  // version 2 the loop runs only kUpgrades[1]; from version 1 it runs kUpgrades[0] and
  // kUpgrades[1].
  if (from == 0) file_->Exec(kSchema);
  for (int64_t version = std::max<int64_t>(from, 1); version < kSchemaVersion; ++version)
    file_->Exec(kUpgrades[static_cast<size_t>(version - 1)]);
  // Stamped in the same transaction as the steps, so the file's version never names a schema it
  // does not have.
  file_->Exec("PRAGMA user_version=" + std::to_string(kSchemaVersion));
  transaction.Commit();
}

// Runs fn and turns any SqliteError it throws into a LedgerError with the same message; the result
// of fn, if any, is returned unchanged.
template <typename Fn>
auto ImapLedger::Guarded(Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const SqliteError& e) {
    throw LedgerError(std::string("IMAP ledger: ") + e.what());
  }
}

// The folder's stored mark, with the first scan's window (scan_since, scan_end); nothing when the
// folder has never been marked.
std::optional<FolderMark> ImapLedger::Mark(const std::string& account, const std::string& folder) {
  return Guarded([&]() -> std::optional<FolderMark> {
    SqliteStatement query(*file_,
                          "SELECT uidvalidity, last_uid, scan_since, scan_end FROM marks WHERE account = ?1 AND folder = ?2");
    query.Bind(1, account).Bind(2, folder);
    if (!query.Step()) return std::nullopt;
    return FolderMark{static_cast<uint32_t>(query.Int(0)), static_cast<uint32_t>(query.Int(1)), query.Int(2),
                      static_cast<uint32_t>(query.Int(3))};
  });
}

// Not guarded by itself: SetMark and FinishMoves call it inside Guarded. It writes only
// uidvalidity and last_uid, so updating a mark keeps its scan_since and scan_end, and a new row
// gets both as 0 from their column defaults.
void ImapLedger::WriteMark(const std::string& account, const std::string& folder, const FolderMark& mark) {
  SqliteStatement write(*file_,
                        "INSERT INTO marks(account, folder, uidvalidity, last_uid) VALUES(?1, ?2, ?3, ?4)"
                        " ON CONFLICT(account, folder) DO UPDATE SET uidvalidity = excluded.uidvalidity,"
                        " last_uid = excluded.last_uid");
  write.Bind(1, account).Bind(2, folder).Bind(3, mark.uidValidity).Bind(4, mark.lastUid).Run();
}

// Changes only an existing mark row; for a folder without one it changes nothing, so the mark must
// be written before the scan window.
void ImapLedger::SetScan(const std::string& account, const std::string& folder, int64_t since, uint32_t end) {
  Guarded([&] {
    SqliteStatement write(*file_, "UPDATE marks SET scan_since = ?3, scan_end = ?4 WHERE account = ?1 AND folder = ?2");
    write.Bind(1, account).Bind(2, folder).Bind(3, since).Bind(4, end).Run();
  });
}

void ImapLedger::SetMark(const std::string& account, const std::string& folder, const FolderMark& mark) {
  Guarded([&] { WriteMark(account, folder, mark); });
}

// In one transaction, so either every move is recorded or none is. Each record is set to Moving,
// stamped with one shared time and given the id SQLite assigned, which FinishMoves, SetState and
// Forget need later.
void ImapLedger::BeginMoves(std::vector<MoveRecord>& moves) {
  Guarded([&] {
    SqliteTransaction transaction(*file_);
    SqliteStatement insert(*file_,
                           "INSERT INTO moves(account, digest, message_id, sender, subject, level, spam_index,"
                           " indicators, headers, from_folder, from_validity, from_uid, to_folder, to_validity, to_uid,"
                           " to_uid_floor, state, moved_at, to_junk, size) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9,"
                           " ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20)");
    const std::string now = Now();
    for (MoveRecord& r : moves) {
      r.state = MoveState::Moving;
      r.movedAt = now;
      insert.Bind(1, r.account).Bind(2, r.digest).Bind(3, r.messageId).Bind(4, r.sender).Bind(5, r.subject);
      insert.Bind(6, r.level).Bind(7, r.spamIndex).Bind(8, r.indicators).Bind(9, r.headers);
      insert.Bind(10, r.fromFolder).Bind(11, r.fromValidity).Bind(12, r.fromUid).Bind(13, r.toFolder);
      insert.Bind(14, r.toValidity).Bind(15, r.toUid).Bind(16, r.toUidFloor).Bind(17, MoveStateText(r.state));
      insert.Bind(18, r.movedAt).Bind(19, r.toJunk ? 1 : 0).Bind(20, static_cast<int64_t>(r.size)).Run();
      r.id = file_->LastInsertId();
    }
    transaction.Commit();
  });
}

// Writes each move's state and target UID and validity by id, and the folder's new mark in the
// same transaction, so the mark never advances past moves whose outcome was not stored. The mark
// is written only when there is at least one move; its account is taken from the first move.
void ImapLedger::FinishMoves(const std::vector<MoveRecord>& moves, const std::string& markFolder,
                             std::optional<FolderMark> mark) {
  Guarded([&] {
    SqliteTransaction transaction(*file_);
    SqliteStatement update(*file_,
                           "UPDATE moves SET state = ?2, to_validity = ?3, to_uid = ?4 WHERE id = ?1");
    for (const MoveRecord& r : moves) {
      update.Bind(1, r.id).Bind(2, MoveStateText(r.state)).Bind(3, r.toValidity).Bind(4, r.toUid).Run();
    }
    if (mark && !moves.empty()) WriteMark(moves.front().account, markFolder, *mark);
    transaction.Commit();
  });
}

// Changes only the state, by id; an id with no row changes nothing.
void ImapLedger::SetState(int64_t id, MoveState state) {
  Guarded([&] {
    SqliteStatement update(*file_, "UPDATE moves SET state = ?2 WHERE id = ?1");
    update.Bind(1, id).Bind(2, MoveStateText(state)).Run();
  });
}

// Deletes the move's row by id; it is then found by no query here.
void ImapLedger::Forget(int64_t id) {
  Guarded([&] {
    SqliteStatement remove(*file_, "DELETE FROM moves WHERE id = ?1");
    remove.Bind(1, id).Run();
  });
}

// states is a parenthesized SQL list of state names pasted into the query text as is, as
// Unfinished and MovedOrCopied pass. Rows come oldest first, by id.
std::vector<MoveRecord> ImapLedger::MovesInStates(const std::string& account, const char* states) {
  return Guarded([&] {
    const std::string sql = std::string("SELECT ") + kColumns + " FROM moves WHERE account = ?1 AND state IN " +
                            states + " ORDER BY id";
    SqliteStatement query(*file_, sql.c_str());
    query.Bind(1, account);
    return RecordsOf(query);
  });
}

// Moves begun but with no stored final state yet, oldest first.
std::vector<MoveRecord> ImapLedger::Unfinished(const std::string& account) {
  return MovesInStates(account, "('moving', 'copied')");
}

// The newest move of this message by id, whatever its state; nothing when the digest was never
// moved.
std::optional<MoveRecord> ImapLedger::FindByDigest(const std::string& account, const std::string& digest) {
  return Guarded([&]() -> std::optional<MoveRecord> {
    const std::string sql =
        std::string("SELECT ") + kColumns + " FROM moves WHERE account = ?1 AND digest = ?2 ORDER BY id DESC LIMIT 1";
    SqliteStatement query(*file_, sql.c_str());
    query.Bind(1, account).Bind(2, digest);
    if (!query.Step()) return std::nullopt;
    return RecordOf(query);
  });
}

// Every move of this message still in 'moved' or 'copied', oldest first.
std::vector<MoveRecord> ImapLedger::MovedByDigest(const std::string& account, const std::string& digest) {
  return Guarded([&] {
    const std::string sql = std::string("SELECT ") + kColumns +
                            " FROM moves WHERE account = ?1 AND digest = ?2 AND state IN ('moved', 'copied') ORDER BY id";
    SqliteStatement query(*file_, sql.c_str());
    query.Bind(1, account).Bind(2, digest);
    return RecordsOf(query);
  });
}

// True when a move recorded here put a message at exactly this folder, UID validity and UID, so
// the message can be told apart from one the user put there.
bool ImapLedger::IsOwnMove(const std::string& account, const std::string& folder, uint32_t validity, uint32_t uid) {
  return Guarded([&] {
    SqliteStatement query(*file_,
                          "SELECT 1 FROM moves WHERE account = ?1 AND to_folder = ?2 AND to_validity = ?3"
                          " AND to_uid = ?4 LIMIT 1");
    query.Bind(1, account).Bind(2, folder).Bind(3, validity).Bind(4, uid);
    return query.Step();
  });
}

// An empty account matches every account; rows come newest first.
std::vector<MoveRecord> ImapLedger::Moved(const std::string& account) {
  return Guarded([&] {
    const std::string sql = std::string("SELECT ") + kColumns +
                            " FROM moves WHERE state = 'moved' AND (?1 = '' OR account = ?1) ORDER BY id DESC";
    SqliteStatement query(*file_, sql.c_str());
    query.Bind(1, account);
    return RecordsOf(query);
  });
}

std::optional<MoveRecord> ImapLedger::Find(int64_t id) {
  return Guarded([&]() -> std::optional<MoveRecord> {
    const std::string sql = std::string("SELECT ") + kColumns + " FROM moves WHERE id = ?1";
    SqliteStatement query(*file_, sql.c_str());
    query.Bind(1, id);
    if (!query.Step()) return std::nullopt;
    return RecordOf(query);
  });
}

// The class stored for this message on this account; nothing when it was never learned.
std::optional<int> ImapLedger::LearnedAs(const std::string& account, const std::string& digest) {
  return Guarded([&]() -> std::optional<int> {
    SqliteStatement query(*file_, "SELECT class FROM learned WHERE account = ?1 AND digest = ?2");
    query.Bind(1, account).Bind(2, digest);
    if (!query.Step()) return std::nullopt;
    return static_cast<int>(query.Int(0));
  });
}

// The primary key is (account, digest), so learning a message again replaces its class, folder,
// UID and time instead of adding a row.
void ImapLedger::RecordLearned(const std::string& account, const std::string& digest, int cls,
                               const std::string& folder, uint32_t uid) {
  Guarded([&] {
    SqliteStatement write(*file_, "INSERT OR REPLACE INTO learned VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
    write.Bind(1, account).Bind(2, digest).Bind(3, cls).Bind(4, folder).Bind(5, uid).Bind(6, Now()).Run();
  });
}

// The unique key (account, folder, digest, message_id, size) makes a repeated sighting update the
// row: it takes the new UID, validity and time, and rescued goes back to 0.
void ImapLedger::RecordSightings(const std::string& account, const std::vector<Sighting>& sightings) {
  if (sightings.empty()) return;
  Guarded([&] {
    SqliteTransaction transaction(*file_);
    SqliteStatement insert(*file_,
                           "INSERT INTO sightings(account, folder, digest, message_id, size, uidvalidity, uid,"
                           " rescued, seen_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, ?8)"
                           " ON CONFLICT(account, folder, digest, message_id, size) DO UPDATE SET"
                           " uidvalidity = excluded.uidvalidity, uid = excluded.uid, rescued = 0,"
                           " seen_at = excluded.seen_at");
    const std::string now = Now();
    for (const Sighting& s : sightings) {
      insert.Bind(1, account).Bind(2, s.folder).Bind(3, s.digest).Bind(4, s.messageId);
      insert.Bind(5, static_cast<int64_t>(s.size)).Bind(6, s.uidValidity).Bind(7, s.uid).Bind(8, now).Run();
    }
    transaction.Commit();
  });
}

// Matches by digest when one is given, or by message id together with size when a message id is
// given; with both empty nothing matches. Among matches a rescued row comes first, then the newest
// by id.
std::optional<Sighting> ImapLedger::FindSighting(const std::string& account, const std::string& folder,
                                                 const std::string& digest, const std::string& messageId,
                                                 uint64_t size) {
  return Guarded([&]() -> std::optional<Sighting> {
    SqliteStatement query(*file_,
                          "SELECT id, folder, digest, message_id, size, uidvalidity, uid, rescued FROM sightings"
                          " WHERE account = ?1"
                          " AND folder = ?2 AND ((?3 <> '' AND digest = ?3) OR (?4 <> '' AND message_id = ?4 AND size = ?5))"
                          " ORDER BY rescued DESC, id DESC LIMIT 1");
    query.Bind(1, account).Bind(2, folder).Bind(3, digest).Bind(4, messageId).Bind(5, static_cast<int64_t>(size));
    if (!query.Step()) return std::nullopt;
    Sighting found;
    found.id = query.Int(0);
    found.folder = query.Text(1);
    found.digest = query.Text(2);
    found.messageId = query.Text(3);
    found.size = static_cast<uint64_t>(query.Int(4));
    found.uidValidity = static_cast<uint32_t>(query.Int(5));
    found.uid = static_cast<uint32_t>(query.Int(6));
    found.rescued = query.Int(7) != 0;
    return found;
  });
}

// Sets only the rescued flag; RecordSightings clears it again when the same message is sighted
// anew.
void ImapLedger::SetRescued(int64_t sightingId) {
  Guarded([&] {
    SqliteStatement update(*file_, "UPDATE sightings SET rescued = 1 WHERE id = ?1");
    update.Bind(1, sightingId).Run();
  });
}

// A row whose UID is still 0 is an append not yet seen in INBOX. A second call for the same digest
// before that returns the oldest such row's id instead of adding another, so one message gives one
// open row.
int64_t ImapLedger::RecordAppend(const std::string& account, const std::string& digest, uint64_t size) {
  return Guarded([&] {
    SqliteStatement open(*file_,
                         "SELECT id FROM delivered_appends WHERE account = ?1 AND digest = ?2 AND uid = 0"
                         " ORDER BY id LIMIT 1");
    open.Bind(1, account).Bind(2, digest);
    if (open.Step()) return open.Int(0);
    SqliteStatement insert(*file_,
                           "INSERT INTO delivered_appends(account, digest, size, uidvalidity, uid, appended_at)"
                           " VALUES(?1, ?2, ?3, 0, 0, ?4)");
    insert.Bind(1, account).Bind(2, digest).Bind(3, static_cast<int64_t>(size)).Bind(4, Now()).Run();
    return file_->LastInsertId();
  });
}

// Fills in where the appended message landed, once the UID is known.
void ImapLedger::SetAppendedUid(int64_t id, uint32_t validity, uint32_t uid) {
  Guarded([&] {
    SqliteStatement update(*file_, "UPDATE delivered_appends SET uidvalidity = ?2, uid = ?3 WHERE id = ?1");
    update.Bind(1, id).Bind(2, validity).Bind(3, uid).Run();
  });
}

void ImapLedger::ForgetAppend(int64_t id) {
  Guarded([&] {
    SqliteStatement remove(*file_, "DELETE FROM delivered_appends WHERE id = ?1");
    remove.Bind(1, id).Run();
  });
}

// True when this INBOX message is one the outbox appended. A UID already recorded answers at once;
// otherwise the oldest open row with the same digest is claimed by storing this UID in it, so a
// second copy of that digest is claimed only if another row is open. False when neither is found.
bool ImapLedger::ClaimAppended(const std::string& account, uint32_t validity, uint32_t uid, const std::string& digest) {
  return Guarded([&] {
    SqliteStatement known(*file_,
                          "SELECT 1 FROM delivered_appends WHERE account = ?1 AND uidvalidity = ?2 AND uid = ?3 LIMIT 1");
    known.Bind(1, account).Bind(2, validity).Bind(3, uid);
    if (known.Step()) return true;
    SqliteStatement open(*file_,
                         "SELECT id FROM delivered_appends WHERE account = ?1 AND digest = ?2 AND uid = 0"
                         " ORDER BY id LIMIT 1");
    open.Bind(1, account).Bind(2, digest);
    if (!open.Step()) return false;
    const int64_t id = open.Int(0);
    SqliteStatement update(*file_, "UPDATE delivered_appends SET uidvalidity = ?2, uid = ?3 WHERE id = ?1");
    update.Bind(1, id).Bind(2, validity).Bind(3, uid).Run();
    return true;
  });
}

// Every move into this folder that is still 'moved' or 'copied' becomes 'gone', at once and for
// the whole folder.
void ImapLedger::CloseMovesInto(const std::string& account, const std::string& folder) {
  Guarded([&] {
    SqliteStatement update(*file_,
                           "UPDATE moves SET state = 'gone' WHERE account = ?1 AND to_folder = ?2"
                           " AND state IN ('moved', 'copied')");
    update.Bind(1, account).Bind(2, folder).Run();
  });
}

// True when this message (by folder, UID validity and UID) has been looked at before, whatever its
// recorded outcome.
bool ImapLedger::SortedLookedAt(const std::string& account, const std::string& folder, uint32_t validity, uint32_t uid) {
  return Guarded([&] {
    SqliteStatement query(*file_,
                          "SELECT 1 FROM sorted_looked_at WHERE account = ?1 AND folder = ?2 AND uidvalidity = ?3 AND uid = ?4");
    query.Bind(1, account).Bind(2, folder).Bind(3, validity).Bind(4, uid);
    return query.Step();
  });
}

// Replaces the row for the same message, so only the latest outcome is kept.
void ImapLedger::RecordSortedLookedAt(const std::string& account, const std::string& folder, uint32_t validity,
                                      uint32_t uid, const std::string& outcome) {
  Guarded([&] {
    SqliteStatement write(*file_, "INSERT OR REPLACE INTO sorted_looked_at VALUES(?1, ?2, ?3, ?4, ?5)");
    write.Bind(1, account).Bind(2, folder).Bind(3, validity).Bind(4, uid).Bind(5, outcome).Run();
  });
}

// The request number last recorded as done for this account, or 0 when none is.
int64_t ImapLedger::SortedRequestDone(const std::string& account) {
  return Guarded([&]() -> int64_t {
    SqliteStatement query(*file_, "SELECT asked FROM sorted_requests WHERE account = ?1");
    query.Bind(1, account);
    return query.Step() ? query.Int(0) : 0;
  });
}

// One row per account: a new number replaces the old one and its time.
void ImapLedger::SetSortedRequestDone(const std::string& account, int64_t asked) {
  Guarded([&] {
    SqliteStatement write(*file_, "INSERT OR REPLACE INTO sorted_requests VALUES(?1, ?2, ?3)");
    write.Bind(1, account).Bind(2, asked).Bind(3, Now()).Run();
  });
}

// The class column stores 1 for spam and 0 otherwise. A second hold of the same message (account,
// folder, validity, UID) replaces the row, so it keeps the newer class and gets a new id.
void ImapLedger::HoldMove(const HeldMove& move) {
  Guarded([&] {
    SqliteStatement write(*file_,
                          "INSERT OR REPLACE INTO held_moves(account, folder, uidvalidity, uid, message_id, class,"
                          " recorded_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    write.Bind(1, move.account).Bind(2, move.folder).Bind(3, move.uidValidity).Bind(4, move.uid);
    write.Bind(5, move.messageId).Bind(6, move.spam ? 1 : 0).Bind(7, Now()).Run();
  });
}

// Ordered by folder, then id, so the held moves of one folder come together in the order they were
// recorded.
std::vector<HeldMove> ImapLedger::HeldMoves(const std::string& account) {
  return Guarded([&] {
    SqliteStatement query(*file_,
                          "SELECT id, account, folder, uidvalidity, uid, message_id, class FROM held_moves"
                          " WHERE account = ?1 ORDER BY folder, id");
    query.Bind(1, account);
    std::vector<HeldMove> moves;
    while (query.Step()) {
      moves.push_back({query.Int(0), query.Text(1), query.Text(2), static_cast<uint32_t>(query.Int(3)),
                       static_cast<uint32_t>(query.Int(4)), query.Text(5), query.Int(6) != 0});
    }
    return moves;
  });
}

void ImapLedger::ForgetHeldMove(int64_t id) {
  Guarded([&] {
    SqliteStatement write(*file_, "DELETE FROM held_moves WHERE id = ?1");
    write.Bind(1, id).Run();
  });
}

// Moves whose message is believed still in the target folder, oldest first.
std::vector<MoveRecord> ImapLedger::MovedOrCopied(const std::string& account) {
  return MovesInStates(account, "('moved', 'copied')");
}

// All ids in one transaction; an empty list opens none.
void ImapLedger::MarkGone(const std::vector<int64_t>& ids) {
  if (ids.empty()) return;
  Guarded([&] {
    SqliteTransaction transaction(*file_);
    SqliteStatement update(*file_, "UPDATE moves SET state = 'gone' WHERE id = ?1");
    for (const int64_t id : ids) update.Bind(1, id).Run();
    transaction.Commit();
  });
}

// Every sighting in this folder, oldest first, whether rescued or not.
std::vector<Sighting> ImapLedger::SightingsIn(const std::string& account, const std::string& folder) {
  return Guarded([&] {
    SqliteStatement query(*file_,
                          "SELECT id, folder, digest, message_id, size, uidvalidity, uid, rescued FROM sightings"
                          " WHERE account = ?1 AND folder = ?2 ORDER BY id");
    query.Bind(1, account).Bind(2, folder);
    std::vector<Sighting> found;
    while (query.Step()) {
      found.push_back({query.Int(0), query.Text(1), query.Text(2), query.Text(3), static_cast<uint64_t>(query.Int(4)),
                       static_cast<uint32_t>(query.Int(5)), static_cast<uint32_t>(query.Int(6)), query.Int(7) != 0});
    }
    return found;
  });
}

// Moves seen_at to now for these sightings, so the age pruning in Prune spares messages still
// present.
void ImapLedger::RenewSightings(const std::vector<int64_t>& ids) {
  if (ids.empty()) return;
  Guarded([&] {
    SqliteTransaction transaction(*file_);
    SqliteStatement update(*file_, "UPDATE sightings SET seen_at = ?2 WHERE id = ?1");
    const std::string now = Now();
    for (const int64_t id : ids) update.Bind(1, id).Bind(2, now).Run();
    transaction.Commit();
  });
}

// One transaction per account. Settled moves ('gone', 'rescued', 'released') older than cutoff go;
// unfinished or current ones stay whatever their age. Sightings go first by age, then by count:
// with maxSightings 1000 and 1200 left after the age pass, the 200 with the oldest seen_at (then
// lowest id) go. Each count is what Changes reports for the statement just run.
LedgerPruned ImapLedger::Prune(const std::string& account, const std::string& cutoff, int64_t maxSightings) {
  return Guarded([&] {
    LedgerPruned pruned;
    SqliteTransaction transaction(*file_);
    SqliteStatement moves(*file_,
                          "DELETE FROM moves WHERE account = ?1 AND state IN ('gone', 'rescued', 'released')"
                          " AND moved_at < ?2");
    moves.Bind(1, account).Bind(2, cutoff).Run();
    pruned.moves = static_cast<size_t>(file_->Changes());
    SqliteStatement old(*file_, "DELETE FROM sightings WHERE account = ?1 AND seen_at < ?2");
    old.Bind(1, account).Bind(2, cutoff).Run();
    pruned.sightings = static_cast<size_t>(file_->Changes());
    SqliteStatement beyond(*file_,
                           "DELETE FROM sightings WHERE account = ?1 AND id NOT IN (SELECT id FROM sightings"
                           " WHERE account = ?1 ORDER BY seen_at DESC, id DESC LIMIT ?2)");
    beyond.Bind(1, account).Bind(2, maxSightings).Run();
    pruned.sightings += static_cast<size_t>(file_->Changes());
    // A delivered message shows in INBOX at the watch's next batch; a row this old has done its work.
    SqliteStatement appends(*file_, "DELETE FROM delivered_appends WHERE account = ?1 AND appended_at < ?2");
    appends.Bind(1, account).Bind(2, cutoff).Run();
    pruned.appends = static_cast<size_t>(file_->Changes());
    transaction.Commit();
    return pruned;
  });
}

}  // namespace korvant
