#pragma once
// Recovery bundles: a dated copy of a team's database and manifest, made while the
// notebook runs, for support diagnostics or a restore.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/support.h"

namespace vm {

inline constexpr const char* kRecoveryExportsRoot = "Vellumark Recovery Exports";
inline constexpr const char* kRecoveryReadmeFile = "README.txt";

// The README every bundle carries.
std::string recovery_readme_text();

// The last component of a path, or "unknown".
std::string file_name_for_display(const std::filesystem::path& path);

// Copies `source` into `bundle_dir` as `file_name` when it exists, and records the name.
// Failure: "Could not copy {source} to {destination}: {error}".
Status copy_recovery_file(const std::filesystem::path& source, const std::filesystem::path& bundle_dir,
                          const std::string& file_name, std::vector<std::string>& copied);

// Copies the database's sidecar (its file name followed by `suffix`, "-wal" or "-shm")
// into `bundle_dir` under the same name when it exists, and records the name.
// Failure: "SQLite database path must include a file name." or copy_recovery_file's.
Status copy_recovery_sidecar(const std::filesystem::path& database_path,
                             const std::filesystem::path& bundle_dir, std::string_view suffix,
                             std::vector<std::string>& copied);

// Creates a new bundle for the team. Answers ProjectRecoveryExportInfo.
Result<nlohmann::ordered_json> export_project_recovery_bundle(const std::filesystem::path& documents_dir,
                                                              std::string_view team);

}  // namespace vm
