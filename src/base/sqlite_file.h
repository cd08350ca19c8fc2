// A small RAII layer over SQLite for the program's own database files: open (created owner
// only, WAL, a busy wait for the other process), prepared statements and transactions.
// Failures throw SqliteError with the file's name and SQLite's reason.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace korvant {

class SqliteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SqliteFile {
 public:
  // Opens or creates `path`; a new file gets mode 0600.
  explicit SqliteFile(std::string path);
  ~SqliteFile();
  SqliteFile(const SqliteFile&) = delete;
  SqliteFile& operator=(const SqliteFile&) = delete;

  void Exec(const std::string& sql);
  sqlite3* Handle() const { return db_; }
  const std::string& Path() const { return path_; }
  int64_t LastInsertId() const;
  // Rows the last INSERT, UPDATE or DELETE touched.
  int64_t Changes() const;
  [[noreturn]] void Fail(const std::string& what) const;

 private:
  std::string path_;
  sqlite3* db_ = nullptr;
};

// One prepared statement, finalised on every path out; bind from 1.
class SqliteStatement {
 public:
  SqliteStatement(const SqliteFile& file, const char* sql);
  ~SqliteStatement();
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  SqliteStatement& Bind(int index, int64_t value);
  SqliteStatement& Bind(int index, std::string_view text);
  SqliteStatement& BindNull(int index);
  // True while a row is there.
  bool Step();
  // Steps to the end and makes the statement ready to run again.
  void Run();
  // Ready to run again without stepping on: ends the read a row left open.
  void Reset() noexcept;
  int64_t Int(int column) const;
  std::string Text(int column) const;
  bool IsNull(int column) const;

 private:
  const SqliteFile& file_;
  sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN IMMEDIATE; commits on Commit(), rolls back otherwise.
class SqliteTransaction {
 public:
  explicit SqliteTransaction(SqliteFile& file);
  ~SqliteTransaction();
  void Commit();

 private:
  SqliteFile& file_;
  bool done_ = false;
};

}  // namespace korvant
