#pragma once
// The service's store, behind one seam: a `Database` runs write transactions
// (one at a time across every process that shares the store) and read
// snapshots, on `Connection`s that prepare statements with bound parameters.
// Two stores sit behind it: SQLite in the data directory (the default, nothing
// to set up) and PostgreSQL (several service processes on one database).
// Route code writes SQLite-flavoured SQL with `?` parameters; the PostgreSQL
// connection translates the few spellings that differ. No outside text is ever
// spliced into SQL.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vms {

// A storage failure. Its text goes to the service log only; clients see the
// generic 500 text.
class StorageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The store cannot be reached right now (a database server restarting or
// out of reach). Clients get 503 and retry; the store reconnects by itself.
class StorageUnavailable : public StorageError {
 public:
  using StorageError::StorageError;
};

enum class StoreKind { sqlite, postgres };

// One prepared statement of one connection, driven through `Statement`.
class StatementImpl {
 public:
  virtual ~StatementImpl() = default;
  virtual void bind_int64(int index, int64_t value) = 0;
  virtual void bind_double(int index, double value) = 0;
  virtual void bind_text(int index, std::string_view value) = 0;
  virtual void bind_null(int index) = 0;
  virtual void bind_blob(int index, const void* data, size_t size) = 0;
  virtual bool step() = 0;
  virtual bool is_null(int column) const = 0;
  virtual int64_t int64(int column) const = 0;
  virtual double real(int column) const = 0;
  virtual std::string text(int column) const = 0;
  // Ready for the next use: rows and bindings cleared.
  virtual void reset() noexcept = 0;
};

class Statement {
 public:
  explicit Statement(StatementImpl* impl) : impl_(impl) {}
  Statement(Statement&& other) noexcept : impl_(other.impl_) { other.impl_ = nullptr; }
  Statement(const Statement&) = delete;
  ~Statement() {
    if (impl_) impl_->reset();
  }

  Statement& bind(int index, int64_t value) {
    impl_->bind_int64(index, value);
    return *this;
  }
  Statement& bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
  Statement& bind(int index, long long value) { return bind(index, static_cast<int64_t>(value)); }
  Statement& bind(int index, bool value) { return bind(index, static_cast<int64_t>(value ? 1 : 0)); }
  Statement& bind(int index, double value) {
    impl_->bind_double(index, value);
    return *this;
  }
  Statement& bind(int index, std::string_view value) {
    impl_->bind_text(index, value);
    return *this;
  }
  Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, std::nullptr_t) {
    impl_->bind_null(index);
    return *this;
  }
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, nullptr);
  }
  Statement& bind_blob(int index, const void* data, size_t size) {
    impl_->bind_blob(index, data, size);
    return *this;
  }

  // Steps once; true while a row is available.
  bool step() { return impl_->step(); }
  // Steps to completion; for statements without rows.
  void run() {
    while (step()) {
    }
  }

  bool is_null(int column) const { return impl_->is_null(column); }
  // Integers; a true/false result reads as 1/0.
  int64_t int64(int column) const { return impl_->int64(column); }
  double real(int column) const { return impl_->real(column); }
  std::string text(int column) const { return impl_->text(column); }
  std::optional<std::string> text_or_null(int column) const {
    if (is_null(column)) return std::nullopt;
    return text(column);
  }
  std::optional<int64_t> int64_or_null(int column) const {
    if (is_null(column)) return std::nullopt;
    return int64(column);
  }

 private:
  StatementImpl* impl_;
};

class Connection {
 public:
  virtual ~Connection() = default;
  Connection() = default;
  Connection(const Connection&) = delete;

  virtual StoreKind kind() const = 0;
  // Runs SQL without parameters (one or several statements).
  virtual void exec(const std::string& sql) = 0;
  // A cached prepared statement, reset and with its bindings cleared.
  virtual Statement prepare(const std::string& sql) = 0;
  template <class... Args>
  Statement query(const std::string& sql, const Args&... args) {
    Statement st = prepare(sql);
    int index = 0;
    (st.bind(++index, args), ...);
    return st;
  }
  template <class... Args>
  void run(const std::string& sql, const Args&... args) {
    query(sql, args...).run();
  }
  // Rows changed by the last statement run on this connection.
  virtual int changes() const = 0;
};

// One forward step of the schema. Steps are applied in list order, each once,
// and recorded by name, so features can add steps independently. `sql` is
// SQLite's text; PostgreSQL runs `postgres` when given, else `sql` with its
// column types mapped (INTEGER to BIGINT, REAL to DOUBLE PRECISION, BLOB to
// BYTEA, AUTOINCREMENT keys to identity columns, TEXT compared bytewise).
struct SchemaStep {
  std::string name;
  std::string sql;
  std::string postgres = {};
};

// Where a clip's audio lives: files in the data directory for SQLite, rows
// of the database for PostgreSQL (every service process reads the same
// database, whichever machine it runs on).
class ClipAudioStore {
 public:
  virtual ~ClipAudioStore() = default;
  // Durable when it returns. Called before the clip's row is written, so a
  // crash in between leaves orphaned audio, never a clip without audio.
  virtual void put(const std::string& team_id, const std::string& clip_id, const std::string& bytes) = 0;
  virtual std::optional<std::string> get(const std::string& team_id, const std::string& clip_id) = 0;
  // Inside the write that marks the clip deleted or expired.
  virtual void remove(Connection& db, const std::string& team_id, const std::string& clip_id) = 0;
  // A file holding the audio, for engines that read files; a temporary copy
  // under `scratch_dir` when the audio is not a file already.
  struct LocalFile {
    std::filesystem::path path;
    bool temporary = false;
    LocalFile() = default;
    LocalFile(LocalFile&& o) noexcept : path(std::move(o.path)), temporary(o.temporary) {
      o.temporary = false;
    }
    LocalFile(const LocalFile&) = delete;
    ~LocalFile();
  };
  virtual LocalFile local_file(const std::string& team_id, const std::string& clip_id,
                               const std::filesystem::path& scratch_dir) = 0;
};

// What a store implementation provides to `Database`.
class Store {
 public:
  virtual ~Store() = default;
  virtual StoreKind kind() const = 0;
  // Takes the store's write turn and opens a transaction on the writer.
  virtual Connection& begin_write() = 0;
  virtual void commit_write() = 0;
  virtual void rollback_write() noexcept = 0;
  // A pooled connection with a read snapshot open on it.
  virtual Connection& begin_read() = 0;
  virtual void end_read(Connection& conn) noexcept = 0;
  virtual int schema_version() = 0;
  virtual ClipAudioStore& audio() = 0;
};

class Database {
 public:
  // The SQLite store in `file` (created when missing).
  explicit Database(const std::filesystem::path& file, size_t readers = 8);
  explicit Database(std::unique_ptr<Store> store) : store_(std::move(store)) {}
  ~Database();

  // Runs `fn(Connection&)` in one write transaction: one at a time across
  // every process sharing the store, so what it reads stays true until it
  // commits. Commits when it returns, rolls back when it throws.
  template <class F>
  auto write(F&& fn) -> decltype(fn(std::declval<Connection&>())) {
    Connection& c = store_->begin_write();
    try {
      if constexpr (std::is_void_v<decltype(fn(c))>) {
        fn(c);
        store_->commit_write();
      } else {
        auto result = fn(c);
        store_->commit_write();
        return result;
      }
    } catch (...) {
      store_->rollback_write();
      throw;
    }
  }

  // Runs `fn(Connection&)` in one read transaction on a pooled connection, so
  // every statement in it sees the same snapshot.
  template <class F>
  auto read(F&& fn) -> decltype(fn(std::declval<Connection&>())) {
    struct End {
      Store& s;
      Connection& c;
      ~End() { s.end_read(c); }
    } end{*store_, store_->begin_read()};
    return fn(end.c);
  }

  StoreKind kind() const { return store_->kind(); }
  int schema_version() { return store_->schema_version(); }
  ClipAudioStore& audio() { return store_->audio(); }

 private:
  std::unique_ptr<Store> store_;
};

// Where the service keeps its data: "sqlite:DIR" (or a bare directory) for the
// SQLite file in DIR, or a PostgreSQL connection string ("postgresql://..." or
// "host=... dbname=...").
struct StoreLocation {
  StoreKind kind = StoreKind::sqlite;
  std::filesystem::path sqlite_dir;
  std::string postgres;
};
std::optional<StoreLocation> parse_store_location(const std::string& text, std::string& problem);
// Opens the store and brings its schema up to date. Throws StorageUnavailable
// when a database server cannot be reached.
std::unique_ptr<Database> open_database(const StoreLocation& location);

// Whether the store has a table of that name.
bool table_exists(Connection& db, const std::string& name);

// The SQLite file of a data directory.
inline constexpr const char* kSqliteFileName = "team-service.sqlite3";

// The schema steps of every feature, in the order they must be applied.
const std::vector<SchemaStep>& schema_steps();

}  // namespace vms
