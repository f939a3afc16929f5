#pragma once
// The team's SQLite database: its schema, and the store the notebook keeps in it:
// the saved-state snapshot with its note and tag mirrors, the one-time import of a
// state saved before the database existed, and the durable outbox of sync operations.

#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sqlite_connection.h"
#include "support.h"

namespace vm {

inline constexpr const char* kLocalStateImportMarker = "local-storage-import-v1";

// Creates the database file when missing and brings its schema up to date.
Status ensure_sqlite_database(const std::filesystem::path& database_path);

// Opens a connection for one command's work, with the per-connection settings.
Result<SqliteConnection> open_project_database(const std::filesystem::path& database_path);

// Each command below first creates or repairs the team's project folder (and with it
// the database) under `documents_dir`, then answers with its record, keys in order.
Result<nlohmann::ordered_json> sqlite_health_check(const std::filesystem::path& documents_dir,
                                                   std::string_view team);
Result<nlohmann::ordered_json> save_local_state_to_sqlite(const std::filesystem::path& documents_dir,
                                                          std::string_view team, std::string_view local_state_json);
Result<nlohmann::ordered_json> load_local_state_from_sqlite(const std::filesystem::path& documents_dir,
                                                            std::string_view team);
Result<nlohmann::ordered_json> migrate_local_state_to_sqlite(const std::filesystem::path& documents_dir,
                                                             std::string_view team,
                                                             std::string_view local_state_json);
Result<nlohmann::ordered_json> save_sync_operation_to_sqlite(const std::filesystem::path& documents_dir,
                                                             std::string_view team, std::string_view operation_json);
Result<nlohmann::ordered_json> load_sync_operations_from_sqlite(const std::filesystem::path& documents_dir,
                                                                std::string_view team);
Result<nlohmann::ordered_json> remove_sync_operation_from_sqlite(const std::filesystem::path& documents_dir,
                                                                 std::string_view team, std::string_view operation_id);

}  // namespace vm
