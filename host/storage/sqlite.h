#pragma once
// The team's SQLite database: its schema, and the store the notebook keeps in it:
// the saved-state snapshot with its note and tag mirrors, the one-time import of a
// state saved before the database existed, and the durable outbox of sync operations.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/support.h"
#include "storage/project.h"
#include "storage/sqlite_connection.h"

namespace vm {

inline constexpr const char* kLocalStateImportMarker = "local-storage-import-v1";

// Creates the database file when missing and brings its schema up to date.
Status ensure_sqlite_database(const std::filesystem::path& database_path);

// Creates the database when missing, brings its schema up to date and hands over
// the connection for the rest of one command's work.
Result<SqliteConnection> open_ensured_database(const std::filesystem::path& database_path);

// A team's project folder, created or repaired, with its database open.
struct OpenProject {
  ProjectFolder folder;
  SqliteConnection db;
};
Result<OpenProject> open_project(const std::filesystem::path& documents_dir, std::string_view team);

// Each command below first creates or repairs the team's project folder (and with it
// the database) under `documents_dir`, then answers with its record, keys in order.
Result<nlohmann::ordered_json> sqlite_health_check(const std::filesystem::path& documents_dir,
                                                   std::string_view team);
Result<nlohmann::ordered_json> save_local_state_to_sqlite(const std::filesystem::path& documents_dir,
                                                          std::string_view team,
                                                          std::string_view local_state_json);
Result<nlohmann::ordered_json> load_local_state_from_sqlite(const std::filesystem::path& documents_dir,
                                                            std::string_view team);
Result<nlohmann::ordered_json> migrate_local_state_to_sqlite(const std::filesystem::path& documents_dir,
                                                             std::string_view team,
                                                             std::string_view local_state_json);
Result<nlohmann::ordered_json> save_sync_operation_to_sqlite(const std::filesystem::path& documents_dir,
                                                             std::string_view team,
                                                             std::string_view operation_json);
Result<nlohmann::ordered_json> load_sync_operations_from_sqlite(const std::filesystem::path& documents_dir,
                                                                std::string_view team);
Result<nlohmann::ordered_json> remove_sync_operation_from_sqlite(const std::filesystem::path& documents_dir,
                                                                 std::string_view team,
                                                                 std::string_view operation_id);

}  // namespace vm
