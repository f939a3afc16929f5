/*
 * Copies a SQLite store into an empty PostgreSQL store and then checks the copy. copy_store reads
 * table and column names from the source catalog and refuses unless each team table on the target
 * is missing or empty. It copies live clip audio first, then copies all rows inside one target
 * write transaction nested in a source read, and finally compares per-table row counts and the
 * audio count. MigrationReport collects the counts and, on failure, one sentence for the operator.
 * run_store_migration parses the command line, opens both stores and prints that report.
 */
#include "store_migration.h"

#include <algorithm>

#include "admin_commands.h"

namespace vms {
namespace {

// One column of a source table; the catalog query upper-cases its type, so the bind loop in
// copy_store can match substrings such as INT.
struct Column {
  std::string name, type;
};

struct Table {
  std::string name;
  std::vector<Column> columns;
};

// The source's tables in creation order, without the step log.
std::vector<Table> sqlite_tables(Connection& db) {
  std::vector<Table> tables;
  {
    // Excludes the step log and SQLite's internal tables; rowid order in sqlite_master follows
    // creation order, and copy_store inserts tables in that same order.
    Statement st = db.query(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT IN ('schema_steps', "
        "'sqlite_sequence') AND name NOT LIKE 'sqlite%' ORDER BY rowid");
    while (st.step()) tables.push_back({st.text(0), {}});
  }
  for (Table& t : tables) {
    // PRAGMA takes no parameters; the name comes from the catalog, not from outside.
    Statement st = db.query("SELECT name, upper(type) FROM pragma_table_info(?) ORDER BY cid", t.name);
    while (st.step()) t.columns.push_back({st.text(0), st.text(1)});
  }
  return tables;
}

int64_t row_count(Connection& db, const std::string& table) {
  // Table names come from the source's own catalog.
  Statement st = db.query("SELECT COUNT(*) FROM " + table);
  // Yields 0 when the query returns no row.
  return st.step() ? st.int64(0) : 0;
}

}  // namespace

MigrationReport copy_store(Database& from, Database& to) {
  MigrationReport report;
  // Only the SQLite-to-PostgreSQL direction is accepted; any other pairing returns a report with
  // ok false and nothing copied.
  if (from.kind() != StoreKind::sqlite || to.kind() != StoreKind::postgres) {
    report.problem = "The copy goes from a SQLite data directory to a PostgreSQL database.";
    return report;
  }
  std::vector<Table> tables = from.read([](Connection& db) { return sqlite_tables(db); });

  // The target counts as empty only when each of these five tables is missing or has zero rows; a
  // single row in any of them stops the copy before any audio is written.
  const bool empty = to.read([&](Connection& db) {
    for (const char* table : {"teams", "members", "notes", "audio_clips", "messages"})
      if (table_exists(db, table) && row_count(db, table) > 0) return false;
    return true;
  });
  if (!empty) {
    report.problem = "The PostgreSQL database already holds team data; copy only into an empty one.";
    return report;
  }

  // Audio first, as an upload does: a stop part-way leaves audio without rows,
  // which the next attempt overwrites, never rows without audio.
  std::vector<std::pair<std::string, std::string>> clips = from.read([](Connection& db) {
    std::vector<std::pair<std::string, std::string>> out;
    // Deleted clips and clips whose audio has expired are left out here; their rows are still
    // copied with the tables below, but they get no audio.
    Statement st = db.query(
        "SELECT team_id, clip_id FROM audio_clips WHERE deleted_ms IS NULL AND audio_expired_ms IS NULL "
        "ORDER BY uploaded_ms, clip_id");
    while (st.step()) out.emplace_back(st.text(0), st.text(1));
    return out;
  });
  for (const auto& [team_id, clip_id] : clips) {
    // A listed clip with no bytes in the source audio store is skipped and not counted, so
    // audio_files can be smaller than the number of listed clips.
    if (auto bytes = from.audio().get(team_id, clip_id)) {
      to.audio().put(team_id, clip_id, *bytes);
      ++report.audio_files;
    }
  }

  // Every row in one transaction: the copy is all there or not at all.
  from.read([&](Connection& src) {
    to.write([&](Connection& dst) {
      for (const Table& t : tables) {
        if (!table_exists(dst, t.name)) throw StorageError("the PostgreSQL schema has no table " + t.name);
        dst.run("DELETE FROM " + t.name);  // the change clock's starting row
        // Names and marks grow together: for columns a, b and c they become "a, b, c" and "?, ?,
        // ?".
        std::string names, marks;
        for (const Column& c : t.columns) {
          names += (names.empty() ? "" : ", ") + c.name;
          marks += marks.empty() ? "?" : ", ?";
        }
        const std::string insert = "INSERT INTO " + t.name + " (" + names + ") VALUES (" + marks + ")";
        Statement rows = src.query("SELECT " + names + " FROM " + t.name);
        int64_t copied = 0;
        while (rows.step()) {
          Statement st = dst.prepare(insert);
          for (size_t i = 0; i < t.columns.size(); ++i) {
            // Result columns count from 0 while bind positions count from 1, so column 0 binds to
            // parameter 1.
            const int col = static_cast<int>(i), at = col + 1;
            const std::string& type = t.columns[i].type;
            // Nulls stay null whatever the type. Otherwise a type containing INT binds as a 64-bit
            // integer, REAL or any DOUB type binds as a floating value, and everything else binds
            // as text.
            if (rows.is_null(col))
              st.bind(at, nullptr);
            else if (type.find("INT") != std::string::npos)
              st.bind(at, rows.int64(col));
            else if (type == "REAL" || type.find("DOUB") != std::string::npos)
              st.bind(at, rows.real(col));
            else
              st.bind(at, rows.text(col));
          }
          st.run();
          ++copied;
        }
        // Records how many rows were read and inserted for this table; the check below compares
        // this number against fresh counts on both sides.
        report.copied.emplace_back(t.name, copied);
      }
      // Identity columns go on after the highest copied id.
      for (const char* table : {"mail_log", "rate_events"}) {
        if (!table_exists(dst, table)) continue;
        // Passing false as the third argument makes the next nextval return exactly the given
        // value: with a highest id of 41 the next row gets 42, and an empty table starts at 1.
        dst.run(std::string("SELECT setval(pg_get_serial_sequence('") + table + "', 'id'), " +
                "COALESCE((SELECT MAX(id) FROM " + table + "), 0) + 1, false)");
      }
    });
    // The 0 only gives the read lambda something to return.
    return 0;
  });

  // The check: every table as many rows there as here.
  for (const auto& [table, copied] : report.copied) {
    const int64_t there = to.read([&](Connection& db) { return row_count(db, table); });
    const int64_t here = from.read([&](Connection& db) { return row_count(db, table); });
    // A table fails unless the target count, the source count and the number inserted all agree;
    // the first failing table ends the check with ok false.
    if (there != here || copied != here) {
      report.problem = "The copy of " + table + " holds " + std::to_string(there) + " rows instead of " +
                       std::to_string(here) + ".";
      return report;
    }
  }
  // Audio is checked through the target's clip_audio row count, which must equal the number of
  // clips actually copied.
  const int64_t audio_rows = to.read([](Connection& db) { return row_count(db, "clip_audio"); });
  if (audio_rows != report.audio_files) {
    report.problem = "The copy holds " + std::to_string(audio_rows) + " audio clips instead of " +
                     std::to_string(report.audio_files) + ".";
    return report;
  }
  report.ok = true;
  return report;
}

int run_store_migration(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  AdminCommand command{kMigrationCommand, kMigrationUsage, {}, nullptr};
  AdminArgs args;
  std::string problem;
  // Exit code 2 marks a usage problem; 1 marks missing data or a failure to reach or copy it.
  if (!parse_admin_args(command, argv, args, problem) || args.option("data-dir").empty() ||
      args.option("database").empty()) {
    err << (problem.empty() ? "migrate-to-postgres needs --data-dir DIR and --database URL." : problem)
        << "\nUsage: vellumark-team-service " << kMigrationUsage << "\n";
    return 2;
  }
  // A location that parses but is not PostgreSQL is rejected the same way as one that does not
  // parse.
  auto target = parse_store_location(args.option("database"), problem);
  if (!target || target->kind != StoreKind::postgres) {
    err << "--database must be a PostgreSQL connection string.\n";
    return 2;
  }
  const std::filesystem::path file = std::filesystem::path(args.option("data-dir")) / kSqliteFileName;
  // A missing SQLite file exits with 1 before any connection to PostgreSQL is attempted.
  if (!std::filesystem::exists(file)) {
    err << "There is no team service data in " << args.option("data-dir") << ".\n";
    return 1;
  }
  Database from(file);
  std::unique_ptr<Database> to;
  try {
    to = open_database(*target);
  } catch (const StorageUnavailable& e) {
    err << "vellumark-team-service: could not reach the database: " << e.what() << "\n";
    return 1;
  }
  out << "Copying " << args.option("data-dir") << " to PostgreSQL..." << std::endl;
  MigrationReport report = copy_store(from, *to);
  // The counts are printed even when the copy failed, so the operator sees how far it got.
  for (const auto& [table, rows] : report.copied) out << "  " << table << ": " << rows << " rows\n";
  out << "  audio: " << report.audio_files << " clips\n";
  if (!report.ok) {
    err << report.problem << "\n";
    return 1;
  }
  out << "Copied; every table holds as many rows in PostgreSQL as in SQLite." << std::endl;
  return 0;
}

}  // namespace vms
