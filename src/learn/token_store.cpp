#include "learn/token_store.h"

#include <sqlite3.h>
#include <xxhash.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>

namespace korvant {

namespace {

constexpr int kBusyTimeoutMs = 10000;
// Another process's changes are looked for at most this often.
constexpr int64_t kRecheckIntervalMs = 2000;

int64_t Today() {
  using namespace std::chrono;
  return duration_cast<days>(system_clock::now().time_since_epoch()).count();
}

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// Broken files, as opposed to a request that failed (a busy database, a full disk).
bool FileBrokenCode(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB || primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN;
}

// One prepared statement, finalised on every path out.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) Fail("prepare");
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& Bind(int index, int64_t value) {
    sqlite3_bind_int64(stmt_, index, value);
    return *this;
  }
  Statement& Bind(int index, const std::string& text) {
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& BindBlob(int index, const void* data, size_t bytes) {
    sqlite3_bind_blob(stmt_, index, data, static_cast<int>(bytes), SQLITE_TRANSIENT);
    return *this;
  }
  // True while a row is there.
  bool Step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) Fail("step");
    return false;
  }
  void Run() {
    Step();
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
  bool IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  std::vector<uint64_t> Hashes(int column) const {
    const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, column));
    const size_t count = static_cast<size_t>(sqlite3_column_bytes(stmt_, column)) / sizeof(uint64_t);
    std::vector<uint64_t> hashes(count);
    if (count > 0) std::memcpy(hashes.data(), bytes, count * sizeof(uint64_t));
    return hashes;
  }

 private:
  [[noreturn]] void Fail(const char* what) const {
    throw LearnStoreError(std::string("learning database ") + what + " failed: " + sqlite3_errmsg(db_),
                          FileBrokenCode(sqlite3_extended_errcode(db_)));
  }
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Commits on Commit(); anything else rolls back.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) { Exec("BEGIN IMMEDIATE"); }
  ~Transaction() {
    if (!done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  void Commit() {
    Exec("COMMIT");
    done_ = true;
  }

 private:
  void Exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
      throw LearnStoreError(std::string("learning database: ") + sql + " failed: " + sqlite3_errmsg(db_),
                            FileBrokenCode(sqlite3_extended_errcode(db_)));
  }
  sqlite3* db_;
  bool done_ = false;
};

// The token lists of learned messages, apart from their small rows: a list dropped by
// expiry frees whole pages for the next ones instead of leaving each page of messages
// nearly empty.
#define LISTS_TABLE "CREATE TABLE IF NOT EXISTS lists(digest TEXT PRIMARY KEY, tokens BLOB NOT NULL);"

// Version 2; messages.tokens stays empty (it held the lists in version 1). Tokens are found by hash only: expiry scans them once a day, which costs
// less than an index on last_seen would in size.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS totals(id INTEGER PRIMARY KEY CHECK(id = 1), spam INTEGER NOT NULL,"
    " ham INTEGER NOT NULL, last_learned INTEGER NOT NULL DEFAULT 0, last_source INTEGER,"
    " last_pruned_day INTEGER NOT NULL DEFAULT 0);"
    "INSERT OR IGNORE INTO totals(id, spam, ham) VALUES(1, 0, 0);"
    "CREATE TABLE IF NOT EXISTS tokens(hash INTEGER PRIMARY KEY, spam INTEGER NOT NULL, ham INTEGER NOT NULL,"
    " last_seen INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS messages(digest TEXT PRIMARY KEY, class INTEGER NOT NULL,"
    " learned_day INTEGER NOT NULL, tokens BLOB NOT NULL, learned_at INTEGER NOT NULL DEFAULT 0,"
    " source INTEGER NOT NULL DEFAULT 0, seq INTEGER NOT NULL DEFAULT 0)"
    " WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS messages_seq ON messages(seq);"
    LISTS_TABLE;

// From version 1: the counts stay valid (a token the tokenizer no longer makes is never
// asked for again and expires); what was not recorded then reads as unknown.
constexpr const char* kUpgradeFrom1 =
    "ALTER TABLE totals ADD COLUMN last_learned INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE totals ADD COLUMN last_source INTEGER;"
    "ALTER TABLE totals ADD COLUMN last_pruned_day INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE messages ADD COLUMN learned_at INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE messages ADD COLUMN source INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE messages ADD COLUMN seq INTEGER NOT NULL DEFAULT 0;"
    "CREATE INDEX messages_seq ON messages(seq);"
    LISTS_TABLE
    "INSERT INTO lists SELECT digest, tokens FROM messages;"
    "UPDATE messages SET tokens = x'';"
    "DROP INDEX IF EXISTS tokens_last_seen;";

// The file and the -wal and -shm files SQLite makes beside it (which take the file's
// mode) are the owner's alone; a file made by an earlier version is closed down too.
void KeepPrivate(const std::string& path) {
  if (::access(path.c_str(), F_OK) != 0) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string file = path + suffix;
    struct stat st{};
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
      ::chmod(file.c_str(), st.st_mode & 0700);
  }
}

uint64_t FileSize(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

}  // namespace

uint64_t TokenHash(std::string_view token) { return XXH3_64bits(token.data(), token.size()); }

TokenStore::TokenStore(const std::string& path, ExpiryPolicy expiry) : path_(path), expiry_(expiry) {
  KeepPrivate(path);
  const int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    const std::string reason = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw LearnStoreError("cannot open the learning database " + path + ": " + reason, true);
  }
  try {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) {
      device_ = st.st_dev;
      inode_ = st.st_ino;
    }
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    CheckSchema();
    LoadCounts();
  } catch (...) {
    sqlite3_close(db_);
    throw;
  }
}

TokenStore::~TokenStore() { sqlite3_close(db_); }

void TokenStore::Exec(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) == SQLITE_OK) return;
  const std::string reason = error ? error : sqlite3_errmsg(db_);
  sqlite3_free(error);
  throw LearnStoreError(path_ + " is not a usable learning database: " + reason,
                        FileBrokenCode(sqlite3_extended_errcode(db_)));
}

void TokenStore::CheckSchema() {
  int64_t version = 0;
  int64_t tables = 0;
  try {
    Statement read(db_, "PRAGMA user_version");
    if (read.Step()) version = read.Int(0);
    Statement count(db_, "SELECT count(*) FROM sqlite_master");
    if (count.Step()) tables = count.Int(0);
  } catch (const LearnStoreError&) {
    throw LearnStoreError(path_ + " is not a learning database (" + sqlite3_errmsg(db_) + ")", true);
  }
  if (version > kSchemaVersion) {
    throw LearnStoreError(path_ + " was written by a newer version of the program (database schema " +
                          std::to_string(version) + "; this version reads up to " + std::to_string(kSchemaVersion) +
                          "); it is left untouched");
  }
  if (version == 0 && tables > 0) throw LearnStoreError(path_ + " is a database of something else, not a learning database");
  Exec("PRAGMA journal_mode=WAL");
  Exec("PRAGMA synchronous=NORMAL");
  if (version == 0) CreateSchema();
  else if (version < kSchemaVersion) UpgradeSchema(version);
}

void TokenStore::CreateSchema() {
  Transaction transaction(db_);
  Exec(kSchema);
  Exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
  transaction.Commit();
}

void TokenStore::UpgradeSchema(int64_t from) {
  Transaction transaction(db_);
  if (from == 1) Exec(kUpgradeFrom1);
  Exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
  transaction.Commit();
}

int64_t TokenStore::DataVersion() {
  Statement read(db_, "PRAGMA data_version");
  return read.Step() ? read.Int(0) : -1;
}

void TokenStore::LoadCounts() {
  std::unordered_map<uint64_t, TokenCounts> counts;
  StoreTotals totals;
  Statement size(db_, "SELECT count(*) FROM tokens");
  if (size.Step()) counts.reserve(static_cast<size_t>(size.Int(0)));
  Statement tokens(db_, "SELECT hash, spam, ham FROM tokens");
  while (tokens.Step()) {
    counts[static_cast<uint64_t>(tokens.Int(0))] = {static_cast<uint32_t>(tokens.Int(1)), static_cast<uint32_t>(tokens.Int(2))};
  }
  Statement sums(db_, "SELECT spam, ham, last_pruned_day FROM totals WHERE id = 1");
  if (sums.Step()) {
    totals = {static_cast<uint32_t>(sums.Int(0)), static_cast<uint32_t>(sums.Int(1)), 0};
    lastPruneDay_ = sums.Int(2);
  }
  Statement kept(db_, "SELECT count(*) FROM lists");
  if (kept.Step()) keptLists_ = static_cast<uint64_t>(kept.Int(0));
  totals.tokens = counts.size();
  const int64_t version = DataVersion();
  std::unique_lock lock(countsLock_);
  counts_ = std::move(counts);
  totals_ = totals;
  dataVersion_ = version;
}

void TokenStore::ReloadIfChangedElsewhere() {
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch()).count();
  int64_t last = lastCheckMs_.load();
  if (now - last < kRecheckIntervalMs || !lastCheckMs_.compare_exchange_strong(last, now)) return;
  // A learner busy right now is this process's own; its changes are in memory already.
  std::unique_lock writer(writer_, std::try_to_lock);
  if (!writer.owns_lock()) return;
  if (DataVersion() != dataVersion_) LoadCounts();
}

StoreTotals TokenStore::Totals() {
  ReloadIfChangedElsewhere();
  std::shared_lock lock(countsLock_);
  return totals_;
}

StoreStatus TokenStore::Status() {
  StoreStatus status;
  status.totals = Totals();
  std::lock_guard writer(writer_);
  Statement last(db_, "SELECT last_learned, last_source FROM totals WHERE id = 1");
  if (last.Step()) {
    status.lastLearned = last.Int(0);
    if (!last.IsNull(1)) status.lastSource = last.Int(1) == 1 ? LearnSource::Automatic : LearnSource::Manual;
  }
  Statement lists(db_, "SELECT count(*) FROM lists");
  if (lists.Step()) status.exactMessages = static_cast<uint64_t>(lists.Int(0));
  Statement kinds(db_, "SELECT class, source, count(*) FROM messages GROUP BY class, source");
  while (kinds.Step()) {
    if (kinds.Int(1) != static_cast<int64_t>(LearnSource::Automatic)) continue;
    (kinds.Int(0) == 1 ? status.automaticSpam : status.automaticHam) += static_cast<uint64_t>(kinds.Int(2));
  }
  status.fileBytes = FileSize(path_) + FileSize(path_ + "-wal");
  return status;
}

// Learning order, for keeping the newest token lists; another process may have learned
// meanwhile, so the file has the last word.
int64_t TokenStore::NextSeq() {
  Statement last(db_, "SELECT coalesce(max(seq), 0) FROM messages");
  if (last.Step()) lastSeq_ = std::max(lastSeq_, last.Int(0));
  return ++lastSeq_;
}

bool TokenStore::FileReplaced() const {
  struct stat st{};
  return ::stat(path_.c_str(), &st) != 0 || st.st_dev != device_ || st.st_ino != inode_;
}

std::vector<TokenCounts> TokenStore::CountsOf(const std::vector<uint64_t>& hashes) {
  std::vector<TokenCounts> result;
  result.reserve(hashes.size());
  std::shared_lock lock(countsLock_);
  for (uint64_t hash : hashes) {
    const auto found = counts_.find(hash);
    result.push_back(found == counts_.end() ? TokenCounts{} : found->second);
  }
  return result;
}

std::optional<TokenStore::Known> TokenStore::LookUp(const std::string& digest) {
  Statement read(db_,
                 "SELECT m.class, l.tokens IS NOT NULL, coalesce(l.tokens, x'') FROM messages m"
                 " LEFT JOIN lists l ON l.digest = m.digest WHERE m.digest = ?");
  read.Bind(1, digest);
  if (!read.Step()) return std::nullopt;
  return Known{read.Int(0) == 1 ? MessageClass::Spam : MessageClass::Ham, read.Int(1) != 0, read.Hashes(2)};
}

std::optional<MessageClass> TokenStore::KnownAs(const std::string& digest) {
  std::lock_guard writer(writer_);
  const auto known = LookUp(digest);
  if (!known) return std::nullopt;
  return known->cls;
}

// Changes the file by `delta` messages of class `cls`; the caller holds the writer lock
// and an open transaction, and changes the copy in memory once the file has committed.
void TokenStore::ApplyCounts(const std::vector<uint64_t>& hashes, MessageClass cls, int delta, int64_t day) {
  const bool spam = cls == MessageClass::Spam;
  Statement upsert(db_,
                   "INSERT INTO tokens(hash, spam, ham, last_seen) VALUES(?1, max(0, ?2), max(0, ?3), ?4) "
                   "ON CONFLICT(hash) DO UPDATE SET spam = max(0, spam + ?2), ham = max(0, ham + ?3), "
                   "last_seen = max(last_seen, ?4)");
  Statement prune(db_, "DELETE FROM tokens WHERE hash = ? AND spam = 0 AND ham = 0");
  for (uint64_t hash : hashes) {
    upsert.Bind(1, static_cast<int64_t>(hash)).Bind(2, spam ? delta : 0).Bind(3, spam ? 0 : delta).Bind(4, day).Run();
    if (delta < 0) prune.Bind(1, static_cast<int64_t>(hash)).Run();
  }
  Statement total(db_, spam ? "UPDATE totals SET spam = max(0, spam + ?) WHERE id = 1"
                            : "UPDATE totals SET ham = max(0, ham + ?) WHERE id = 1");
  total.Bind(1, delta).Run();
}

LearnResult TokenStore::Learn(const std::string& digest, const std::vector<uint64_t>& hashes, MessageClass cls,
                              LearnSource source) {
  std::lock_guard writer(writer_);
  const int64_t day = Today();
  Transaction transaction(db_);
  const std::optional<Known> known = LookUp(digest);
  if (known && known->cls == cls) return LearnResult::AlreadyKnown;
  const std::vector<uint64_t>& unlearned = known && known->listKept ? known->hashes : hashes;
  if (known) ApplyCounts(unlearned, known->cls, -1, day);
  ApplyCounts(hashes, cls, +1, day);
  Statement remember(db_,
                     "INSERT OR REPLACE INTO messages(digest, class, learned_day, tokens, learned_at, source, seq)"
                     " VALUES(?, ?, ?, x'', ?, ?, ?)");
  remember.Bind(1, digest).Bind(2, static_cast<int64_t>(cls)).Bind(3, day);
  remember.Bind(4, Now()).Bind(5, static_cast<int64_t>(source)).Bind(6, NextSeq()).Run();
  Statement list(db_, "INSERT OR REPLACE INTO lists(digest, tokens) VALUES(?, ?)");
  list.Bind(1, digest).BindBlob(2, hashes.data(), hashes.size() * sizeof(uint64_t)).Run();
  Statement last(db_, "UPDATE totals SET last_learned = ?, last_source = ? WHERE id = 1");
  last.Bind(1, Now()).Bind(2, static_cast<int64_t>(source)).Run();
  transaction.Commit();
  if (!known || !known->listKept) ++keptLists_;

  {
    std::unique_lock lock(countsLock_);
    if (known) AdjustMemory(unlearned, known->cls, -1);
    AdjustMemory(hashes, cls, +1);
  }
  if (PruneDue(day)) PruneLocked(day);
  return known ? LearnResult::Relearned : LearnResult::Learned;
}

bool TokenStore::Forget(const std::string& digest, const std::vector<uint64_t>& hashes) {
  std::lock_guard writer(writer_);
  Transaction transaction(db_);
  const std::optional<Known> known = LookUp(digest);
  if (!known) return false;
  const std::vector<uint64_t>& unlearned = known->listKept ? known->hashes : hashes;
  ApplyCounts(unlearned, known->cls, -1, Today());
  Statement drop(db_, "DELETE FROM messages WHERE digest = ?");
  drop.Bind(1, digest).Run();
  Statement dropList(db_, "DELETE FROM lists WHERE digest = ?");
  dropList.Bind(1, digest).Run();
  transaction.Commit();
  if (known->listKept && keptLists_ > 0) --keptLists_;

  std::unique_lock lock(countsLock_);
  AdjustMemory(unlearned, known->cls, -1);
  return true;
}

// Mirrors ApplyCounts in memory; the caller holds the counts lock exclusively.
void TokenStore::AdjustMemory(const std::vector<uint64_t>& hashes, MessageClass cls, int delta) {
  for (uint64_t hash : hashes) {
    TokenCounts& counts = counts_[hash];
    uint32_t& count = cls == MessageClass::Spam ? counts.spam : counts.ham;
    count = static_cast<uint32_t>(std::max<int64_t>(0, int64_t{count} + delta));
    if (counts.spam == 0 && counts.ham == 0) counts_.erase(hash);
  }
  uint32_t& messages = cls == MessageClass::Spam ? totals_.spamMessages : totals_.hamMessages;
  messages = static_cast<uint32_t>(std::max<int64_t>(0, int64_t{messages} + delta));
  totals_.tokens = counts_.size();
}

// Once a day, and as soon as a limit is passed by a fifth of the list limit (so a long
// `korvant learn` run does not prune after every message).
bool TokenStore::PruneDue(int64_t day) {
  uint64_t tokens = 0;
  {
    std::shared_lock lock(countsLock_);
    tokens = totals_.tokens;
  }
  return day != lastPruneDay_ || tokens > expiry_.maxTokens ||
         keptLists_ > expiry_.keptTokenLists + std::max<uint64_t>(100, expiry_.keptTokenLists / 5);
}

PruneReport TokenStore::Prune(bool compact) {
  std::lock_guard writer(writer_);
  const PruneReport report = PruneLocked(Today());
  if (compact) Exec("VACUUM");
  return report;
}

PruneReport TokenStore::PruneLocked(int64_t day) {
  PruneReport report;
  Transaction transaction(db_);
  Statement lists(db_,
                  "DELETE FROM lists WHERE digest NOT IN (SELECT m.digest FROM messages m JOIN lists l"
                  " ON l.digest = m.digest ORDER BY m.seq DESC LIMIT ?)");
  lists.Bind(1, static_cast<int64_t>(expiry_.keptTokenLists)).Run();
  report.tokenListsDropped = static_cast<uint64_t>(sqlite3_changes(db_));

  Statement stale(db_, "DELETE FROM tokens WHERE last_seen < ? AND spam + ham <= ?");
  stale.Bind(1, day - expiry_.staleDays).Bind(2, static_cast<int64_t>(expiry_.staleMaxMessages)).Run();
  report.tokensRemoved = static_cast<uint64_t>(sqlite3_changes(db_));

  int64_t remaining = 0;
  Statement count(db_, "SELECT count(*) FROM tokens");
  if (count.Step()) remaining = count.Int(0);
  if (static_cast<uint64_t>(remaining) > expiry_.maxTokens) {
    const int64_t target = static_cast<int64_t>(expiry_.maxTokens / 5 * 4);
    Statement rarest(db_,
                     "DELETE FROM tokens WHERE hash IN"
                     " (SELECT hash FROM tokens ORDER BY spam + ham, last_seen LIMIT ?)");
    rarest.Bind(1, remaining - target).Run();
    report.tokensRemoved += static_cast<uint64_t>(sqlite3_changes(db_));
  }
  Statement done(db_, "UPDATE totals SET last_pruned_day = ? WHERE id = 1");
  done.Bind(1, day).Run();
  transaction.Commit();
  lastPruneDay_ = day;
  if (report.tokensRemoved > 0 || report.tokenListsDropped > 0) LoadCounts();
  return report;
}

}  // namespace korvant
