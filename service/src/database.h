#pragma once
// SQLite storage of the service: one writer connection behind one mutex and a
// small pool of read connections (write-ahead logging lets them read while a
// write is under way). Every statement is prepared with bound parameters; no
// outside text is ever spliced into SQL.

#include <sqlite3.h>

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

class Statement {
 public:
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Statement(Statement&& other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }
  Statement(const Statement&) = delete;
  ~Statement();

  Statement& bind(int index, int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
  Statement& bind(int index, long long value) { return bind(index, static_cast<int64_t>(value)); }
  Statement& bind(int index, bool value) { return bind(index, static_cast<int64_t>(value ? 1 : 0)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, std::nullptr_t);
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, nullptr);
  }
  Statement& bind_blob(int index, const void* data, size_t size);

  // Steps once; true while a row is available.
  bool step();
  // Steps to completion; for statements without rows.
  void run();

  bool is_null(int column) const;
  int64_t int64(int column) const;
  double real(int column) const;
  std::string text(int column) const;
  std::optional<std::string> text_or_null(int column) const;
  std::optional<int64_t> int64_or_null(int column) const;

 private:
  sqlite3_stmt* stmt_;
};

class Connection {
 public:
  Connection(const std::filesystem::path& file, bool read_only);
  ~Connection();
  Connection(const Connection&) = delete;

  void exec(const std::string& sql);
  // A cached prepared statement, reset and with its bindings cleared.
  Statement prepare(const std::string& sql);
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
  int changes() const { return sqlite3_changes(db_); }
  sqlite3* handle() { return db_; }

 private:
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

// One forward step of the schema. Steps are applied in list order, each once,
// and recorded by name, so features can add steps independently.
struct SchemaStep {
  std::string name;
  std::string sql;
};

class Database {
 public:
  explicit Database(const std::filesystem::path& file, size_t readers = 8);
  ~Database();

  // Runs `fn(Connection&)` in one immediate transaction on the writer
  // connection, under the writer mutex; commits when it returns, rolls back
  // when it throws.
  template <class F>
  auto write(F&& fn) -> decltype(fn(std::declval<Connection&>())) {
    std::lock_guard<std::mutex> guard(writer_mutex_);
    writer_->exec("BEGIN IMMEDIATE");
    try {
      if constexpr (std::is_void_v<decltype(fn(*writer_))>) {
        fn(*writer_);
        writer_->exec("COMMIT");
      } else {
        auto result = fn(*writer_);
        writer_->exec("COMMIT");
        return result;
      }
    } catch (...) {
      try {
        writer_->exec("ROLLBACK");
      } catch (...) {
      }
      throw;
    }
  }

  // Runs `fn(Connection&)` in one read transaction on a pooled connection, so
  // every statement in it sees the same snapshot.
  template <class F>
  auto read(F&& fn) -> decltype(fn(std::declval<Connection&>())) {
    Lease lease(*this);
    lease.conn->exec("BEGIN");
    struct End {
      Connection& c;
      ~End() {
        try {
          c.exec("COMMIT");
        } catch (...) {
        }
      }
    } end{*lease.conn};
    return fn(*lease.conn);
  }

  int schema_version();
  const std::filesystem::path& file() const { return file_; }

 private:
  struct Lease {
    explicit Lease(Database& d);
    ~Lease();
    Database& db;
    Connection* conn;
  };
  void migrate();

  std::filesystem::path file_;
  // Guards every use of writer_ and the transaction open on it.
  std::mutex writer_mutex_;
  std::unique_ptr<Connection> writer_;
  // Guards free_readers_; a leased connection is used by one thread only.
  std::mutex pool_mutex_;
  std::condition_variable pool_cv_;
  std::vector<std::unique_ptr<Connection>> readers_;
  std::vector<Connection*> free_readers_;
};

// The schema steps of every feature, in the order they must be applied.
const std::vector<SchemaStep>& schema_steps();

}  // namespace vms
