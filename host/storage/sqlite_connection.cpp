/*
 * Wraps the SQLite C API in two move-only owners: a connection that opens the file and prepares
 * statements, and a statement that binds, steps and reads columns. Each statement also keeps the
 * raw connection pointer, only to fetch the error text after a failed step. Failures come back as
 * Result values carrying SQLite's own message, not as return codes.
 */
#include "storage/sqlite_connection.h"

#include <sqlite3.h>

#include <utility>

namespace vm {

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

SqliteStatement::~SqliteStatement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

void SqliteStatement::bind_text(int index, std::string_view text) {
  // SQLITE_STATIC tells SQLite not to copy the bytes, which is why the caller must keep the text
  // alive. The explicit size lets text with no terminating NUL, or with NULs inside, be bound
  // whole.
  sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

void SqliteStatement::bind_int64(int index, int64_t value) { sqlite3_bind_int64(stmt_, index, value); }

void SqliteStatement::bind_null(int index) { sqlite3_bind_null(stmt_, index); }

Result<bool> SqliteStatement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(sqlite3_errmsg(db_));
}

Status SqliteStatement::run() {
  while (true) {
    VM_TRY(row, step());
    if (!row) return ok_status();
  }
}

void SqliteStatement::reset() {
  // sqlite3_reset rewinds the statement but keeps the bound values. Clearing them afterwards sets
  // every parameter to NULL, so a stale value cannot carry into the next run.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::string SqliteStatement::column_text(int index) const {
  const unsigned char* text = sqlite3_column_text(stmt_, index);
  if (!text) return {};
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, index)));
}

int64_t SqliteStatement::column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }

bool SqliteStatement::column_is_null(int index) const {
  return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

int SqliteStatement::column_count() const { return sqlite3_column_count(stmt_); }

Result<SqliteConnection> SqliteConnection::open(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually allocates a handle even when opening fails, so its message is preferred and
    // the handle is still closed. sqlite3_close accepts a null pointer when none was allocated.
    std::string error = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return fail("Could not open " + path_to_text(path) + ": " + error);
  }
  // Extended codes give finer error detail. The busy timeout makes a locked database retry for up
  // to kBusyTimeoutMs before the call fails.
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return SqliteConnection(db);
}

SqliteConnection::SqliteConnection(SqliteConnection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)) {}

SqliteConnection& SqliteConnection::operator=(SqliteConnection&& other) noexcept {
  if (this != &other) {
    // sqlite3_close_v2 defers the real close until outstanding statements are finalized, so
    // closing here while statements still exist does not fail.
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

SqliteConnection::~SqliteConnection() {
  if (db_) sqlite3_close_v2(db_);
}

Result<Unit> SqliteConnection::exec(const char* sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return ok_status();
  std::string error = message ? message : sqlite3_errmsg(db_);
  sqlite3_free(message);
  return fail(error);
}

Result<SqliteStatement> SqliteConnection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(sqlite3_errmsg(db_));
  }
  return SqliteStatement(db_, stmt);
}

std::string SqliteConnection::last_error() const { return sqlite3_errmsg(db_); }

int64_t SqliteConnection::changes() const { return sqlite3_changes64(db_); }

}  // namespace vm
