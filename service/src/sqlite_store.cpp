/*
 * Implements the Store on SQLite with one writer connection serialised by a mutex and a fixed pool
 * of read-only connections, each leased for one read transaction. Clip audio lives as files in an
 * "audio" directory beside the database file. Construction opens the writer, applies pending
 * schema steps in one immediate transaction, then opens the readers. Callers pair begin_write with
 * commit_write or rollback_write, and begin_read with end_read; the mutex or the leased connection
 * is held in between. Each connection prepares a statement once and caches it by its SQL text.
 */
#include "sqlite_store.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <system_error>

#include "clock.h"

namespace vms {
namespace {

void check(int rc, sqlite3* db, const char* what) {
  // ROW and DONE also count as success, because step results pass through here; without a handle
  // the message comes from the code alone.
  if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) {
    throw StorageError(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
  }
}

class SqliteStatement final : public StatementImpl {
 public:
  explicit SqliteStatement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~SqliteStatement() override { sqlite3_finalize(stmt_); }

  void bind_int64(int index, int64_t value) override {
    check(sqlite3_bind_int64(stmt_, index, value), db(), "bind");
  }
  void bind_double(int index, double value) override {
    check(sqlite3_bind_double(stmt_, index, value), db(), "bind");
  }
  void bind_text(int index, std::string_view value) override {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end right after the bind.
    check(sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT),
          db(), "bind");
  }
  void bind_null(int index) override { check(sqlite3_bind_null(stmt_, index), db(), "bind"); }
  void bind_blob(int index, const void* data, size_t size) override {
    check(sqlite3_bind_blob(stmt_, index, data, static_cast<int>(size), SQLITE_TRANSIENT), db(), "bind");
  }
  bool step() override {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw StorageError(std::string("step: ") + sqlite3_errmsg(db()));
  }
  bool is_null(int column) const override { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  int64_t int64(int column) const override { return sqlite3_column_int64(stmt_, column); }
  double real(int column) const override { return sqlite3_column_double(stmt_, column); }
  // A NULL column reads as an empty string, the same as ''; is_null tells them apart. The byte
  // count keeps text that holds zero bytes whole.
  std::string text(int column) const override {
    const unsigned char* p = sqlite3_column_text(stmt_, column);
    if (!p) return {};
    return std::string(reinterpret_cast<const char*>(p),
                       static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
  }
  // Clearing the bindings keeps a reused cached statement from carrying the last call's
  // parameters.
  void reset() noexcept override {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

 private:
  sqlite3* db() const { return sqlite3_db_handle(stmt_); }
  sqlite3_stmt* stmt_;
};

class SqliteConnection final : public Connection {
 public:
  SqliteConnection(const std::filesystem::path& file, bool read_only) {
    int flags = read_only ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // NOMUTEX fits because a connection is only used by one thread at a time: the writer under
    // writer_mutex_, a reader while leased.
    flags |= SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(file.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
      std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      // Open can allocate a handle even when it fails, so the handle is closed before throwing;
      // closing null does nothing.
      sqlite3_close(db_);
      db_ = nullptr;
      throw StorageError("open " + file.string() + ": " + message);
    }
    // Waits up to 5 s on a locked database instead of failing at once. WAL mode persists in the
    // file, so only the writable connection sets it, and it lets readers read while a write is
    // open.
    sqlite3_busy_timeout(db_, 5000);
    exec("PRAGMA foreign_keys = ON");
    if (!read_only) {
      exec("PRAGMA journal_mode = WAL");
      exec("PRAGMA synchronous = NORMAL");
    }
  }
  ~SqliteConnection() override {
    // Cached statements are finalized first, since sqlite3_close refuses to close a handle with
    // live statements.
    cache_.clear();
    sqlite3_close(db_);
  }

  StoreKind kind() const override { return StoreKind::sqlite; }

  void exec(const std::string& sql) override {
    char* error = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
      std::string message = error ? error : sqlite3_errstr(rc);
      sqlite3_free(error);
      throw StorageError("exec: " + message);
    }
  }

  // The same SQL text yields the same statement object; the returned Statement refers into the
  // cache and stays valid while the connection lives.
  Statement prepare(const std::string& sql) override {
    auto it = cache_.find(sql);
    if (it != cache_.end()) return Statement(it->second.get());
    sqlite3_stmt* stmt = nullptr;
    check(sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr), db_,
          "prepare");
    auto [at, inserted] = cache_.emplace(sql, std::make_unique<SqliteStatement>(stmt));
    return Statement(at->second.get());
  }

  int changes() const override { return sqlite3_changes(db_); }

 private:
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, std::unique_ptr<SqliteStatement>> cache_;
};

// Writes the bytes under a temporary name and renames, so a reader (or a crash)
// never sees half a file under the clip's name.
void write_audio_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  auto temp = path;
  temp += ".partial";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) throw StorageError("could not write audio file " + temp.string());
  }
  if (FILE* f = std::fopen(temp.c_str(), "rb")) {
    ::fsync(fileno(f));
    std::fclose(f);
  }
  // The rename replaces any earlier file of that clip in one step on the same filesystem.
  std::filesystem::rename(temp, path);
}

// Stores each clip at dir/teamId/clipId. get gives nullopt when the file cannot be opened, and
// remove ignores errors such as a file that is already gone.
class FileClipAudio final : public ClipAudioStore {
 public:
  explicit FileClipAudio(std::filesystem::path dir) : dir_(std::move(dir)) {}
  void put(const std::string& team_id, const std::string& clip_id, const std::string& bytes) override {
    write_audio_file(path(team_id, clip_id), bytes);
  }
  std::optional<std::string> get(const std::string& team_id, const std::string& clip_id) override {
    std::ifstream in(path(team_id, clip_id), std::ios::binary);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  void remove(Connection&, const std::string& team_id, const std::string& clip_id) override {
    std::error_code ignored;
    std::filesystem::remove(path(team_id, clip_id), ignored);
  }
  LocalFile local_file(const std::string& team_id, const std::string& clip_id,
                       const std::filesystem::path&) override {
    LocalFile f;
    f.path = path(team_id, clip_id);
    return f;
  }

 private:
  std::filesystem::path path(const std::string& team_id, const std::string& clip_id) const {
    return dir_ / team_id / clip_id;
  }
  std::filesystem::path dir_;
};

class SqliteStore final : public Store {
 public:
  SqliteStore(const std::filesystem::path& file, size_t readers)
      : file_(file), audio_(file.parent_path() / "audio") {
    writer_ = std::make_unique<SqliteConnection>(file, false);
    migrate();
    // Readers open only after migrate has committed, so every reader sees the current schema.
    for (size_t i = 0; i < readers; ++i) {
      readers_.push_back(std::make_unique<SqliteConnection>(file, true));
      free_readers_.push_back(readers_.back().get());
    }
  }

  StoreKind kind() const override { return StoreKind::sqlite; }

  // The mutex stays locked after return until commit_write or rollback_write. IMMEDIATE takes the
  // write lock at BEGIN, so later statements do not fail on a lock upgrade; if BEGIN fails, the
  // mutex is released before rethrowing.
  Connection& begin_write() override {
    writer_mutex_.lock();
    try {
      writer_->exec("BEGIN IMMEDIATE");
    } catch (...) {
      writer_mutex_.unlock();
      throw;
    }
    return *writer_;
  }
  void commit_write() override {
    // A failed COMMIT leaves the transaction open; rollback_write ends it.
    writer_->exec("COMMIT");
    writer_mutex_.unlock();
  }
  void rollback_write() noexcept override {
    try {
      writer_->exec("ROLLBACK");
    } catch (...) {
    }
    writer_mutex_.unlock();
  }

  // Blocks until end_read returns a connection to the pool. BEGIN gives every query of the lease
  // one snapshot of the database.
  Connection& begin_read() override {
    SqliteConnection* conn;
    {
      std::unique_lock<std::mutex> lock(pool_mutex_);
      pool_cv_.wait(lock, [&] { return !free_readers_.empty(); });
      conn = free_readers_.back();
      free_readers_.pop_back();
    }
    try {
      conn->exec("BEGIN");
    } catch (...) {
      end_read(*conn);
      throw;
    }
    return *conn;
  }
  // COMMIT errors are swallowed so the connection always goes back to the pool and one waiter is
  // woken.
  void end_read(Connection& conn) noexcept override {
    try {
      conn.exec("COMMIT");
    } catch (...) {
    }
    {
      std::lock_guard<std::mutex> lock(pool_mutex_);
      free_readers_.push_back(static_cast<SqliteConnection*>(&conn));
    }
    pool_cv_.notify_one();
  }

  int schema_version() override {
    std::lock_guard<std::mutex> guard(writer_mutex_);
    Statement st = writer_->prepare("PRAGMA user_version");
    return st.step() ? static_cast<int>(st.int64(0)) : 0;
  }

  ClipAudioStore& audio() override { return audio_; }

 private:
  // Every step is recorded by name and runs only if its name is absent; applied counts all known
  // steps, run now or earlier. Example: 5 steps known and a stored user_version of 7 throws, and
  // the whole transaction is rolled back.
  void migrate() {
    std::lock_guard<std::mutex> guard(writer_mutex_);
    SqliteConnection& c = *writer_;
    c.exec("BEGIN IMMEDIATE");
    try {
      c.exec("CREATE TABLE IF NOT EXISTS schema_steps (name TEXT PRIMARY KEY, applied_ms INTEGER NOT NULL)");
      int applied = 0;
      for (const SchemaStep& step : schema_steps()) {
        bool done = c.query("SELECT 1 FROM schema_steps WHERE name = ?", step.name).step();
        if (!done) {
          c.exec(step.sql);
          c.run("INSERT INTO schema_steps (name, applied_ms) VALUES (?, ?)", step.name,
                SystemClock().now_ms());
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

  std::filesystem::path file_;
  FileClipAudio audio_;
  // Held from begin_write to commit_write or rollback_write.
  std::mutex writer_mutex_;
  std::unique_ptr<SqliteConnection> writer_;
  // Guards free_readers_; a leased connection is used by one thread only.
  std::mutex pool_mutex_;
  std::condition_variable pool_cv_;
  std::vector<std::unique_ptr<SqliteConnection>> readers_;
  std::vector<SqliteConnection*> free_readers_;
};

}  // namespace

// Opens and migrates the database at `file` with `readers` read connections; storage errors
// propagate from the constructor.
std::unique_ptr<Store> open_sqlite_store(const std::filesystem::path& file, size_t readers) {
  return std::make_unique<SqliteStore>(file, readers);
}

}  // namespace vms
