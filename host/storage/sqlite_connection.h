#pragma once
// A thin owner of one SQLite connection and its prepared statements, so that every
// storage command opens, uses and closes its connection the same way and no handle
// outlives the command that opened it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/support.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vm {

class SqliteStatement {
 public:
  SqliteStatement() = default;
  SqliteStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&& other) noexcept;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;
  ~SqliteStatement();

  // Binders take 1-based parameter indexes. Text is bound without a copy: the
  // caller keeps it alive until the statement is stepped or reset.
  void bind_text(int index, std::string_view text);
  void bind_int64(int index, int64_t value);
  void bind_null(int index);

  // One step: true when a row is ready, false when done; an error fills `error`.
  Result<bool> step();
  // Runs the statement to completion, ignoring any rows.
  Status run();
  // Clears the bindings' effect so the statement can run again.
  void reset();

  std::string column_text(int index) const;
  int64_t column_int64(int index) const;
  bool column_is_null(int index) const;
  int column_count() const;

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class SqliteConnection {
 public:
  // How long a command waits for another process's write (vellumark-cmd beside the
  // desktop, say) before it gives up with SQLite's "database is locked".
  static constexpr int kBusyTimeoutMs = 5000;

  // Opens read-write, creating the file when missing. Failure: "Could not open {path}: {error}".
  static Result<SqliteConnection> open(const std::filesystem::path& path);

  SqliteConnection(SqliteConnection&& other) noexcept;
  SqliteConnection& operator=(SqliteConnection&& other) noexcept;
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;
  // Closing rolls back a transaction that was never committed.
  ~SqliteConnection();

  // Runs one or more statements; failure gives SQLite's error text alone.
  Result<Unit> exec(const char* sql);
  Result<SqliteStatement> prepare(std::string_view sql);
  // SQLite's text for the last failure of this connection.
  std::string last_error() const;
  int64_t changes() const;

 private:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

}  // namespace vm
