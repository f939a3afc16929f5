#include "storage/project_recovery.h"

#include "storage/project.h"
#include "storage/sqlite.h"
#include "storage/sqlite_connection.h"

namespace vm {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSidecarSuffixes[] = {"-wal", "-shm"};

Status write_recovery_readme(const fs::path& bundle_dir) {
  return write_file_atomically(bundle_dir / kRecoveryReadmeFile, recovery_readme_text());
}

// "Exists" means its metadata can be read.
bool metadata_readable(const fs::path& path) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

}  // namespace

std::string recovery_readme_text() {
  return "Vellumark recovery export\n"
         "\n"
         "This folder contains a point-in-time copy of the local SQLite database, SQLite WAL/SHM sidecar "
         "files "
         "when present, and the project manifest.\n"
         "\n"
         "Use this bundle for support diagnostics or recovery planning. Do not edit the live database while "
         "Vellumark is running. Local audio files are not copied into this recovery bundle; copy the full "
         "project folder separately if local audio recovery is required.\n";
}

std::string file_name_for_display(const fs::path& path) {
  std::string name = path_to_text(path.filename());
  return name.empty() ? "unknown" : name;
}

Status copy_recovery_file(const fs::path& source, const fs::path& bundle_dir, const std::string& file_name,
                          std::vector<std::string>& copied) {
  if (!metadata_readable(source)) return ok_status();
  fs::path destination = bundle_dir / file_name;
  std::error_code ec;
  fs::copy_file(source, destination, fs::copy_options::overwrite_existing, ec);
  if (ec)
    return fail("Could not copy " + path_to_text(source) + " to " + path_to_text(destination) + ": " +
                ec.message());
  copied.push_back(file_name);
  return ok_status();
}

Status copy_recovery_sidecar(const fs::path& database_path, const fs::path& bundle_dir,
                             std::string_view suffix, std::vector<std::string>& copied) {
  if (!database_path.has_filename()) return fail("SQLite database path must include a file name.");
  fs::path sidecar = database_path;
  sidecar += suffix;
  return copy_recovery_file(sidecar, bundle_dir, path_to_text(sidecar.filename()), copied);
}

Result<nlohmann::ordered_json> export_project_recovery_bundle(const fs::path& documents_dir,
                                                              std::string_view team) {
  VM_TRY(folder, prepare_project_folder(documents_dir, team));
  if (documents_dir.empty()) return fail("unknown path");
  int64_t now = now_unix_ms();
  fs::path bundle_dir = documents_dir / kRecoveryExportsRoot /
                        (path_to_text(folder.project_dir.filename()) + "-recovery-" + std::to_string(now));
  if (auto ensured = ensure_sqlite_database(folder.database_path); !ensured) return fail(ensured.error());
  std::error_code ec;
  fs::create_directories(bundle_dir, ec);
  if (ec) return fail("Could not create " + path_to_text(bundle_dir) + ": " + ec.message());

  if (!folder.database_path.has_filename()) return fail("SQLite database path must include a file name.");
  std::string database_file = path_to_text(folder.database_path.filename());
  // Sidecars are part of the copy only if they were there before this export opened
  // the database itself (opening creates them).
  bool sidecar_present[2];
  for (int i = 0; i < 2; ++i) {
    fs::path sidecar = folder.database_path;
    sidecar += kSidecarSuffixes[i];
    sidecar_present[i] = metadata_readable(sidecar);
  }
  // A read transaction pins the database as of now: another process (vellumark-cmd
  // beside the desktop) may commit meanwhile, but cannot checkpoint over or restart
  // the log this copy relies on.
  VM_TRY(db, SqliteConnection::open(folder.database_path));
  if (auto begun = db.exec("BEGIN; SELECT COUNT(*) FROM schema_migrations;"); !begun)
    return fail("Could not read " + path_to_text(folder.database_path) + ": " + begun.error());

  std::vector<std::string> copied;
  if (auto ok = copy_recovery_file(folder.database_path, bundle_dir, database_file, copied); !ok)
    return fail(ok.error());
  for (int i = 0; i < 2; ++i) {
    if (!sidecar_present[i]) continue;
    if (auto ok = copy_recovery_sidecar(folder.database_path, bundle_dir, kSidecarSuffixes[i], copied); !ok)
      return fail(ok.error());
  }
  (void)db.exec("COMMIT");
  if (auto ok = copy_recovery_file(folder.manifest_path, bundle_dir, kManifestFile, copied); !ok)
    return fail(ok.error());
  fs::path readme = bundle_dir / kRecoveryReadmeFile;
  if (auto ok = write_recovery_readme(bundle_dir); !ok) return fail(ok.error());
  copied.push_back(file_name_for_display(readme));

  nlohmann::ordered_json info;
  info["copiedFiles"] = copied;
  info["databasePath"] = path_to_text(folder.database_path);
  info["exportDir"] = path_to_text(bundle_dir);
  info["manifestPath"] = path_to_text(folder.manifest_path);
  info["ok"] = true;
  info["readmePath"] = path_to_text(readme);
  return info;
}

}  // namespace vm
