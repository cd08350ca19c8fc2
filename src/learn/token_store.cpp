#include "learn/token_store.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <exception>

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
  Statement& BindReal(int index, double value) {
    sqlite3_bind_double(stmt_, index, value);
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
  int Type(int column) const { return sqlite3_column_type(stmt_, column); }
  double Real(int column) const { return sqlite3_column_double(stmt_, column); }
  std::string Text(int column) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, column))) : std::string();
  }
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

// A row of the counts table as the table in memory keeps it, whichever way it was read.
void PutCounts(TokenTable& counts, int64_t hash, int64_t spam, int64_t ham) {
  counts.FindOrAdd(static_cast<uint64_t>(hash)) = {static_cast<uint32_t>(spam), static_cast<uint32_t>(ham)};
}

// The counts table read in one statement: an aggregate of our own receives every row,
// where a row-by-row SELECT paid a trip through sqlite3_step and three column calls a
// token (a third of the start-up's reading). The values are converted exactly as the
// column calls convert them, and the rows come in the same order.
class CountsCollector {
 public:
  CountsCollector(sqlite3* db, TokenTable& counts) : db_(db), counts_(counts) {
    // Direct only: no view or trigger of the file can reach the table through it.
    registered_ = sqlite3_create_function_v2(db_, kName, 3, SQLITE_UTF8 | SQLITE_DIRECTONLY, this, nullptr, &Row,
                                             &Done, nullptr) == SQLITE_OK;
  }
  ~CountsCollector() {
    if (registered_) sqlite3_create_function_v2(db_, kName, 3, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  CountsCollector(const CountsCollector&) = delete;
  CountsCollector& operator=(const CountsCollector&) = delete;

  bool Registered() const { return registered_; }
  // What a row's handling threw (out of memory) cannot cross SQLite; it is thrown here.
  void RethrowFailure() const {
    if (failure_) std::rethrow_exception(failure_);
  }

  static constexpr const char* kName = "korvant_collect_counts";

 private:
  static void Row(sqlite3_context* context, int, sqlite3_value** values) {
    auto* self = static_cast<CountsCollector*>(sqlite3_user_data(context));
    try {
      PutCounts(self->counts_, sqlite3_value_int64(values[0]), sqlite3_value_int64(values[1]),
                sqlite3_value_int64(values[2]));
    } catch (...) {
      self->failure_ = std::current_exception();
      sqlite3_result_error(context, "reading the counts failed", -1);
    }
  }
  static void Done(sqlite3_context* context) { sqlite3_result_null(context); }

  sqlite3* db_;
  TokenTable& counts_;
  bool registered_ = false;
  std::exception_ptr failure_;
};

void ReadTokenCounts(sqlite3* db, TokenTable& counts) {
  {
    Statement size(db, "SELECT count(*) FROM tokens");
    if (size.Step()) counts.Reserve(static_cast<size_t>(size.Int(0)));
  }
  CountsCollector collector(db, counts);
  if (!collector.Registered()) {
    Statement tokens(db, "SELECT hash, spam, ham FROM tokens");
    while (tokens.Step()) {
      PutCounts(counts, tokens.Int(0), tokens.Int(1), tokens.Int(2));
    }
    return;
  }
  // Finalised before the collector goes: a function in use cannot be removed.
  Statement tokens(db, (std::string("SELECT ") + CountsCollector::kName + "(hash, spam, ham) FROM tokens").c_str());
  try {
    tokens.Step();
  } catch (const LearnStoreError&) {
    collector.RethrowFailure();
    throw;
  }
}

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

// The learned weighting's tables: a labelled message's inputs (its rule families and what
// they added, sender facts as bits, its indicator count, the learner's score before it
// learned it), the weights that moved from their printed value, and the fit's summary.
#define WEIGHTING_TABLES \
  "CREATE TABLE IF NOT EXISTS inputs(digest TEXT PRIMARY KEY, rules TEXT NOT NULL, facts INTEGER NOT NULL," \
  " indicators INTEGER NOT NULL, learner_before REAL) WITHOUT ROWID;" \
  "CREATE TABLE IF NOT EXISTS weights(name TEXT PRIMARY KEY, weight REAL NOT NULL);" \
  "CREATE TABLE IF NOT EXISTS weighting(id INTEGER PRIMARY KEY CHECK(id = 1), fitted_at INTEGER NOT NULL," \
  " spam INTEGER NOT NULL, ham INTEGER NOT NULL, printed_wrong INTEGER NOT NULL);"

// Known correspondents (correspondents.h): the database's secret key for the keyed
// hashes, the addresses the user wrote to and the sent messages' Message-IDs. The hashes are
// the row ids, so a row costs a few bytes more than its numbers.
#define CORRESPONDENT_TABLES \
  "CREATE TABLE IF NOT EXISTS correspondent_key(id INTEGER PRIMARY KEY CHECK(id = 1), key TEXT NOT NULL);" \
  "CREATE TABLE IF NOT EXISTS correspondents(hash INTEGER PRIMARY KEY, count INTEGER NOT NULL," \
  " last_used INTEGER NOT NULL);" \
  "CREATE INDEX IF NOT EXISTS correspondents_last_used ON correspondents(last_used);" \
  "CREATE TABLE IF NOT EXISTS sent_messages(hash INTEGER PRIMARY KEY, day INTEGER NOT NULL);" \
  "CREATE INDEX IF NOT EXISTS sent_messages_day ON sent_messages(day);"

constexpr int64_t kFactAuthenticated = 1;
constexpr int64_t kFactMailingList = 2;
// The known correspondent's strength (0..1) in thousandths, above the flags: the inputs
// table needs no new column for it.
constexpr int kCorrespondentShift = 8;
constexpr int64_t kCorrespondentScale = 1000;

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
    LISTS_TABLE WEIGHTING_TABLES CORRESPONDENT_TABLES;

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

// From version 2: the weighting starts printed; nothing else changes.
constexpr const char* kUpgradeFrom2 = WEIGHTING_TABLES;

// From version 3: nobody is known yet; tokens, messages and weights stay.
constexpr const char* kUpgradeFrom3 = CORRESPONDENT_TABLES;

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
  if (from <= 2) Exec(kUpgradeFrom2);
  if (from <= 3) Exec(kUpgradeFrom3);
  Exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
  transaction.Commit();
}

int64_t TokenStore::DataVersion() {
  Statement read(db_, "PRAGMA data_version");
  return read.Step() ? read.Int(0) : -1;
}

// A connection of its own for reading all the counts at once, without the per-call mutex
// of the shared connection (a third of the time of reading 300,000 rows went to it). It
// lives for one read on one thread; none when the path no longer leads to the open file.
class TokenStore::CountsReader {
 public:
  CountsReader(const std::string& path, dev_t device, ino_t inode) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      Close();
      return;
    }
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || st.st_dev != device || st.st_ino != inode) Close();
    if (db_) sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  }
  ~CountsReader() { Close(); }
  CountsReader(const CountsReader&) = delete;
  CountsReader& operator=(const CountsReader&) = delete;
  sqlite3* Get() const { return db_; }

 private:
  void Close() {
    sqlite3_close(db_);
    db_ = nullptr;
  }
  sqlite3* db_ = nullptr;
};

void TokenStore::LoadCounts() {
  // Before the counts: a change committed while they are read is then seen at the next check.
  const int64_t version = DataVersion();
  const CountsReader reader(path_, device_, inode_);
  sqlite3* const db = reader.Get() ? reader.Get() : db_;
  TokenTable counts;
  StoreTotals totals;
  // One read transaction: tokens and totals of the same moment.
  const bool snapshot = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  try {
    ReadTokenCounts(db, counts);
    Statement sums(db, "SELECT spam, ham, last_pruned_day FROM totals WHERE id = 1");
    if (sums.Step()) {
      totals = {static_cast<uint32_t>(sums.Int(0)), static_cast<uint32_t>(sums.Int(1)), 0};
      lastPruneDay_ = sums.Int(2);
    }
    Statement kept(db, "SELECT count(*) FROM lists");
    if (kept.Step()) keptLists_ = static_cast<uint64_t>(kept.Int(0));
  } catch (...) {
    // The shared connection must not be left inside a transaction.
    if (snapshot) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  if (snapshot) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  totals.tokens = counts.Size();
  {
    std::unique_lock lock(countsLock_);
    counts_ = std::move(counts);
    totals_ = totals;
    dataVersion_ = version;
  }
  LoadWeights();
}

// A weights table that cannot be read leaves the printed weights in force; the tokens
// serve on.
void TokenStore::LoadWeights() {
  auto model = std::make_shared<WeightModel>();
  std::string problem;
  try {
    Statement fit(db_, "SELECT count(*) FROM weighting");
    const bool fitted = fit.Step() && fit.Int(0) > 0;
    Statement rows(db_, "SELECT name, weight FROM weights");
    while (rows.Step()) {
      const int type = rows.Type(1);
      const double weight = rows.Real(1);
      if ((type != SQLITE_FLOAT && type != SQLITE_INTEGER) || !std::isfinite(weight))
        throw LearnStoreError("the weight of \"" + rows.Text(0) + "\" is not a number");
      model->Set(rows.Text(0), weight);
    }
    model->MarkFitted(fitted);
  } catch (const LearnStoreError& e) {
    model = std::make_shared<WeightModel>();
    problem = std::string("learned weights unreadable in ") + path_ + " (" + e.what() +
              "): the printed weights apply until the next fit";
  }
  std::unique_lock lock(countsLock_);
  weights_ = std::move(model);
  weightsProblem_ = std::move(problem);
}

std::shared_ptr<const WeightModel> TokenStore::Weights() {
  ReloadIfChangedElsewhere();
  std::shared_lock lock(countsLock_);
  return weights_;
}

std::string TokenStore::TakeWeightsNews() {
  {
    // Every filtered message asks: the usual answer needs no exclusive lock.
    std::shared_lock lock(countsLock_);
    if (weightsProblem_ == weightsNewsGiven_) return {};
  }
  std::unique_lock lock(countsLock_);
  if (weightsProblem_ == weightsNewsGiven_) return {};
  weightsNewsGiven_ = weightsProblem_;
  return weightsProblem_.empty() ? "learned weights readable again in " + path_ : weightsProblem_;
}

void TokenStore::RememberInputs(const std::string& digest, const WeightInputs& inputs,
                                std::optional<double> learnerBefore) {
  std::lock_guard writer(writer_);
  Statement keep(db_,
                 "INSERT INTO inputs(digest, rules, facts, indicators, learner_before) VALUES(?, ?, ?, ?, ?)"
                 " ON CONFLICT(digest) DO UPDATE SET rules = excluded.rules, facts = excluded.facts,"
                 " indicators = excluded.indicators, learner_before = coalesce(excluded.learner_before, learner_before)");
  const int64_t strength = std::llround(std::clamp(inputs.knownCorrespondent, 0.0, 1.0) * kCorrespondentScale);
  const int64_t facts = (inputs.fromAuthenticated ? kFactAuthenticated : 0) | (inputs.mailingList ? kFactMailingList : 0) |
                        strength << kCorrespondentShift;
  keep.Bind(1, digest).Bind(2, EncodeRules(inputs)).Bind(3, facts).Bind(4, int64_t{inputs.indicatorLines});
  if (learnerBefore) keep.BindReal(5, *learnerBefore);
  keep.Run();
}

std::vector<TrainingRow> TokenStore::TrainingRows() {
  std::lock_guard writer(writer_);
  std::vector<TrainingRow> rows;
  Statement read(db_,
                 "SELECT m.class, i.rules, i.facts, i.indicators, i.learner_before, l.tokens IS NOT NULL,"
                 " coalesce(l.tokens, x'') FROM inputs i JOIN messages m ON m.digest = i.digest"
                 " LEFT JOIN lists l ON l.digest = i.digest ORDER BY i.digest");
  while (read.Step()) {
    TrainingRow row;
    row.cls = read.Int(0) == 1 ? MessageClass::Spam : MessageClass::Ham;
    if (!DecodeRules(read.Text(1), row.inputs)) continue;  // a damaged row teaches nothing
    row.inputs.fromAuthenticated = (read.Int(2) & kFactAuthenticated) != 0;
    row.inputs.mailingList = (read.Int(2) & kFactMailingList) != 0;
    row.inputs.knownCorrespondent =
        std::clamp(static_cast<double>(read.Int(2) >> kCorrespondentShift) / kCorrespondentScale, 0.0, 1.0);
    row.inputs.indicatorLines = static_cast<int>(read.Int(3));
    if (!read.IsNull(4)) row.learnerBefore = read.Real(4);
    if (read.Int(5) != 0) row.tokens = read.Hashes(6);
    rows.push_back(std::move(row));
  }
  return rows;
}

void TokenStore::SaveWeights(const FitResult* fit) {
  {
    std::lock_guard writer(writer_);
    Transaction transaction(db_);
    Exec("DROP TABLE IF EXISTS weights; DROP TABLE IF EXISTS weighting;" WEIGHTING_TABLES);
    if (fit) {
      Statement weight(db_, "INSERT INTO weights(name, weight) VALUES(?, ?)");
      for (const auto& [name, value] : fit->model.Moved()) weight.Bind(1, name).BindReal(2, value).Run();
      Statement summary(db_, "INSERT INTO weighting(id, fitted_at, spam, ham, printed_wrong) VALUES(1, ?, ?, ?, ?)");
      summary.Bind(1, Now()).Bind(2, int64_t{fit->spam}).Bind(3, int64_t{fit->ham}).Bind(4, int64_t{fit->printedWrong}).Run();
    }
    transaction.Commit();
    LoadWeights();
  }
}

void TokenStore::ResetWeights() {
  {
    std::lock_guard writer(writer_);
    Transaction transaction(db_);
    Exec("DROP TABLE IF EXISTS weights; DROP TABLE IF EXISTS weighting; DROP TABLE IF EXISTS inputs;" WEIGHTING_TABLES);
    transaction.Commit();
    LoadWeights();
  }
}

WeightingStatus TokenStore::WeightsStatus() {
  WeightingStatus status;
  status.model = Weights();
  status.fitted = status.model->Fitted();
  std::lock_guard writer(writer_);
  {
    std::shared_lock lock(countsLock_);
    status.problem = weightsProblem_;
  }
  Statement kinds(db_, "SELECT m.class, count(*) FROM inputs i JOIN messages m ON m.digest = i.digest GROUP BY m.class");
  while (kinds.Step()) (kinds.Int(0) == 1 ? status.inputsSpam : status.inputsHam) = static_cast<uint64_t>(kinds.Int(1));
  try {
    Statement fit(db_, "SELECT fitted_at, spam, ham, printed_wrong FROM weighting WHERE id = 1");
    if (fit.Step()) {
      status.fittedAt = fit.Int(0);
      status.fittedSpam = static_cast<uint32_t>(fit.Int(1));
      status.fittedHam = static_cast<uint32_t>(fit.Int(2));
      status.printedWrong = static_cast<uint32_t>(fit.Int(3));
    }
  } catch (const LearnStoreError&) {
    // Said by `problem` already.
  }
  return status;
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
  std::shared_lock lock(countsLock_);
  counts_.FindAll(hashes, result);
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
  Statement dropInputs(db_, "DELETE FROM inputs WHERE digest = ?");
  dropInputs.Bind(1, digest).Run();
  transaction.Commit();
  if (known->listKept && keptLists_ > 0) --keptLists_;

  std::unique_lock lock(countsLock_);
  AdjustMemory(unlearned, known->cls, -1);
  return true;
}

// Mirrors ApplyCounts in memory; the caller holds the counts lock exclusively.
void TokenStore::AdjustMemory(const std::vector<uint64_t>& hashes, MessageClass cls, int delta) {
  for (uint64_t hash : hashes) {
    TokenCounts& counts = counts_.FindOrAdd(hash);
    uint32_t& count = cls == MessageClass::Spam ? counts.spam : counts.ham;
    count = static_cast<uint32_t>(std::max<int64_t>(0, int64_t{count} + delta));
    if (counts.spam == 0 && counts.ham == 0) counts_.Erase(hash);
  }
  uint32_t& messages = cls == MessageClass::Spam ? totals_.spamMessages : totals_.hamMessages;
  messages = static_cast<uint32_t>(std::max<int64_t>(0, int64_t{messages} + delta));
  totals_.tokens = counts_.Size();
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
