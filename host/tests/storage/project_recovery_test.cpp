#include "storage/project_recovery.h"

#include <gtest/gtest.h>

#include "storage/sqlite_connection.h"
#include "tests/storage/project_storage_fixture.h"

namespace vm {
namespace {

using testing_support::read_file;
using testing_support::StorageTest;
using testing_support::tree;
using testing_support::write_file;
namespace fs = std::filesystem;

using RecoveryTest = StorageTest;

TEST_F(RecoveryTest, BundlesTheDatabaseManifestAndReadme) {
  call("save_local_state_to_sqlite",
       {{"productionTeam", kTeam}, {"localStateJson", R"({"notes":[{"id":"n1"}]})"}});
  write_file(project_dir() / "audio/take.wav", "RIFF");
  auto live_before = tree(project_dir());
  std::string manifest_before = read_file(project_dir() / ".tallowbook-project.json");

  Json info = call("export_project_recovery_bundle", {{"productionTeam", kTeam}});
  fs::path bundle = info["exportDir"].get<std::string>();
  EXPECT_EQ(bundle.parent_path(), docs_ / "Vellumark Recovery Exports");
  std::string name = bundle.filename().string();
  EXPECT_EQ(name.rfind("spring-musical-recovery-", 0), 0u) << name;
  EXPECT_EQ(name.size(), std::string("spring-musical-recovery-").size() + 13) << name;

  EXPECT_EQ(info["copiedFiles"], (Json{"tallowbook.sqlite3", ".tallowbook-project.json", "README.txt"}));
  EXPECT_EQ(tree(bundle),
            (std::vector<std::string>{".tallowbook-project.json", "README.txt", "tallowbook.sqlite3"}));
  EXPECT_EQ(info["databasePath"], database_path().string());
  EXPECT_EQ(info["manifestPath"], (project_dir() / ".tallowbook-project.json").string());
  EXPECT_EQ(info["readmePath"], (bundle / "README.txt").string());
  EXPECT_EQ(info["ok"], true);
  EXPECT_EQ(
      read_file(bundle / "README.txt"),
      "Vellumark recovery export\n\nThis folder contains a point-in-time copy of the local SQLite database, "
      "SQLite WAL/SHM sidecar files when present, and the project manifest.\n\nUse this bundle for support "
      "diagnostics or recovery planning. Do not edit the live database while Vellumark is running. Local "
      "audio "
      "files are not copied into this recovery bundle; copy the full project folder separately if local "
      "audio "
      "recovery is required.\n");

  // The copy is a working database holding the saved state.
  auto copy = SqliteConnection::open(bundle / "tallowbook.sqlite3");
  ASSERT_TRUE(copy.ok());
  auto query = copy->prepare("SELECT state_json FROM app_state_snapshots");
  ASSERT_TRUE(query.ok()) << query.error();
  ASSERT_TRUE(*query->step());
  EXPECT_EQ(query->column_text(0), R"({"notes":[{"id":"n1"}]})");

  // The live folder keeps its files; only the manifest's update time moves.
  EXPECT_EQ(tree(project_dir()), live_before);
  Json manifest_after = Json::parse(read_file(project_dir() / ".tallowbook-project.json"));
  EXPECT_EQ(manifest_after["projectId"], Json::parse(manifest_before)["projectId"]);
  EXPECT_EQ(read_file(bundle / ".tallowbook-project.json"),
            read_file(project_dir() / ".tallowbook-project.json"));
}

TEST_F(RecoveryTest, CopiesTheWriteAheadLogWhileAnotherConnectionHoldsIt) {
  call("save_local_state_to_sqlite",
       {{"productionTeam", kTeam}, {"localStateJson", R"({"notes":[{"id":"a"}]})"}});
  // Another process with the database open (the desktop beside vellumark-cmd) keeps the log files in place.
  auto other = SqliteConnection::open(database_path());
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(other->exec("SELECT COUNT(*) FROM notes").ok());
  call("save_local_state_to_sqlite",
       {{"productionTeam", kTeam}, {"localStateJson", R"({"notes":[{"id":"b"}]})"}});
  ASSERT_TRUE(fs::exists(database_path().string() + "-wal"));

  Json info = call("export_project_recovery_bundle", {{"productionTeam", kTeam}});
  EXPECT_EQ(info["copiedFiles"], (Json{"tallowbook.sqlite3", "tallowbook.sqlite3-wal",
                                       "tallowbook.sqlite3-shm", ".tallowbook-project.json", "README.txt"}));
  fs::path bundle = info["exportDir"].get<std::string>();
  auto copy = SqliteConnection::open(bundle / "tallowbook.sqlite3");
  ASSERT_TRUE(copy.ok());
  auto query = copy->prepare("SELECT state_json FROM app_state_snapshots");
  ASSERT_TRUE(query.ok()) << query.error();
  ASSERT_TRUE(*query->step());
  EXPECT_EQ(query->column_text(0), R"({"notes":[{"id":"b"}]})") << "the copy includes the latest save";
}

TEST_F(RecoveryTest, CopyingReplacesAnEarlierFileAndSkipsMissingSources) {
  fs::path bundle = docs_ / "bundle";
  fs::create_directories(bundle);
  write_file(docs_ / "source.db", "new");
  write_file(bundle / "copy.db", "older and longer");
  std::vector<std::string> copied;
  ASSERT_TRUE(copy_recovery_file(docs_ / "source.db", bundle, "copy.db", copied).ok());
  ASSERT_TRUE(copy_recovery_file(docs_ / "missing.db", bundle, "missing.db", copied).ok());
  EXPECT_EQ(copied, (std::vector<std::string>{"copy.db"}));
  EXPECT_EQ(read_file(bundle / "copy.db"), "new");
  write_file(docs_ / "live.sqlite3-wal", "log");
  ASSERT_TRUE(copy_recovery_sidecar(docs_ / "live.sqlite3", bundle, "-wal", copied).ok());
  ASSERT_TRUE(copy_recovery_sidecar(docs_ / "live.sqlite3", bundle, "-shm", copied).ok());
  EXPECT_EQ(copied, (std::vector<std::string>{"copy.db", "live.sqlite3-wal"}));
  EXPECT_EQ(read_file(bundle / "live.sqlite3-wal"), "log");
  auto nameless = copy_recovery_sidecar(docs_ / "", bundle, "-wal", copied);
  ASSERT_FALSE(nameless.ok());
  EXPECT_EQ(nameless.error(), "SQLite database path must include a file name.");
  EXPECT_EQ(file_name_for_display("/a/b/c.txt"), "c.txt");
  EXPECT_EQ(file_name_for_display("/"), "unknown");
}

TEST_F(RecoveryTest, RefusesABlankTeamAndReportsAnUncreatableBundle) {
  EXPECT_EQ(call_error("export_project_recovery_bundle", {{"productionTeam", " "}}),
            "Production team is required.");
  EXPECT_FALSE(fs::exists(docs_ / "Vellumark Recovery Exports"));
  write_file(docs_ / "Vellumark Recovery Exports", "a file in the way");
  std::string error = call_error("export_project_recovery_bundle", {{"productionTeam", kTeam}});
  EXPECT_EQ(error.rfind("Could not create " + (docs_ / "Vellumark Recovery Exports").string(), 0), 0u)
      << error;
}

}  // namespace
}  // namespace vm
