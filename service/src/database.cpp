#include "database.h"

#include "change_clock.h"
#include "clock.h"

namespace vms {
namespace {

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) {
    throw StorageError(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
  }
}

}  // namespace

Statement::~Statement() {
  if (stmt_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

Statement& Statement::bind(int index, int64_t value) {
  check(sqlite3_bind_int64(stmt_, index, value), sqlite3_db_handle(stmt_), "bind");
  return *this;
}
Statement& Statement::bind(int index, double value) {
  check(sqlite3_bind_double(stmt_, index, value), sqlite3_db_handle(stmt_), "bind");
  return *this;
}
Statement& Statement::bind(int index, std::string_view value) {
  check(sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT),
        sqlite3_db_handle(stmt_), "bind");
  return *this;
}
Statement& Statement::bind(int index, std::nullptr_t) {
  check(sqlite3_bind_null(stmt_, index), sqlite3_db_handle(stmt_), "bind");
  return *this;
}
Statement& Statement::bind_blob(int index, const void* data, size_t size) {
  check(sqlite3_bind_blob(stmt_, index, data, static_cast<int>(size), SQLITE_TRANSIENT),
        sqlite3_db_handle(stmt_), "bind");
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw StorageError(std::string("step: ") + sqlite3_errmsg(sqlite3_db_handle(stmt_)));
}

void Statement::run() {
  while (step()) {
  }
}

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
int64_t Statement::int64(int column) const { return sqlite3_column_int64(stmt_, column); }
double Statement::real(int column) const { return sqlite3_column_double(stmt_, column); }
std::string Statement::text(int column) const {
  const unsigned char* p = sqlite3_column_text(stmt_, column);
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}
std::optional<std::string> Statement::text_or_null(int column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}
std::optional<int64_t> Statement::int64_or_null(int column) const {
  if (is_null(column)) return std::nullopt;
  return int64(column);
}

Connection::Connection(const std::filesystem::path& file, bool read_only) {
  int flags = read_only ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  flags |= SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(file.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    throw StorageError("open " + file.string() + ": " + message);
  }
  sqlite3_busy_timeout(db_, 5000);
  exec("PRAGMA foreign_keys = ON");
  if (!read_only) {
    exec("PRAGMA journal_mode = WAL");
    exec("PRAGMA synchronous = NORMAL");
  }
}

Connection::~Connection() {
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close(db_);
}

void Connection::exec(const std::string& sql) {
  char* error = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    std::string message = error ? error : sqlite3_errstr(rc);
    sqlite3_free(error);
    throw StorageError("exec: " + message);
  }
}

Statement Connection::prepare(const std::string& sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end()) return Statement(it->second);
  sqlite3_stmt* stmt = nullptr;
  check(sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr), db_, "prepare");
  cache_.emplace(sql, stmt);
  return Statement(stmt);
}

Database::Database(const std::filesystem::path& file, size_t readers) : file_(file) {
  writer_ = std::make_unique<Connection>(file, false);
  migrate();
  for (size_t i = 0; i < readers; ++i) {
    readers_.push_back(std::make_unique<Connection>(file, true));
    free_readers_.push_back(readers_.back().get());
  }
}

Database::~Database() = default;

Database::Lease::Lease(Database& d) : db(d) {
  std::unique_lock<std::mutex> lock(db.pool_mutex_);
  db.pool_cv_.wait(lock, [&] { return !db.free_readers_.empty(); });
  conn = db.free_readers_.back();
  db.free_readers_.pop_back();
}

Database::Lease::~Lease() {
  {
    std::lock_guard<std::mutex> lock(db.pool_mutex_);
    db.free_readers_.push_back(conn);
  }
  db.pool_cv_.notify_one();
}

int Database::schema_version() {
  std::lock_guard<std::mutex> guard(writer_mutex_);
  Statement st = writer_->prepare("PRAGMA user_version");
  return st.step() ? static_cast<int>(st.int64(0)) : 0;
}

void Database::migrate() {
  std::lock_guard<std::mutex> guard(writer_mutex_);
  Connection& c = *writer_;
  c.exec("BEGIN IMMEDIATE");
  try {
    c.exec("CREATE TABLE IF NOT EXISTS schema_steps (name TEXT PRIMARY KEY, applied_ms INTEGER NOT NULL)");
    int applied = 0;
    for (const SchemaStep& step : schema_steps()) {
      bool done = c.query("SELECT 1 FROM schema_steps WHERE name = ?", step.name).step();
      if (!done) {
        c.exec(step.sql);
        c.run("INSERT INTO schema_steps (name, applied_ms) VALUES (?, ?)", step.name, SystemClock().now_ms());
      }
      ++applied;
    }
    Statement version = c.prepare("PRAGMA user_version");
    int64_t stored = version.step() ? version.int64(0) : 0;
    if (stored > applied) {
      throw StorageError("the data directory was written by a newer service (schema version " +
                         std::to_string(stored) + ")");
    }
    // PRAGMA takes no bound parameters; the value is our own step count.
    c.exec("PRAGMA user_version = " + std::to_string(applied));
    c.exec("COMMIT");
  } catch (...) {
    c.exec("ROLLBACK");
    throw;
  }
}

int64_t advance_change_clock(Connection& db, const Clock& clock) {
  Statement st = db.prepare("SELECT last_ms FROM change_clock WHERE id = 1");
  int64_t last = st.step() ? st.int64(0) : 0;
  int64_t next = next_change_ms(clock.now_ms(), last);
  db.run("UPDATE change_clock SET last_ms = ? WHERE id = 1", next);
  return next;
}

}  // namespace vms
