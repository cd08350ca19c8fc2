/*
 * Opens the program's SQLite files through one connection each, and runs SQL on them through
 * prepared statements and transactions. The file is created with mode 0600 before SQLite opens it,
 * then put in WAL mode with a busy wait. SqliteStatement and SqliteTransaction keep a reference to
 * their SqliteFile, so they must end before it does. Every failure becomes a SqliteError that
 * names the path, via Exec or Fail.
 */
#include "base/sqlite_file.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

namespace korvant {

namespace {
constexpr int kBusyTimeoutMs = 10000;

// SQLite creates files with the process's umask; the file is made first so it is the owner's alone.
void CreateOwnerOnly(const std::string& path) {
  // O_EXCL leaves an existing file as it is: the open fails and nothing needs closing.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}
}  // namespace

SqliteFile::SqliteFile(std::string path) : path_(std::move(path)) {
  CreateOwnerOnly(path_);
  // FULLMUTEX lets SQLite serialise use of the one connection from several threads.
  if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    // A failed open usually still returns a handle carrying the reason, and it must be closed too;
    // no handle at all means SQLite could not allocate one.
    const std::string reason = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw SqliteError("cannot open " + path_ + ": " + reason);
  }
  // Waits up to 10 s for a lock another connection holds before reporting the file busy.
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  try {
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA synchronous=NORMAL");
  } catch (...) {
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

SqliteFile::~SqliteFile() { sqlite3_close(db_); }

void SqliteFile::Fail(const std::string& what) const {
  throw SqliteError(path_ + ": " + what + " failed: " + sqlite3_errmsg(db_));
}

void SqliteFile::Exec(const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK) return;
  // sqlite3_exec's own message is preferred; it is freed before the throw either way.
  const std::string reason = error ? error : sqlite3_errmsg(db_);
  sqlite3_free(error);
  throw SqliteError(path_ + ": " + reason);
}

int64_t SqliteFile::LastInsertId() const { return sqlite3_last_insert_rowid(db_); }

int64_t SqliteFile::Changes() const { return sqlite3_changes(db_); }

SqliteStatement::SqliteStatement(const SqliteFile& file, const char* sql) : file_(file) {
  // Fail throws, so a statement whose preparation failed is never used.
  if (sqlite3_prepare_v2(file.Handle(), sql, -1, &stmt_, nullptr) != SQLITE_OK) file.Fail("prepare");
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(stmt_); }

SqliteStatement& SqliteStatement::Bind(int index, int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

SqliteStatement& SqliteStatement::Bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the viewed text may end right after Bind.
  sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  return *this;
}

SqliteStatement& SqliteStatement::BindNull(int index) {
  sqlite3_bind_null(stmt_, index);
  return *this;
}

bool SqliteStatement::Step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  // Anything but a row or the end, such as a busy or constraint error, throws with the
  // connection's message.
  if (rc != SQLITE_DONE) file_.Fail("step");
  return false;
}

void SqliteStatement::Run() {
  while (Step()) {
  }
  // Bindings are cleared as well, so a parameter not bound on the next run is NULL, not the old
  // value.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

void SqliteStatement::Reset() noexcept {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int64_t SqliteStatement::Int(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string SqliteStatement::Text(int column) const {
  const auto* text = sqlite3_column_text(stmt_, column);
  // A NULL column gives no pointer and becomes an empty string; the byte count keeps any zero
  // bytes inside the text.
  return text ? std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(stmt_, column)))
              : std::string();
}

bool SqliteStatement::IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

// IMMEDIATE takes the write lock at once, so a conflict with the other process shows here, after
// the busy wait, not on a later write.
SqliteTransaction::SqliteTransaction(SqliteFile& file) : file_(file) { file_.Exec("BEGIN IMMEDIATE"); }

SqliteTransaction::~SqliteTransaction() {
  // A failed ROLLBACK is ignored, since a destructor must not throw.
  if (!done_) sqlite3_exec(file_.Handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void SqliteTransaction::Commit() {
  // done_ is set only after COMMIT succeeds, so a failed COMMIT is still rolled back by the
  // destructor.
  file_.Exec("COMMIT");
  done_ = true;
}

}  // namespace korvant
