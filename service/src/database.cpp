/*
 * Opens and selects the service's store and provides a few helpers that work on either backend.
 * parse_store_location turns the --database text into a StoreLocation, and open_database builds
 * the matching Database from it. table_exists and advance_change_clock run different SQL for
 * PostgreSQL and SQLite. LocalFile's destructor deletes the temporary copies that audio stores
 * hand out.
 */
#include "database.h"

#include "change_clock.h"
#include "clock.h"
#include "postgres_store.h"
#include "sqlite_store.h"

namespace vms {

Database::Database(const std::filesystem::path& file, size_t readers)
    : store_(open_sqlite_store(file, readers)) {}

Database::~Database() = default;

ClipAudioStore::LocalFile::~LocalFile() {
  // Only copies made for the caller are deleted; a file the store already owns is left alone. The
  // error is swallowed so the destructor never throws.
  if (temporary) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
}

std::optional<StoreLocation> parse_store_location(const std::string& text, std::string& problem) {
  StoreLocation where;
  // The text counts as PostgreSQL with either URI prefix or any '=' (the key=value form); every
  // other text is taken as a SQLite directory.
  if (text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0 ||
      text.find('=') != std::string::npos) {
    where.kind = StoreKind::postgres;
    where.postgres = text;
    return where;
  }
  // "sqlite:" is optional; "sqlite:" alone leaves an empty directory and is refused with the
  // problem text.
  std::string dir = text.rfind("sqlite:", 0) == 0 ? text.substr(7) : text;
  if (dir.empty()) {
    problem = "--database needs sqlite:DIR or a PostgreSQL connection string.";
    return std::nullopt;
  }
  where.sqlite_dir = dir;
  return where;
}

std::unique_ptr<Database> open_database(const StoreLocation& location) {
  if (location.kind == StoreKind::postgres)
    return std::make_unique<Database>(open_postgres_store(location.postgres));
  // The directory is created, parents included, before the SQLite file inside it is opened.
  std::filesystem::create_directories(location.sqlite_dir);
  return std::make_unique<Database>(location.sqlite_dir / kSqliteFileName);
}

bool table_exists(Connection& db, const std::string& name) {
  if (db.kind() == StoreKind::postgres) {
    // to_regclass gives NULL for an unknown name, so the comparison reads 0 or 1.
    Statement st = db.query("SELECT to_regclass(CAST(? AS TEXT)) IS NOT NULL", name);
    return st.step() && st.int64(0) != 0;
  }
  return db.query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", name).step();
}

int64_t advance_change_clock(Connection& db, const Clock& clock) {
  if (db.kind() == StoreKind::postgres) {
    // Every process takes the next value from the one row, under the store's
    // write turn, and in production from the database server's own clock, so
    // machines whose clocks disagree still hand out one increasing sequence.
    Statement st = clock.is_wall_clock()
                       ? db.query(
                             "UPDATE change_clock SET last_ms = GREATEST(last_ms + 1, "
                             "CAST(FLOOR(EXTRACT(EPOCH FROM clock_timestamp()) * 1000) AS BIGINT)) "
                             "WHERE id = 1 RETURNING last_ms")
                       : db.query(
                             "UPDATE change_clock SET last_ms = GREATEST(last_ms + 1, ?) WHERE id = 1 "
                             "RETURNING last_ms",
                             clock.now_ms());
    if (!st.step()) throw StorageError("the change clock row is missing");
    return st.int64(0);
  }
  Statement st = db.prepare("SELECT last_ms FROM change_clock WHERE id = 1");
  // A missing row reads as 0; the read and the UPDATE are separate statements, so they stay in
  // order only inside one write transaction.
  int64_t last = st.step() ? st.int64(0) : 0;
  int64_t next = next_change_ms(clock.now_ms(), last);
  db.run("UPDATE change_clock SET last_ms = ? WHERE id = 1", next);
  return next;
}

}  // namespace vms
