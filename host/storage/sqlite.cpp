/*
 * Keeps each team's SQLite mirror of the front end's local state under its project folder. Every
 * public function starts with open_project, which prepares the folder and then opens a connection
 * whose schema batch and migration records are reapplied on each open. Saves write the whole state
 * as one snapshot row plus a row per note and tag inside a BEGIN IMMEDIATE transaction. The
 * one-time import does the same writes, rebuilds the pending outbox rows from the state, and then
 * records a marker. The sync-operation functions upsert, list and delete individual outbox rows in
 * the same database.
 */
#include "storage/sqlite.h"

#include <unordered_set>

#include "storage/project.h"
#include "storage/sqlite_state_scan.h"

namespace vm {

namespace fs = std::filesystem;
using OrderedJson = nlohmann::ordered_json;
using Json = nlohmann::ordered_json;

namespace {

// Every table is created if missing and never altered, so a database from any
// earlier release is brought up to date by running the same batch.
//
// A snapshot is megabytes of text rewritten on every save, with a row per note
// beside it; large pages keep that to a few hundred page writes. The size only
// takes effect when the file is created (before the write-ahead log is switched on).
constexpr const char* kSchemaBatch = R"sql(
PRAGMA page_size = 65536;
PRAGMA foreign_keys = ON;
PRAGMA journal_mode = WAL;
CREATE TABLE IF NOT EXISTS schema_migrations (
  version INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  applied_at_unix_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS app_state_snapshots (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  state_json TEXT NOT NULL,
  updated_at_unix_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS notes (
  id TEXT PRIMARY KEY,
  note_json TEXT NOT NULL,
  updated_at_unix_ms INTEGER NOT NULL,
  deleted_at_unix_ms INTEGER
);
CREATE TABLE IF NOT EXISTS tags (
  id TEXT PRIMARY KEY,
  tag_json TEXT NOT NULL,
  updated_at_unix_ms INTEGER NOT NULL,
  deleted_at_unix_ms INTEGER
);
CREATE TABLE IF NOT EXISTS audio_clips (
  id TEXT PRIMARY KEY,
  clip_json TEXT NOT NULL,
  local_path TEXT,
  updated_at_unix_ms INTEGER NOT NULL,
  deleted_at_unix_ms INTEGER
);
CREATE TABLE IF NOT EXISTS sync_operations (
  id TEXT PRIMARY KEY,
  operation_json TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at_unix_ms INTEGER NOT NULL,
  updated_at_unix_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS local_state_migrations (
  id TEXT PRIMARY KEY,
  completed_at_unix_ms INTEGER NOT NULL,
  source TEXT NOT NULL
);
)sql";

// One row per step goes into schema_migrations with INSERT OR IGNORE, so the health check's
// MAX(version) reports the highest version listed here, 2.
struct SchemaStep {
  int64_t version;
  const char* name;
};
constexpr SchemaStep kSchemaSteps[] = {{1, "phase-2-initial-local-cache"},
                                       {2, "phase-3-local-storage-import"}};

// Outbox rows whose ids start with these prefixes belong to the import: rebuild_pending_operations
// deletes and rewrites only them. Rows saved by save_sync_operation_to_sqlite under any other id
// are left alone.
constexpr const char* kPushOperationPrefix = "pending-note-push:";
constexpr const char* kDeleteOperationPrefix = "pending-note-delete:";

// Whitespace-only text counts as blank. This matters for the "unknown" time in idempotency keys
// and for rejecting a sync operation id.
bool is_blank(std::string_view text) { return trim_whitespace(text).empty(); }

std::string json_error_text(const std::exception& e) { return e.what(); }

// The front end sends "null" for a state it does not have.
bool is_missing_state(std::string_view trimmed) { return trimmed.empty() || trimmed == "null"; }

// Row counts reported back to the caller; pending_operations stays 0 unless the pending operations
// were rebuilt.
struct StateCounts {
  int64_t notes = 0;
  int64_t pending_operations = 0;
  int64_t tags = 0;
};

// Upserts every record with time `now` and clears any deletion mark, so a record that comes back
// is revived. It then marks every id in the table that this call did not write as deleted. The
// count is the number of upserts, so a duplicate id is counted twice. `table` and `column` are
// pasted into the SQL text, and the callers here pass only fixed literals.
Result<int64_t> mirror_json_records(SqliteConnection& db, const std::string& table, const std::string& column,
                                    const std::vector<MirrorRecord>& records, int64_t now) {
  VM_TRY(upsert, db.prepare("INSERT INTO " + table + " (id, " + column +
                            ", updated_at_unix_ms, deleted_at_unix_ms) VALUES (?1, ?2, ?3, NULL) "
                            "ON CONFLICT(id) DO UPDATE SET " +
                            column + " = excluded." + column +
                            ", updated_at_unix_ms = excluded.updated_at_unix_ms, deleted_at_unix_ms = NULL"));
  // The views point into `records`, which outlives this function, so no id strings are copied.
  std::unordered_set<std::string_view> written;
  written.reserve(records.size() * 2);
  int64_t count = 0;
  for (const MirrorRecord& record : records) {
    upsert.bind_text(1, record.id);
    upsert.bind_text(2, record.json());
    upsert.bind_int64(3, now);
    auto ran = upsert.run();
    if (!ran) return fail("Could not mirror " + table + " record " + record.id + ": " + ran.error());
    // Resetting after each run lets the same prepared statement be bound again for the next
    // record.
    upsert.reset();
    written.insert(record.id);
    ++count;
  }

  // This scan also returns the ids just upserted; the `written` lookup filters them out, leaving
  // only the rows that vanished from the state.
  auto ids = db.prepare("SELECT id FROM " + table);
  if (!ids) return fail("Could not query ids from " + table + ": " + ids.error());
  std::vector<std::string> missing;
  while (true) {
    auto row = ids->step();
    if (!row) return fail("Could not read ids from " + table + ": " + row.error());
    if (!*row) break;
    std::string id = ids->column_text(0);
    if (!written.count(id)) missing.push_back(std::move(id));
  }

  // Records gone from the state are kept, marked with the time they first went missing.
  VM_TRY(mark,
         db.prepare("UPDATE " + table +
                    " SET deleted_at_unix_ms = COALESCE(deleted_at_unix_ms, ?1), updated_at_unix_ms = ?1 "
                    "WHERE id = ?2"));
  // Through the COALESCE, the first time of disappearance is kept: a note missing at 1000 and
  // still missing at 2000 keeps deleted_at_unix_ms 1000 but gets updated_at_unix_ms 2000.
  for (const std::string& id : missing) {
    mark.bind_int64(1, now);
    mark.bind_text(2, id);
    auto ran = mark.run();
    if (!ran) return fail("Could not mark " + table + " record " + id + " deleted: " + ran.error());
    mark.reset();
  }
  return count;
}

// The dump uses the replace error handler, so invalid UTF-8 in the state is written with
// replacement characters instead of throwing. The reset comes before the error check, so the
// statement is already cleared on either path.
Status write_pending_sync_operation(SqliteStatement& insert, const std::string& id, const Json& operation,
                                    int64_t now) {
  std::string text = operation.dump(-1, ' ', false, Json::error_handler_t::replace);
  insert.bind_text(1, id);
  insert.bind_text(2, text);
  insert.bind_int64(3, now);
  auto ran = insert.run();
  insert.reset();
  if (!ran) return fail("Could not mirror pending sync operation: " + ran.error());
  return ok_status();
}

// For example, ("pushNote", "n1", "") gives "pushNote:n1:unknown", and ("deleteNote", "n1", "t5")
// gives "deleteNote:n1:t5".
std::string idempotency_key(const std::string& type, const std::string& note_id, const std::string& time) {
  return type + ":" + note_id + ":" + (is_blank(time) ? std::string("unknown") : time);
}

// A missing field, a non-array field or a non-object state all give a function-static empty array.
// The returned reference therefore stays valid after the call, and callers can loop over it
// without checks.
const Json& array_field(const Json& state, const char* key) {
  static const Json kEmpty = Json::array();
  if (!state.is_object()) return kEmpty;
  auto it = state.find(key);
  return it != state.end() && it->is_array() ? *it : kEmpty;
}

// Turns the pending ids of a state saved before the database existed back into
// outbox operations, replacing any earlier mirror of them.
Result<int64_t> rebuild_pending_operations(SqliteConnection& db, const Json& state, int64_t now) {
  // The LIKE patterns match the two prefixes literally, since neither prefix contains '%' or '_'.
  auto cleared = db.exec(
      "DELETE FROM sync_operations WHERE id LIKE 'pending-note-push:%' OR id LIKE 'pending-note-delete:%'");
  if (!cleared) return fail("Could not clear mirrored pending sync operations: " + cleared.error());
  // OR REPLACE lets a note id listed twice overwrite its own row; `written` still counts both
  // entries.
  auto insert = db.prepare(
      "INSERT OR REPLACE INTO sync_operations (id, operation_json, status, created_at_unix_ms, "
      "updated_at_unix_ms) VALUES (?1, ?2, 'pending', ?3, ?3)");
  if (!insert) return fail("Could not mirror pending sync operation: " + insert.error());

  const Json& notes = array_field(state, "notes");
  int64_t written = 0;
  // The time is taken from the first note with a matching id. If no note matches, localUpdatedAt
  // is "" while the key ends in "unknown". Entries that are not strings are skipped.
  for (const Json& entry : array_field(state, "pendingNotePushIds")) {
    if (!entry.is_string()) continue;
    std::string note_id = entry.get<std::string>();
    std::string local_updated_at;
    for (const Json& note : notes) {
      // This compares a JSON value with a string, so a note whose id is not a string never
      // matches.
      if (note.is_object() && note.contains("id") && note["id"] == note_id) {
        if (note.contains("localUpdatedAt") && note["localUpdatedAt"].is_string())
          local_updated_at = note["localUpdatedAt"].get<std::string>();
        break;
      }
    }
    Json operation = {{"idempotencyKey", idempotency_key("pushNote", note_id, local_updated_at)},
                      {"localUpdatedAt", local_updated_at},
                      {"noteId", note_id},
                      {"type", "pushNote"}};
    if (auto ok = write_pending_sync_operation(*insert, kPushOperationPrefix + note_id, operation, now); !ok)
      return fail(ok.error());
    ++written;
  }

  const Json& deletes = array_field(state, "pendingNoteDeleteIds");
  // Delete entries come either as bare id strings or as objects with a string noteId; anything
  // else is skipped.
  auto note_id_of = [](const Json& entry) -> std::optional<std::string> {
    if (entry.is_string()) return entry.get<std::string>();
    if (entry.is_object() && entry.contains("noteId") && entry["noteId"].is_string())
      return entry["noteId"].get<std::string>();
    return std::nullopt;
  };
  // For each entry, the first entry with the same note id supplies baseVersion and
  // clientDeletedAt. For example, with [{"noteId":"a","clientDeletedAt":"t1"}, "a"], both passes
  // write row pending-note-delete:a with t1, and written ends at 2.
  for (const Json& entry : deletes) {
    auto note_id = note_id_of(entry);
    if (!note_id) continue;
    const Json* first = &entry;
    for (const Json& candidate : deletes) {
      if (note_id_of(candidate) == note_id) {
        first = &candidate;
        break;
      }
    }
    // baseVersion is copied as whatever JSON type it has, and stays null when absent.
    Json base_version = nullptr;
    std::string client_deleted_at;
    if (first->is_object()) {
      if (first->contains("baseVersion")) base_version = (*first)["baseVersion"];
      if (first->contains("clientDeletedAt") && (*first)["clientDeletedAt"].is_string())
        client_deleted_at = (*first)["clientDeletedAt"].get<std::string>();
    }
    Json operation = {{"baseVersion", base_version},
                      {"clientDeletedAt", client_deleted_at},
                      {"idempotencyKey", idempotency_key("deleteNote", *note_id, client_deleted_at)},
                      {"noteId", *note_id},
                      {"type", "deleteNote"}};
    if (auto ok = write_pending_sync_operation(*insert, kDeleteOperationPrefix + *note_id, operation, now);
        !ok)
      return fail(ok.error());
    ++written;
  }
  return written;
}

// Every write of one save or import; the caller owns the transaction around it.
// `rebuild_from` is the parsed state when pending operations are to be rebuilt.
Result<StateCounts> write_local_state_to_sqlite_transaction(SqliteConnection& db,
                                                            const ScannedLocalState& scanned,
                                                            std::string_view state_text, int64_t now,
                                                            const Json* rebuild_from) {
  // The snapshot always lives in row 1, which the table's CHECK enforces. The trimmed text is
  // stored exactly as received, not re-serialised.
  auto snapshot = db.prepare(
      "INSERT INTO app_state_snapshots (id, state_json, updated_at_unix_ms) VALUES (1, ?1, ?2) "
      "ON CONFLICT(id) DO UPDATE SET state_json = excluded.state_json, updated_at_unix_ms = "
      "excluded.updated_at_unix_ms");
  if (!snapshot) return fail("Could not write app state snapshot: " + snapshot.error());
  snapshot->bind_text(1, state_text);
  snapshot->bind_int64(2, now);
  if (auto ran = snapshot->run(); !ran) return fail("Could not write app state snapshot: " + ran.error());

  StateCounts counts;
  // Notes are mirrored before tags; a failure in either returns at once and leaves the open
  // transaction to the caller.
  VM_TRY(notes, mirror_json_records(db, "notes", "note_json", scanned.notes, now));
  counts.notes = notes;
  VM_TRY(tags, mirror_json_records(db, "tags", "tag_json", scanned.tags, now));
  counts.tags = tags;
  // Only the import passes a parsed state, so ordinary saves never touch outbox rows.
  if (rebuild_from) {
    VM_TRY(pending, rebuild_pending_operations(db, *rebuild_from, now));
    counts.pending_operations = pending;
  }
  return counts;
}

// The column indexes must follow the SELECT list in load_sync_operations_from_sqlite.
OrderedJson sync_operation_record(SqliteStatement& row) {
  OrderedJson record;
  record["id"] = row.column_text(0);
  record["operationJson"] = row.column_text(1);
  record["status"] = row.column_text(2);
  record["createdAtUnixMs"] = row.column_int64(3);
  record["updatedAtUnixMs"] = row.column_int64(4);
  return record;
}

}  // namespace

// Creates the database's parent folders when the path has any, then opens it and runs the full
// schema batch. A bare file name skips the folder step. Because the migration rows use INSERT OR
// IGNORE, applied_at_unix_ms keeps the time of the first open.
Result<SqliteConnection> open_ensured_database(const fs::path& database_path) {
  if (database_path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(database_path.parent_path(), ec);
    if (ec)
      return fail("Could not create " + path_to_text(database_path.parent_path()) + ": " + ec.message());
  }
  VM_TRY(db, SqliteConnection::open(database_path));
  if (auto schema = db.exec(kSchemaBatch); !schema)
    return fail("Could not initialize " + path_to_text(database_path) + ": " + schema.error());
  int64_t now = now_unix_ms();
  auto insert = db.prepare(
      "INSERT OR IGNORE INTO schema_migrations (version, name, applied_at_unix_ms) VALUES (?1, ?2, ?3)");
  if (!insert) return fail("Could not record SQLite migration: " + insert.error());
  for (const SchemaStep& step : kSchemaSteps) {
    insert->bind_int64(1, step.version);
    insert->bind_text(2, step.name);
    insert->bind_int64(3, now);
    auto ran = insert->run();
    insert->reset();
    if (!ran) return fail("Could not record SQLite migration: " + ran.error());
  }
  return std::move(db);
}

// Opens the database and drops the connection. This creates the file and its schema; the recovery
// export calls it before opening its own read connection.
Status ensure_sqlite_database(const fs::path& database_path) {
  VM_TRY(db, open_ensured_database(database_path));
  (void)db;
  return ok_status();
}

// The folder is prepared first (and its manifest rewritten), so the database path exists before it
// is opened. Every public call below repeats both steps.
Result<OpenProject> open_project(const fs::path& documents_dir, std::string_view team) {
  VM_TRY(folder, prepare_project_folder(documents_dir, team));
  VM_TRY(db, open_ensured_database(folder.database_path));
  return OpenProject{std::move(folder), std::move(db)};
}

// An aggregate query always yields one row, and COALESCE turns an empty table into 0; the `*row ?
// : 0` is a second fallback.
Result<OrderedJson> sqlite_health_check(const fs::path& documents_dir, std::string_view team) {
  VM_TRY(project, open_project(documents_dir, team));
  auto& [folder, db] = project;
  auto query = db.prepare("SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
  if (!query) return fail("Could not read SQLite schema version: " + query.error());
  auto row = query->step();
  if (!row) return fail("Could not read SQLite schema version: " + row.error());
  OrderedJson info;
  info["databasePath"] = path_to_text(folder.database_path);
  info["ok"] = true;
  info["schemaVersion"] = *row ? query->column_int64(0) : 0;
  return info;
}

// The state is trimmed and scanned before the project is opened, so a missing or unparsable state
// fails without creating folders or a database.
Result<OrderedJson> save_local_state_to_sqlite(const fs::path& documents_dir, std::string_view team,
                                               std::string_view local_state_json) {
  std::string_view state_text = trim_whitespace(local_state_json);
  if (is_missing_state(state_text)) return fail("Local state is required for SQLite mirror writes.");
  auto scanned = scan_local_state(state_text);
  if (!scanned) return fail("Could not parse local state for SQLite mirror write: " + scanned.error());

  VM_TRY(project, open_project(documents_dir, team));
  auto& [folder, db] = project;
  int64_t now = now_unix_ms();
  // IMMEDIATE takes the write lock up front, so a second process writing at the same
  // moment makes this one wait (busy timeout) rather than fail half-way.
  if (auto begun = db.exec("BEGIN IMMEDIATE"); !begun)
    return fail("Could not start SQLite mirror write: " + begun.error());
  // No parsed state is passed, so counts.pending_operations stays 0 in this result.
  VM_TRY(counts, write_local_state_to_sqlite_transaction(db, *scanned, state_text, now, nullptr));
  if (auto committed = db.exec("COMMIT"); !committed)
    return fail("Could not finish SQLite mirror write: " + committed.error());

  OrderedJson info;
  info["databasePath"] = path_to_text(folder.database_path);
  info["notesWritten"] = counts.notes;
  info["ok"] = true;
  info["pendingOperationsWritten"] = counts.pending_operations;
  info["tagsWritten"] = counts.tags;
  info["updatedAtUnixMs"] = now;
  return info;
}

// A database without a snapshot is not an error: it answers loaded false with null fields. A
// stored snapshot is checked as JSON and returned as text, not as a parsed object.
Result<OrderedJson> load_local_state_from_sqlite(const fs::path& documents_dir, std::string_view team) {
  VM_TRY(project, open_project(documents_dir, team));
  auto& [folder, db] = project;
  auto query = db.prepare("SELECT state_json, updated_at_unix_ms FROM app_state_snapshots WHERE id = 1");
  if (!query) return fail("Could not read SQLite app state snapshot: " + query.error());
  auto row = query->step();
  if (!row) return fail("Could not read SQLite app state snapshot: " + row.error());

  OrderedJson info;
  info["databasePath"] = path_to_text(folder.database_path);
  if (!*row) {
    info["loaded"] = false;
    info["reason"] = "SQLite has no app state snapshot.";
    info["stateJson"] = nullptr;
    info["updatedAtUnixMs"] = nullptr;
    return info;
  }
  std::string state = query->column_text(0);
  int64_t updated_at = query->column_int64(1);
  if (auto valid = validate_json(state); !valid)
    return fail("SQLite app state snapshot is not valid JSON: " + valid.error());
  info["loaded"] = true;
  info["reason"] = "Loaded app state from SQLite.";
  info["stateJson"] = std::move(state);
  info["updatedAtUnixMs"] = updated_at;
  return info;
}

// The state is read twice: scanning gives the note and tag records, and the full parse is needed
// to rebuild pending operations. A missing state is not an error, but the project folder and
// database are still created before the "not imported" answer.
Result<OrderedJson> migrate_local_state_to_sqlite(const fs::path& documents_dir, std::string_view team,
                                                  std::string_view local_state_json) {
  std::string_view state_text = trim_whitespace(local_state_json);
  bool missing = is_missing_state(state_text);
  ScannedLocalState scanned;
  Json parsed;
  if (!missing) {
    auto scan = scan_local_state(state_text);
    if (!scan) return fail("Could not parse local state for SQLite migration: " + scan.error());
    scanned = std::move(*scan);
    try {
      parsed = Json::parse(state_text);
    } catch (const std::exception& e) {
      return fail("Could not parse local state for SQLite migration: " + json_error_text(e));
    }
  }

  VM_TRY(project, open_project(documents_dir, team));
  auto& [folder, db] = project;
  // Builds the "nothing imported" answer; every count is 0, and completed_at is the marker's time
  // or null.
  auto not_imported = [&](const char* reason, Json completed_at) {
    OrderedJson info;
    info["databasePath"] = path_to_text(folder.database_path);
    info["imported"] = false;
    info["migrationCompletedAtUnixMs"] = completed_at;
    info["notesImported"] = 0;
    info["pendingOperationsImported"] = 0;
    info["reason"] = reason;
    info["tagsImported"] = 0;
    return info;
  };
  if (missing) return not_imported("No local state was available to import.", nullptr);

  // The checks run inside the write transaction so that two processes importing at
  // once cannot both find the database empty.
  if (auto begun = db.exec("BEGIN IMMEDIATE"); !begun)
    return fail("Could not start SQLite local-state migration: " + begun.error());
  {
    // An existing marker means an earlier import finished; its completion time is reported back.
    auto marker = db.prepare("SELECT completed_at_unix_ms FROM local_state_migrations WHERE id = ?1");
    if (!marker) return fail("Could not inspect local-state migration marker: " + marker.error());
    marker->bind_text(1, kLocalStateImportMarker);
    auto row = marker->step();
    if (!row) return fail("Could not inspect local-state migration marker: " + row.error());
    if (*row) return not_imported("Local state was already imported.", marker->column_int64(0));
  }
  {
    // Any snapshot, for example one from an earlier save, blocks the import, so state already in
    // SQLite is never overwritten by the older local state.
    auto snapshots = db.prepare("SELECT COUNT(*) FROM app_state_snapshots WHERE id = 1");
    if (!snapshots) return fail("Could not inspect SQLite app snapshot: " + snapshots.error());
    auto row = snapshots->step();
    if (!row) return fail("Could not inspect SQLite app snapshot: " + row.error());
    if (*row && snapshots->column_int64(0) > 0)
      return not_imported("SQLite already has an app state snapshot.", nullptr);
  }

  int64_t now = now_unix_ms();
  VM_TRY(counts, write_local_state_to_sqlite_transaction(db, scanned, state_text, now, &parsed));
  {
    // This is a plain INSERT; the marker check above, made under the same write lock, ensures no
    // such row exists.
    auto marker = db.prepare(
        "INSERT INTO local_state_migrations (id, completed_at_unix_ms, source) VALUES (?1, ?2, ?3)");
    if (!marker) return fail("Could not record local-state migration marker: " + marker.error());
    marker->bind_text(1, kLocalStateImportMarker);
    marker->bind_int64(2, now);
    marker->bind_text(3, "localStorage");
    if (auto ran = marker->run(); !ran)
      return fail("Could not record local-state migration marker: " + ran.error());
  }
  if (auto committed = db.exec("COMMIT"); !committed)
    return fail("Could not finish SQLite local-state migration: " + committed.error());

  OrderedJson info;
  info["databasePath"] = path_to_text(folder.database_path);
  info["imported"] = true;
  info["migrationCompletedAtUnixMs"] = now;
  info["notesImported"] = counts.notes;
  info["pendingOperationsImported"] = counts.pending_operations;
  info["reason"] = "Imported local state into SQLite mirror.";
  info["tagsImported"] = counts.tags;
  return info;
}

// Optional fields that are present and not null must have the right type. Integers must fit int64:
// 18446744073709551615 is rejected, while -5 is accepted. The operation is fully validated before
// the project is opened.
Result<OrderedJson> save_sync_operation_to_sqlite(const fs::path& documents_dir, std::string_view team,
                                                  std::string_view operation_json) {
  Json input;
  try {
    input = Json::parse(operation_json);
  } catch (const std::exception& e) {
    return fail("Could not parse sync operation: " + json_error_text(e));
  }
  if (!input.is_object()) return fail("Could not parse sync operation: the operation must be a JSON object");
  auto optional_field = [&](const char* key, bool integer) -> Status {
    auto it = input.find(key);
    if (it == input.end() || it->is_null()) return ok_status();
    bool fits = integer ? it->is_number_integer() &&
                              (!it->is_number_unsigned() || it->get<uint64_t>() <= uint64_t(INT64_MAX))
                        : it->is_string();
    if (!fits)
      return fail(std::string("Could not parse sync operation: ") + key + " must be " +
                  (integer ? "an integer" : "a string"));
    return ok_status();
  };
  using Field = std::pair<const char*, bool>;
  for (auto [key, integer] : {Field{"id", false}, Field{"status", false}, Field{"createdAtUnixMs", true},
                              Field{"updatedAtUnixMs", true}})
    if (auto ok = optional_field(key, integer); !ok) return fail(ok.error());

  // The id must be a non-blank string, and the payload under "operation" must be a JSON object.
  std::string id = input.contains("id") && input["id"].is_string() ? input["id"].get<std::string>() : "";
  if (is_blank(id)) return fail("Sync operation id is required.");
  if (!input.contains("operation") || !input["operation"].is_object())
    return fail("Sync operation payload is required.");

  int64_t now = now_unix_ms();
  std::string status = input.contains("status") && input["status"].is_string()
                           ? input["status"].get<std::string>()
                           : "pending";
  // A missing or null time falls back to the same `now`, so both timestamps are equal when neither
  // is given.
  auto time_or_now = [&](const char* key) {
    return input.contains(key) && input[key].is_number_integer() ? input[key].get<int64_t>() : now;
  };
  int64_t created_at = time_or_now("createdAtUnixMs");
  int64_t updated_at = time_or_now("updatedAtUnixMs");
  std::string payload = input["operation"].dump(-1, ' ', false, Json::error_handler_t::replace);

  VM_TRY(project, open_project(documents_dir, team));
  auto& [folder, db] = project;
  // On conflict, created_at_unix_ms keeps its stored value while the payload, status and updated
  // time are replaced.
  auto upsert = db.prepare(
      "INSERT INTO sync_operations (id, operation_json, status, created_at_unix_ms, updated_at_unix_ms) "
      "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(id) DO UPDATE SET operation_json = excluded.operation_json, "
      "status = excluded.status, updated_at_unix_ms = excluded.updated_at_unix_ms");
  if (!upsert) return fail("Could not save sync operation " + id + ": " + upsert.error());
  upsert->bind_text(1, id);
  upsert->bind_text(2, payload);
  upsert->bind_text(3, status);
  upsert->bind_int64(4, created_at);
  upsert->bind_int64(5, updated_at);
  if (auto ran = upsert->run(); !ran) return fail("Could not save sync operation " + id + ": " + ran.error());

  OrderedJson info;
  info["databasePath"] = path_to_text(folder.database_path);
  info["id"] = id;
  info["ok"] = true;
  info["updatedAtUnixMs"] = updated_at;
  return info;
}

// Only pending rows are returned, oldest first, with the id breaking ties so the order is stable.
// Each payload is re-parsed only to check it, and a single bad row fails the whole load. Payloads
// are returned as text.
Result<OrderedJson> load_sync_operations_from_sqlite(const fs::path& documents_dir, std::string_view team) {
  VM_TRY(project, open_project(documents_dir, team));
  auto& [folder, db] = project;
  auto query = db.prepare(
      "SELECT id, operation_json, status, created_at_unix_ms, updated_at_unix_ms FROM sync_operations "
      "WHERE status = 'pending' ORDER BY created_at_unix_ms ASC, id ASC");
  if (!query) return fail("Could not prepare sync operation load: " + query.error());
  OrderedJson operations = OrderedJson::array();
  while (true) {
    auto row = query->step();
    if (!row) return fail("Could not load sync operations: " + row.error());
    if (!*row) break;
    OrderedJson record = sync_operation_record(*query);
    try {
      auto parsed = Json::parse(record["operationJson"].get<std::string>());
      (void)parsed;
    } catch (const std::exception& e) {
      return fail("Sync operation " + record["id"].get<std::string>() +
                  " is not valid JSON: " + json_error_text(e));
    }
    operations.push_back(std::move(record));
  }
  OrderedJson info;
  info["databasePath"] = path_to_text(folder.database_path);
  info["operations"] = std::move(operations);
  return info;
}

// Removing an id that does not exist still succeeds; `removed` is true only when a row was
// actually deleted.
Result<OrderedJson> remove_sync_operation_from_sqlite(const fs::path& documents_dir, std::string_view team,
                                                      std::string_view operation_id) {
  VM_TRY(project, open_project(documents_dir, team));
  auto& [folder, db] = project;
  std::string id(operation_id);
  auto remove = db.prepare("DELETE FROM sync_operations WHERE id = ?1");
  if (!remove) return fail("Could not remove sync operation " + id + ": " + remove.error());
  remove->bind_text(1, id);
  if (auto ran = remove->run(); !ran)
    return fail("Could not remove sync operation " + id + ": " + ran.error());
  OrderedJson info;
  info["databasePath"] = path_to_text(folder.database_path);
  info["id"] = id;
  info["ok"] = true;
  info["removed"] = db.changes() > 0;
  return info;
}

}  // namespace vm
