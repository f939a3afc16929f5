#pragma once
// Copies everything a SQLite data directory holds (teams, members, notes,
// tags, clips with their audio, messages, tokens, logs) into an empty
// PostgreSQL database, then checks that every table holds as many rows there
// as here.

#include <ostream>
#include <string>
#include <vector>

#include "database.h"

namespace vms {

inline constexpr const char* kMigrationCommand = "migrate-to-postgres";
inline constexpr const char* kMigrationUsage = "migrate-to-postgres --data-dir DIR --database POSTGRESQL-URL";

struct MigrationReport {
  bool ok = false;
  std::string problem;                                  // a sentence for the operator when not ok
  std::vector<std::pair<std::string, int64_t>> copied;  // table, rows
  int64_t audio_files = 0;
};

MigrationReport copy_store(Database& from, Database& to);

// The command line: exit code; the counts go to `out`, problems to `err`.
int run_store_migration(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err);

}  // namespace vms
