/*
 * Drives the SQLite storage commands through the fixture's call and call_error, then inspects the
 * database with rows and exec. The tests cover schema creation and upgrade, snapshot saves that
 * mirror notes and tags with soft deletion and roll back as a whole on failure, the one-time
 * import of local state that rebuilds pending sync operations, and the sync operation outbox. The
 * helpers below add the productionTeam argument that these commands are given.
 */
#include "storage/sqlite.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/storage/project_storage_fixture.h"

namespace vm {
namespace {

using testing_support::read_file;
using testing_support::StorageTest;
using testing_support::write_file;
using Rows = std::vector<std::vector<std::string>>;
namespace fs = std::filesystem;

class SqliteTest : public StorageTest {
 protected:
  Json team() const { return {{"productionTeam", kTeam}}; }
  Json with_team(Json args) const {
    args["productionTeam"] = kTeam;
    return args;
  }
  // The text goes through unchanged as localStateJson, so tests can send whitespace, invalid JSON
  // or non-objects.
  Json save_state(const std::string& text) {
    return call("save_local_state_to_sqlite", with_team({{"localStateJson", text}}));
  }
  Json save_operation(const Json& envelope) {
    return call("save_sync_operation_to_sqlite", with_team({{"operationJson", envelope.dump()}}));
  }
  // Keeps the order in which the load command lists operations, which the outbox test uses to
  // check creation order.
  std::vector<std::string> listed_operation_ids() {
    std::vector<std::string> ids;
    Json listed = call("load_sync_operations_from_sqlite", team());
    for (const auto& op : listed["operations"]) ids.push_back(op["id"]);
    return ids;
  }
};

TEST_F(SqliteTest, NewDatabaseHasEveryTableWriteAheadLogAndBothSchemaSteps) {
  Json health = call("sqlite_health_check", team());
  // Exact equality also proves the health answer carries no other keys; schemaVersion 2 means both
  // steps below ran.
  EXPECT_EQ(health, (Json{{"databasePath", database_path().string()}, {"ok", true}, {"schemaVersion", 2}}));
  EXPECT_EQ(rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            (Rows{{"app_state_snapshots"},
                  {"audio_clips"},
                  {"local_state_migrations"},
                  {"notes"},
                  {"schema_migrations"},
                  {"sync_operations"},
                  {"tags"}}));
  EXPECT_EQ(rows("PRAGMA journal_mode"), (Rows{{"wal"}}));
  EXPECT_EQ(rows("SELECT version, name FROM schema_migrations ORDER BY version"),
            (Rows{{"1", "phase-2-initial-local-cache"}, {"2", "phase-3-local-storage-import"}}));
  // Automatic indexes for primary keys have no SQL text, so this counts only explicitly created
  // indexes and expects none.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"),
            (Rows{{"0"}}));
}

TEST_F(SqliteTest, EarlierDatabaseGainsTheMissingStepAndKeepsItsOwnRows) {
  fs::create_directories(project_dir());
  // Builds a version-1 database by hand: step 1 recorded at time 1111 and a notes table holding
  // one row.
  ASSERT_TRUE(
      exec("CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL, "
           "applied_at_unix_ms INTEGER NOT NULL);"
           "INSERT INTO schema_migrations VALUES (1, 'phase-2-initial-local-cache', 1111);"
           "CREATE TABLE notes (id TEXT PRIMARY KEY, note_json TEXT NOT NULL, updated_at_unix_ms INTEGER "
           "NOT NULL, deleted_at_unix_ms INTEGER);"
           "INSERT INTO notes VALUES ('kept', '{}', 5, NULL);")
          .ok());
  EXPECT_EQ(call("sqlite_health_check", team())["schemaVersion"], 2);
  Rows steps = rows("SELECT version, applied_at_unix_ms FROM schema_migrations ORDER BY version");
  ASSERT_EQ(steps.size(), 2u);
  // The old step keeps its recorded time, while step 2 is stamped with the current time, so it
  // must be later than 1111.
  EXPECT_EQ(steps[0][1], "1111");
  EXPECT_GT(std::stoll(steps[1][1]), 1111);
  EXPECT_EQ(rows("SELECT id FROM notes"), (Rows{{"kept"}}));
  EXPECT_EQ(rows("PRAGMA journal_mode"), (Rows{{"wal"}}));
}

TEST_F(SqliteTest, DeletedDatabaseIsRecreatedEmpty) {
  save_state(R"({"notes":[{"id":"a"}]})");
  fs::remove(database_path());
  // The WAL and shared-memory files go too, so nothing of the old database is left to replay.
  fs::remove(database_path().string() + "-wal");
  fs::remove(database_path().string() + "-shm");
  Json loaded = call("load_local_state_from_sqlite", team());
  EXPECT_EQ(loaded["loaded"], false);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM notes"), (Rows{{"0"}}));
}

TEST_F(SqliteTest, AFileThatIsNotSqliteIsReportedAndLeftAlone) {
  // Creates the project folder first, so the garbage file can be put where the database would be.
  call("ensure_project_folder", team());
  fs::remove(database_path());
  std::string garbage(8192, 'x');
  write_file(database_path(), garbage);
  for (const char* command :
       {"ensure_project_folder", "sqlite_health_check", "load_local_state_from_sqlite"}) {
    std::string error = call_error(command, team());
    // Every command must fail with the same initialize prefix, and the file must stay byte for
    // byte as written.
    EXPECT_EQ(error.rfind("Could not initialize " + database_path().string() + ": ", 0), 0u) << error;
  }
  EXPECT_EQ(read_file(database_path()), garbage);
}

TEST_F(SqliteTest, ASecondProcessWritingMakesASaveWaitRatherThanFail) {
  save_state(R"({"notes":[{"id":"a"}]})");
  // Another process (the desktop beside vellumark-cmd) is in the middle of a write.
  auto other = SqliteConnection::open(database_path());
  ASSERT_TRUE(other.ok());
  // BEGIN IMMEDIATE takes the write lock at once; other keeps it for 300 ms until the finisher
  // thread commits.
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE; UPDATE notes SET updated_at_unix_ms = 1;").ok());
  std::thread finisher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(other->exec("COMMIT").ok());
  });
  // This save must block until the other connection commits rather than fail as busy, and then its
  // own state is the one stored.
  Json written = save_state(R"({"notes":[{"id":"b"}]})");
  finisher.join();
  EXPECT_EQ(written["notesWritten"], 1);
  EXPECT_EQ(call("load_local_state_from_sqlite", team())["stateJson"], R"({"notes":[{"id":"b"}]})");
}

TEST_F(SqliteTest, SnapshotRoundTripsAsSentWithoutSurroundingSpace) {
  Json empty = call("load_local_state_from_sqlite", team());
  EXPECT_EQ(empty, (Json{{"databasePath", database_path().string()},
                         {"loaded", false},
                         {"reason", "SQLite has no app state snapshot."},
                         {"stateJson", nullptr},
                         {"updatedAtUnixMs", nullptr}}));

  const std::string state =
      R"({"notes": [{"id": "n1", "body": "Warmer wash"}], "tags": [{"id": "lighting"}], "x": 1})";
  // Surrounding whitespace is stripped, but the inner text, spaces after colons included, is
  // stored and returned exactly as sent.
  Json written = save_state("\n  " + state + "  \n");
  EXPECT_EQ(written["notesWritten"], 1);
  EXPECT_EQ(written["tagsWritten"], 1);
  EXPECT_EQ(written["pendingOperationsWritten"], 0);
  EXPECT_EQ(written["ok"], true);

  Json loaded = call("load_local_state_from_sqlite", team());
  EXPECT_EQ(loaded["loaded"], true);
  EXPECT_EQ(loaded["reason"], "Loaded app state from SQLite.");
  EXPECT_EQ(loaded["stateJson"], state);
  EXPECT_EQ(loaded["updatedAtUnixMs"], written["updatedAtUnixMs"]);
  // Unlike the snapshot, the note mirror holds each record in compact form.
  EXPECT_EQ(rows("SELECT note_json FROM notes"), (Rows{{R"({"id":"n1","body":"Warmer wash"})"}}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM app_state_snapshots"), (Rows{{"1"}}));
}

TEST_F(SqliteTest, MirrorsSoftDeleteMissingRecordsAndReviveReturningOnes) {
  struct Step {
    const char* state;
    std::vector<std::string> live_notes;  // ids with no deletion time, in id order
    std::vector<std::string> gone_notes;  // ids with a deletion time
    std::vector<std::string> live_tags;
    // Counts only records with a string id, as step 4 shows with its two skipped entries.
    int notes_written;
  } steps[] = {
      {R"({"notes":[{"id":"a"},{"id":"b"},{"id":"c"}],"tags":[{"id":"t1"},{"id":"t2"}]})",
       {"a", "b", "c"},
       {},
       {"t1", "t2"},
       3},
      {R"({"notes":[{"id":"a"},{"id":"c"}],"tags":[{"id":"t2"}]})", {"a", "c"}, {"b"}, {"t2"}, 2},
      {R"({"notes":[{"id":"a"},{"id":"c"}],"tags":[{"id":"t2"}]})", {"a", "c"}, {"b"}, {"t2"}, 2},
      {R"({"notes":[{"id":"b"},{"id":"a"},{"noId":1},{"id":5}],"tags":[{"id":"t1"},{"id":"t2"}]})",
       {"a", "b"},
       {"c"},
       {"t1", "t2"},
       2},
      {R"({"notes":"not an array","tags":[]})", {}, {"a", "b", "c"}, {}, 0},
      {R"([1, 2, 3])", {}, {"a", "b", "c"}, {}, 0},
  };
  auto ids = [&](const std::string& sql) {
    std::vector<std::string> out;
    for (const auto& row : rows(sql)) out.push_back(row[0]);
    return out;
  };
  std::string b_deleted_at;
  int index = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.state);
    Json written = save_state(step.state);
    EXPECT_EQ(written["notesWritten"], step.notes_written);
    EXPECT_EQ(ids("SELECT id FROM notes WHERE deleted_at_unix_ms IS NULL ORDER BY id"), step.live_notes);
    EXPECT_EQ(ids("SELECT id FROM notes WHERE deleted_at_unix_ms IS NOT NULL ORDER BY id"), step.gone_notes);
    EXPECT_EQ(ids("SELECT id FROM tags WHERE deleted_at_unix_ms IS NULL ORDER BY id"), step.live_tags);
    // Every row, deleted or not, carries the time of this save.
    EXPECT_EQ(ids("SELECT DISTINCT updated_at_unix_ms FROM notes"),
              (std::vector<std::string>{std::to_string(written["updatedAtUnixMs"].get<int64_t>())}));
    // b was first dropped by this save, so its deletion time is captured here and compared after
    // the next one.
    if (index == 1) b_deleted_at = rows("SELECT deleted_at_unix_ms FROM notes WHERE id = 'b'")[0][0];
    if (index == 2) {
      // Still missing: the first deletion time stays.
      EXPECT_EQ(rows("SELECT deleted_at_unix_ms FROM notes WHERE id = 'b'")[0][0], b_deleted_at);
    }
    ++index;
    // The pause gives each save a different time, so a deletion time rewritten by a later save
    // would differ from b_deleted_at.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

TEST_F(SqliteTest, RefusedStatesChangeNothing) {
  const std::string kept = R"({"notes":[{"id":"a"}]})";
  save_state(kept);
  // All four columns, times included, are captured so the refused saves can be shown to touch
  // nothing.
  Rows before = rows("SELECT id, note_json, updated_at_unix_ms, deleted_at_unix_ms FROM notes");
  struct Case {
    const char* text;
    const char* error_prefix;
  } cases[] = {
      {"", "Local state is required for SQLite mirror writes."},
      {"   \n", "Local state is required for SQLite mirror writes."},
      {"null", "Local state is required for SQLite mirror writes."},
      {"  null ", "Local state is required for SQLite mirror writes."},
      {"{\"notes\":[", "Could not parse local state for SQLite mirror write: "},
      {"not json", "Could not parse local state for SQLite mirror write: "},
      {"{\"notes\":[{\"id\":\"b\"}]} trailing", "Could not parse local state for SQLite mirror write: "},
  };
  // Empty, blank and null texts are refused as missing, and malformed or trailing text as
  // unparsable.
  for (const auto& c : cases) {
    std::string error = call_error("save_local_state_to_sqlite", with_team({{"localStateJson", c.text}}));
    EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << c.text << " -> " << error;
  }
  EXPECT_EQ(call("load_local_state_from_sqlite", team())["stateJson"], kept);
  EXPECT_EQ(rows("SELECT id, note_json, updated_at_unix_ms, deleted_at_unix_ms FROM notes"), before);
  // Leaving localStateJson out entirely gives an error that names the missing argument.
  EXPECT_NE(call_error("save_local_state_to_sqlite", team()).find("localStateJson"), std::string::npos);
}

TEST_F(SqliteTest, AFailureHalfWayThroughASaveKeepsThePreviousSave) {
  save_state(R"({"notes":[{"id":"a","v":1},{"id":"b","v":1}],"tags":[{"id":"t"}]})");
  Rows notes_before =
      rows("SELECT id, note_json, updated_at_unix_ms, deleted_at_unix_ms FROM notes ORDER BY id");
  // A trigger that fails the tag mirror, after the snapshot and the notes were written.
  ASSERT_TRUE(
      exec("CREATE TRIGGER fail_tags BEFORE UPDATE ON tags BEGIN SELECT RAISE(ABORT, 'disk on fire'); END;")
          .ok());
  // Tag t already exists from the first save, so its mirror write is an UPDATE, which the trigger
  // aborts.
  std::string error =
      call_error("save_local_state_to_sqlite",
                 with_team({{"localStateJson", R"({"notes":[{"id":"a","v":2}],"tags":[{"id":"t"}]})"}}));
  // The error names the record and carries the trigger's message.
  EXPECT_EQ(error, "Could not mirror tags record t: disk on fire");
  // The snapshot and every note column still match the first save, so the snapshot and note writes
  // of the failed save were rolled back.
  EXPECT_EQ(call("load_local_state_from_sqlite", team())["stateJson"],
            R"({"notes":[{"id":"a","v":1},{"id":"b","v":1}],"tags":[{"id":"t"}]})");
  EXPECT_EQ(rows("SELECT id, note_json, updated_at_unix_ms, deleted_at_unix_ms FROM notes ORDER BY id"),
            notes_before);
}

TEST_F(SqliteTest, ACorruptSnapshotFailsTheLoadUntilTheNextSave) {
  save_state(R"({"notes":[]})");
  // The stored snapshot is cut to unparsable text; load must report it instead of returning it.
  ASSERT_TRUE(exec("UPDATE app_state_snapshots SET state_json = '{\"notes\":[' WHERE id = 1").ok());
  std::string error = call_error("load_local_state_from_sqlite", team());
  EXPECT_EQ(error.rfind("SQLite app state snapshot is not valid JSON: ", 0), 0u) << error;
  // The next save overwrites the corrupt row, after which load succeeds again.
  save_state(R"({"notes":[{"id":"x"}]})");
  EXPECT_EQ(call("load_local_state_from_sqlite", team())["loaded"], true);
}

TEST_F(SqliteTest, ImportRebuildsPendingOperationsOnce) {
  const std::string state = R"({
    "notes": [
      {"id": "n1", "localUpdatedAt": "2026-12-01T10:00:00.000Z"},
      {"id": "n1", "localUpdatedAt": "later duplicate"},
      {"id": "n2", "localUpdatedAt": 42},
      {"id": "n3", "localUpdatedAt": "   "}
    ],
    "tags": [{"id": "lighting"}],
    "pendingNotePushIds": ["n1", "ghost", 7, "n2", "n3"],
    "pendingNoteDeleteIds": [
      "d1",
      {"noteId": "d2", "baseVersion": {"rev": 3}, "clientDeletedAt": "2026-12-02T09:00:00.000Z"},
      {"noteId": "d2", "baseVersion": 99, "clientDeletedAt": "ignored"},
      {"noteId": 5},
      {"baseVersion": 1},
      {"noteId": "d1", "baseVersion": 4}
    ]
  })";
  // An operation the outbox saved itself survives; an earlier mirror of a pending id is replaced.
  save_operation({{"id", "custom-op"}, {"operation", {{"type", "pushNote"}}}, {"createdAtUnixMs", 1}});
  save_operation({{"id", "pending-note-push:stale"}, {"operation", Json::object()}, {"createdAtUnixMs", 2}});

  Json imported = call("migrate_local_state_to_sqlite", with_team({{"localStateJson", state}}));
  EXPECT_EQ(imported["imported"], true);
  EXPECT_EQ(imported["reason"], "Imported local state into SQLite mirror.");
  // Counts are per entry, so both n1 notes count. The 8 operations are four string push ids and
  // four delete entries with a string noteId, but duplicates of d1 and d2 leave only six rows.
  EXPECT_EQ(imported["notesImported"], 4);
  EXPECT_EQ(imported["tagsImported"], 1);
  EXPECT_EQ(imported["pendingOperationsImported"], 8);
  int64_t completed = imported["migrationCompletedAtUnixMs"];

  Rows operations = rows(
      "SELECT id, operation_json, status, created_at_unix_ms = updated_at_unix_ms FROM sync_operations "
      "WHERE id LIKE 'pending-%' ORDER BY id");
  // For d1 and d2 the stored row matches the first entry. The idempotency key ends with
  // localUpdatedAt or clientDeletedAt, or with unknown when there is none: n2's number gives "",
  // n3's blank text is kept but the key says unknown, and ghost has no note.
  Rows expected = {
      {"pending-note-delete:d1",
       R"({"baseVersion":null,"clientDeletedAt":"","idempotencyKey":"deleteNote:d1:unknown","noteId":"d1","type":"deleteNote"})",
       "pending", "1"},
      {"pending-note-delete:d2",
       R"({"baseVersion":{"rev":3},"clientDeletedAt":"2026-12-02T09:00:00.000Z","idempotencyKey":"deleteNote:d2:2026-12-02T09:00:00.000Z","noteId":"d2","type":"deleteNote"})",
       "pending", "1"},
      {"pending-note-push:ghost",
       R"({"idempotencyKey":"pushNote:ghost:unknown","localUpdatedAt":"","noteId":"ghost","type":"pushNote"})",
       "pending", "1"},
      {"pending-note-push:n1",
       R"({"idempotencyKey":"pushNote:n1:2026-12-01T10:00:00.000Z","localUpdatedAt":"2026-12-01T10:00:00.000Z","noteId":"n1","type":"pushNote"})",
       "pending", "1"},
      {"pending-note-push:n2",
       R"({"idempotencyKey":"pushNote:n2:unknown","localUpdatedAt":"","noteId":"n2","type":"pushNote"})",
       "pending", "1"},
      {"pending-note-push:n3",
       R"({"idempotencyKey":"pushNote:n3:unknown","localUpdatedAt":"   ","noteId":"n3","type":"pushNote"})",
       "pending", "1"},
  };
  EXPECT_EQ(operations, expected);
  EXPECT_EQ(rows("SELECT id FROM sync_operations WHERE id = 'custom-op'"), (Rows{{"custom-op"}}));
  EXPECT_EQ(rows("SELECT id, completed_at_unix_ms, source FROM local_state_migrations"),
            (Rows{{"local-storage-import-v1", std::to_string(completed), "localStorage"}}));

  // A second import is refused and reports the first completion time with zero counts.
  Json again = call("migrate_local_state_to_sqlite", with_team({{"localStateJson", state}}));
  EXPECT_EQ(again, (Json{{"databasePath", database_path().string()},
                         {"imported", false},
                         {"migrationCompletedAtUnixMs", completed},
                         {"notesImported", 0},
                         {"pendingOperationsImported", 0},
                         {"reason", "Local state was already imported."},
                         {"tagsImported", 0}}));
}

TEST_F(SqliteTest, ImportDoesNothingOverAnExistingSnapshotOrWithoutAState) {
  struct Case {
    const char* text;
    const char* reason;
  } cases[] = {
      {"null", "No local state was available to import."},
      {"  ", "No local state was available to import."},
  };
  // A null or blank state imports nothing and records no completion time.
  for (const auto& c : cases) {
    Json result = call("migrate_local_state_to_sqlite", with_team({{"localStateJson", c.text}}));
    EXPECT_EQ(result["imported"], false);
    EXPECT_EQ(result["reason"], c.reason);
    EXPECT_TRUE(result["migrationCompletedAtUnixMs"].is_null());
  }
  // Unparsable text is an error, not a skipped import.
  std::string error = call_error("migrate_local_state_to_sqlite",
                                 with_team({{"localStateJson", "{\"pendingNotePushIds\":["}}));
  EXPECT_EQ(error.rfind("Could not parse local state for SQLite migration: ", 0), 0u) << error;

  save_state(R"({"notes":[{"id":"saved"}]})");
  // Once a snapshot exists, import is refused on each attempt and writes no migration row, no
  // operation and no note.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Json result =
        call("migrate_local_state_to_sqlite",
             with_team({{"localStateJson", R"({"notes":[{"id":"old"}],"pendingNotePushIds":["old"]})"}}));
    EXPECT_EQ(result["imported"], false);
    EXPECT_EQ(result["reason"], "SQLite already has an app state snapshot.");
    EXPECT_TRUE(result["migrationCompletedAtUnixMs"].is_null());
  }
  EXPECT_EQ(rows("SELECT COUNT(*) FROM local_state_migrations"), (Rows{{"0"}}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM sync_operations"), (Rows{{"0"}}));
  EXPECT_EQ(rows("SELECT id FROM notes"), (Rows{{"saved"}}));
}

TEST_F(SqliteTest, OperationsAreSavedListedInCreationOrderAndRemoved) {
  Json first = save_operation({{"id", "op-b"},
                               {"operation", {{"type", "pushNote"}, {"noteId", "n1"}}},
                               {"createdAtUnixMs", 200},
                               {"updatedAtUnixMs", 210}});
  EXPECT_EQ(first, (Json{{"databasePath", database_path().string()},
                         {"id", "op-b"},
                         {"ok", true},
                         {"updatedAtUnixMs", 210}}));
  save_operation({{"id", "op-a"}, {"operation", Json::object()}, {"createdAtUnixMs", 200}});
  save_operation({{"id", "op-c"}, {"operation", Json::object()}, {"createdAtUnixMs", 100}});
  save_operation(
      {{"id", "op-sent"}, {"operation", Json::object()}, {"status", "sent"}, {"createdAtUnixMs", 1}});
  Json defaulted = save_operation({{"id", "op-now"}, {"operation", Json::object()}});
  // An operation saved without times gets a wall-clock time in milliseconds, not zero.
  EXPECT_GT(defaulted["updatedAtUnixMs"].get<int64_t>(), 1700000000000);
  // op-a comes before op-b although op-b was saved first, op-sent (status sent) is not listed, and
  // op-now, stamped with the current time, comes last.
  EXPECT_EQ(listed_operation_ids(), (std::vector<std::string>{"op-c", "op-a", "op-b", "op-now"}));

  // Saving an id again replaces the payload and status but keeps its creation time.
  save_operation({{"id", "op-b"},
                  {"operation", {{"type", "deleteNote"}}},
                  {"createdAtUnixMs", 999},
                  {"updatedAtUnixMs", 300}});
  EXPECT_EQ(rows("SELECT operation_json, created_at_unix_ms, updated_at_unix_ms FROM sync_operations WHERE "
                 "id = 'op-b'"),
            (Rows{{R"({"type":"deleteNote"})", "200", "300"}}));

  // The library function is called directly so that the key order of a listed record can be
  // checked; index 2 is op-b.
  auto listed = load_sync_operations_from_sqlite(docs_, kTeam);
  ASSERT_TRUE(listed.ok()) << listed.error();
  const auto& record = (*listed)["operations"][2];
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "operationJson", "status", "createdAtUnixMs",
                                            "updatedAtUnixMs"}));
  // The payload is listed as JSON text in a string, not as a nested object.
  EXPECT_EQ(record["operationJson"], R"({"type":"deleteNote"})");

  Json removed = call("remove_sync_operation_from_sqlite", with_team({{"operationId", "op-b"}}));
  EXPECT_EQ(
      removed,
      (Json{{"databasePath", database_path().string()}, {"id", "op-b"}, {"ok", true}, {"removed", true}}));
  // Removing an id that is already gone answers removed false rather than an error.
  EXPECT_EQ(call("remove_sync_operation_from_sqlite", with_team({{"operationId", "op-b"}}))["removed"],
            false);
  EXPECT_EQ(listed_operation_ids(), (std::vector<std::string>{"op-c", "op-a", "op-now"}));
}

TEST_F(SqliteTest, RefusedOperationsWriteNothing) {
  struct Case {
    std::string text;
    std::string error_prefix;
  } cases[] = {
      {"not json", "Could not parse sync operation: "},
      {"[1]", "Could not parse sync operation: "},
      {R"({"id":5,"operation":{}})", "Could not parse sync operation: "},
      {R"({"id":"x","operation":{},"createdAtUnixMs":"soon"})", "Could not parse sync operation: "},
      {R"({"id":"x","operation":{},"status":false})", "Could not parse sync operation: "},
      {R"({"operation":{}})", "Sync operation id is required."},
      {R"({"id":"  ","operation":{}})", "Sync operation id is required."},
      {R"({"id":"x"})", "Sync operation payload is required."},
      {R"({"id":"x","operation":null})", "Sync operation payload is required."},
      {R"({"id":"x","operation":[1,2]})", "Sync operation payload is required."},
      {R"({"id":"x","operation":"push"})", "Sync operation payload is required."},
  };
  for (const auto& c : cases) {
    std::string error = call_error("save_sync_operation_to_sqlite", with_team({{"operationJson", c.text}}));
    EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << c.text << " -> " << error;
    // Prefixes that end in a period are whole messages, so those errors must match exactly.
    if (c.error_prefix.back() == '.') {
      EXPECT_EQ(error, c.error_prefix);
    }
  }
  // Every case is refused before the project folder is created.
  EXPECT_FALSE(fs::exists(project_dir())) << "refused input creates no project";
}

TEST_F(SqliteTest, OneUnreadableStoredOperationFailsTheWholeList) {
  save_operation({{"id", "good"}, {"operation", Json::object()}});
  save_operation({{"id", "bad"}, {"operation", Json::object()}});
  // One row's payload is made unparsable while the other stays valid.
  ASSERT_TRUE(exec("UPDATE sync_operations SET operation_json = '{oops' WHERE id = 'bad'").ok());
  // The whole list fails, naming the bad id, rather than skipping that row.
  std::string error = call_error("load_sync_operations_from_sqlite", team());
  EXPECT_EQ(error.rfind("Sync operation bad is not valid JSON: ", 0), 0u) << error;
}

}  // namespace
}  // namespace vm
