#pragma once
// The per-team project folder: where it lives, what it holds, and its manifest.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/support.h"
#include "base/text.h"

namespace vm {

inline constexpr const char* kProjectsRoot = "Vellumark Projects";
inline constexpr const char* kEarlierProjectsRoot = "Tallowbook Projects";
inline constexpr const char* kManifestFile = ".tallowbook-project.json";
inline constexpr int64_t kManifestSchemaVersion = 2;

// Every path of one team's project folder, absolute.
struct ProjectFolder {
  std::filesystem::path project_dir;
  std::filesystem::path audio_dir;
  std::filesystem::path database_path;
  std::filesystem::path manifest_path;
  std::filesystem::path notes_dir;
  std::filesystem::path outbox_dir;
  std::filesystem::path server_mirror_audio_dir;
  std::filesystem::path server_mirror_notes_dir;
  std::string project_id;
};

// The manifest's two identity fields, which survive rewrites while the file is usable.
struct ManifestIdentity {
  std::string project_id;
  int64_t created_at_unix_ms = 0;
};

std::string default_database_file();

// The folder name for a team: ASCII letters and digits, lower case, one "-" between runs.
std::string project_slug(std::string_view name);

// What two spellings of one team name share, as the team service compares
// them: Unicode-normalised (NFKC), case-folded, white space collapsed.
std::string team_name_key(std::string_view name);

// The team's project folder: its slug folder (current root first, then the
// earlier one) when that holds this production or no other; otherwise, and
// for names whose slug has no letters or digits, the slug with a digest of
// the name. Fails rather than use a folder whose manifest names another
// production.
Result<std::filesystem::path> choose_project_dir(const std::filesystem::path& documents_dir,
                                                 std::string_view team);

// The identity of a manifest text, or nullopt when the text is not a usable manifest.
std::optional<ManifestIdentity> read_manifest_identity(std::string_view text);

// The manifest file's content: keys in their fixed order, two-space indent, final line feed.
std::string manifest_text(const ManifestIdentity& identity, std::string_view team_name,
                          int64_t updated_at_unix_ms);

// Creates or repairs the team's project folder and rewrites its manifest, leaving
// the database to the caller.
Result<ProjectFolder> prepare_project_folder(const std::filesystem::path& documents_dir,
                                             std::string_view team_name);

// Creates or repairs the team's project folder, rewrites its manifest and ensures its
// database. `documents_dir` empty means the system has no Documents folder.
Result<ProjectFolder> ensure_project_folder(const std::filesystem::path& documents_dir,
                                            std::string_view team_name);

// The command result (ProjectFolderInfo), keys in their fixed order.
nlohmann::ordered_json project_folder_info(const ProjectFolder& folder);

}  // namespace vm
