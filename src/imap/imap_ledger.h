// The ledger of IMAP accounts filtered in place, an SQLite file in the data folder (owner
// only): where each account's watch of a folder stands (UIDVALIDITY and the highest UID
// handled), every message KORVANT moved (its digest, verdict and X-KORVANT lines, from where
// to where, its new UID), and every message learned from the user's own moves.
//
// A move is written as "moving" before the server is asked and finished once it answered,
// so a crash at any point leaves a row that says what to check at the next start. The rows
// are also how KORVANT tells its own moves from the user's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvant {

class SqliteFile;

inline constexpr const char* kImapLedgerName = "IMAP.DB";

class LedgerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class MoveState : uint8_t {
  Moving,    // asked of the server; whether it happened is checked at the next start
  Copied,    // copied (no MOVE); the original is not yet flagged or expunged
  Moved,     // in the target folder
  Rescued,   // the user moved it back to INBOX: learned as ham, never moved again
  Released,  // given back to INBOX by `korvant spam release` or the Spam page
  Gone,      // neither where it was nor found where it went (the user deleted it meanwhile)
};
const char* MoveStateText(MoveState state);

struct FolderMark {
  uint32_t uidValidity = 0;
  uint32_t lastUid = 0;  // every UID up to this one was handled
  // A first scan of existing mail still under way: it filters the UIDs up to scanEnd that
  // arrived at or after scanSince (seconds since 1970); scanEnd 0: none. Kept with the mark so
  // an interrupted scan resumes with its window instead of filtering all it left.
  int64_t scanSince = 0;
  uint32_t scanEnd = 0;
};

// A message KORVANT saw in a folder it watches, whoever put it there: in INBOX (so a move of it
// into Junk is the user's word), or in Junk without being moved there by KORVANT (so taking it
// out again is a rescue that holds). Mail that was in Junk before the watch began is known by
// Message-ID and size only (its digest is empty).
struct Sighting {
  int64_t id = 0;
  std::string folder;
  std::string digest;
  std::string messageId;
  uint64_t size = 0;
  uint32_t uidValidity = 0;  // where it was seen
  uint32_t uid = 0;
  bool rescued = false;  // the user took it out of Junk; it is never moved back
};

struct MoveRecord {
  int64_t id = 0;
  std::string account;
  std::string digest;  // of the message's bytes as the server gives them
  std::string messageId;
  std::string sender;
  std::string subject;
  int level = 0;
  std::string spamIndex;   // as the status line gives it ("12.40", "BLACKLISTED")
  std::string indicators;  // "; "-separated
  std::string headers;     // the X-KORVANT lines the filter wrote, CR LF-separated
  std::string fromFolder;
  uint32_t fromValidity = 0;
  uint32_t fromUid = 0;
  std::string toFolder;
  uint32_t toValidity = 0;  // 0: not known
  uint32_t toUid = 0;       // 0: not known
  uint32_t toUidFloor = 0;  // without MOVE: the target's UIDNEXT before the copy
  bool toJunk = false;      // moved as spam (to Junk), not deleted (to Trash)
  uint64_t size = 0;        // RFC822.SIZE; 0: not known (rows of older versions)
  MoveState state = MoveState::Moving;
  std::string movedAt;  // "yyyy-mm-dd hh:nn:ss", local time
};

// A move of the user's seen while the learning filter was off: where the message is, nothing
// of its content. Learned (fetched again by UID) once the filter is on.
struct HeldMove {
  int64_t id = 0;
  std::string account;
  std::string folder;
  uint32_t uidValidity = 0;
  uint32_t uid = 0;
  std::string messageId;
  bool spam = false;
};

// Rows that no longer say anything are dropped after this many days: moves settled (rescued,
// released, or gone with their message) and sightings not renewed meanwhile.
inline constexpr int kLedgerKeepDays = 90;
// Sightings kept per account at most, the newest: a mailbox of millions cannot grow the file
// without end.
inline constexpr int64_t kMaxSightings = 200000;

// "yyyy-mm-dd hh:nn:ss" (local time, as the rows keep it) of `days` days ago.
std::string LedgerCutoff(int days);

struct LedgerPruned {
  size_t moves = 0;      // settled rows older than the keep
  size_t sightings = 0;  // expired or beyond the bound
  size_t appends = 0;    // records of the delivery's appends older than the keep
  bool Any() const { return moves + sightings + appends > 0; }
};

class ImapLedger {
 public:
  // Opens or creates the file (mode 0600); throws LedgerError.
  explicit ImapLedger(const std::string& path);
  ~ImapLedger();
  ImapLedger(const ImapLedger&) = delete;
  ImapLedger& operator=(const ImapLedger&) = delete;

  std::optional<FolderMark> Mark(const std::string& account, const std::string& folder);
  // Moves the UIDVALIDITY and last UID; a scan under way is kept (see SetScan).
  void SetMark(const std::string& account, const std::string& folder, const FolderMark& mark);
  // The window of a first scan (scanEnd 0 ends it), on a mark that exists.
  void SetScan(const std::string& account, const std::string& folder, int64_t since, uint32_t end);

  // Writes the rows as Moving and fills in their ids.
  void BeginMoves(std::vector<MoveRecord>& moves);
  // The server answered: the rows get their state and new UIDs, and (when given) the
  // folder's mark moves on, all in one transaction.
  void FinishMoves(const std::vector<MoveRecord>& moves, const std::string& markFolder = {},
                   std::optional<FolderMark> mark = std::nullopt);
  void SetState(int64_t id, MoveState state);
  void Forget(int64_t id);

  // Rows of an account still Moving or Copied, oldest first.
  std::vector<MoveRecord> Unfinished(const std::string& account);
  // The newest row of the account for this digest, in any state.
  std::optional<MoveRecord> FindByDigest(const std::string& account, const std::string& digest);
  // The rows of the account for this digest still Moved or Copied, oldest first.
  std::vector<MoveRecord> MovedByDigest(const std::string& account, const std::string& digest);
  // Whether a message at this place is one KORVANT moved there.
  bool IsOwnMove(const std::string& account, const std::string& folder, uint32_t validity, uint32_t uid);
  // Rows in state Moved (the messages KORVANT keeps in Junk or Trash), newest first; all
  // accounts when `account` is empty.
  std::vector<MoveRecord> Moved(const std::string& account = {});
  std::optional<MoveRecord> Find(int64_t id);

  // Learning from the user's moves: the class a message was last learned as (0 ham, 1 spam).
  std::optional<int> LearnedAs(const std::string& account, const std::string& digest);
  void RecordLearned(const std::string& account, const std::string& digest, int cls, const std::string& folder,
                     uint32_t uid);

  // Seen again where it was seen before: the newest place counts, and a message back in Junk
  // can be rescued anew.
  void RecordSightings(const std::string& account, const std::vector<Sighting>& sightings);
  // The newest sighting in the folder with this digest, or with this Message-ID and size.
  std::optional<Sighting> FindSighting(const std::string& account, const std::string& folder,
                                       const std::string& digest, const std::string& messageId, uint64_t size);
  void SetRescued(int64_t sightingId);
  // Rows still Moved or Copied whose target folder is gone: they can never be checked again.
  void CloseMovesInto(const std::string& account, const std::string& folder);

  // Learning the mail the user already sorted: whether a message was looked at (learned or
  // left out), and the newest request carried out (its time of asking; 0: none).
  bool SortedLookedAt(const std::string& account, const std::string& folder, uint32_t validity, uint32_t uid);
  void RecordSortedLookedAt(const std::string& account, const std::string& folder, uint32_t validity, uint32_t uid,
                            const std::string& outcome);
  int64_t SortedRequestDone(const std::string& account);
  void SetSortedRequestDone(const std::string& account, int64_t asked);

  // The user's moves kept while the learning filter is off, oldest first by folder.
  void HoldMove(const HeldMove& move);
  std::vector<HeldMove> HeldMoves(const std::string& account);
  void ForgetHeldMove(int64_t id);

  // Pruning (see kLedgerKeepDays). Rows Moved or Copied of the account (any folder).
  std::vector<MoveRecord> MovedOrCopied(const std::string& account);
  void MarkGone(const std::vector<int64_t>& ids);
  // The sightings of the account in one folder.
  std::vector<Sighting> SightingsIn(const std::string& account, const std::string& folder);
  // Seen again where they were (still in the folder): their age starts anew.
  void RenewSightings(const std::vector<int64_t>& ids);
  // Deletes settled moves and sightings last seen before `cutoff` ("yyyy-mm-dd hh:nn:ss"),
  // and the oldest sightings beyond `maxSightings`.
  LedgerPruned Prune(const std::string& account, const std::string& cutoff, int64_t maxSightings = kMaxSightings);

  // What the outbox delivery appends to an INBOX, so its in-place watch never judges it again.
  // Written before the APPEND (UID 0) and given the UID when the server says it; an open row
  // of the same bytes is taken again rather than doubled. Returns the row's id.
  int64_t RecordAppend(const std::string& account, const std::string& digest, uint64_t size);
  void SetAppendedUid(int64_t id, uint32_t validity, uint32_t uid);
  void ForgetAppend(int64_t id);
  // Whether the message at this place is one the delivery appended: known by its UID, or by its
  // bytes while the row has none yet (the row then takes this UID, so a later copy is judged).
  bool ClaimAppended(const std::string& account, uint32_t validity, uint32_t uid, const std::string& digest);

  const std::string& Path() const { return path_; }

 private:
  template <typename Fn>
  auto Guarded(Fn&& fn) -> decltype(fn());
  void WriteMark(const std::string& account, const std::string& folder, const FolderMark& mark);
  // The account's moves in the states of `states`, an SQL list of state names, oldest first.
  std::vector<MoveRecord> MovesInStates(const std::string& account, const char* states);
  int64_t Version();
  void Upgrade();

  std::string path_;
  std::unique_ptr<SqliteFile> file_;
};

}  // namespace korvant
