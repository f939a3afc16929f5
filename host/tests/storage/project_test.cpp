/*
 * Tests cover how a production name becomes a folder and how that folder is kept: project_slug,
 * team_name_key, the manifest text and its parser, and resolving the Documents folder from an
 * environment lookup are called directly, while ensure_project_folder runs through the StorageTest
 * command table as callers reach it. Folder tests depend on what earlier calls left on disk, so
 * table-driven ones wipe docs_ before each case. The projectId is "project-" plus the creation
 * time in milliseconds, and several tests rely on this, either to expect a new id or to wait long
 * enough that one can appear.
 */
#include "storage/project.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "storage/documents_dir.h"
#include "tests/storage/project_storage_fixture.h"

namespace vm {
namespace {

using testing_support::read_file;
using testing_support::StorageTest;
using testing_support::tree;
using testing_support::write_file;
namespace fs = std::filesystem;

// From the cases: letters are lowered, each run of other characters becomes one hyphen, hyphens at
// either end are dropped, and a name with no ASCII letter or digit left becomes
// "untitled-production". Path separators and dots fold too, so "../../etc/passwd" gives
// "etc-passwd".
TEST(ProjectSlug, FoldsNamesToFolderNames) {
  struct Case {
    const char* name;
    const char* slug;
  } cases[] = {
      {"Spring Musical 2025", "spring-musical-2025"},
      {"Romeo & Juliet!!", "romeo-juliet"},
      {"Caf\xC3\xA9 Noir", "caf-noir"},
      {"!!!", "untitled-production"},
      {"\xE3\x83\x8F\xE3\x83\xA0\xE3\x83\xAC\xE3\x83\x83\xE3\x83\x88", "untitled-production"},  // katakana
      {"", "untitled-production"},
      {"  --Macbeth--  ", "macbeth"},
      {"A..B__C", "a-b-c"},
      {"\xF0\x9F\x8E\xAD Show", "show"},  // emoji before the name
      {"\xC4\xB0stanbul", "i-stanbul"},   // dotted capital I lowers to i + combining dot
      {"\xE2\x84\xAA"
       "elvin",
       "kelvin"},  // KELVIN SIGN lowers to ASCII k
      {"../../etc/passwd", "etc-passwd"},
      {"UPPER lower 123", "upper-lower-123"},
  };
  // The input name labels each failure.
  for (const auto& c : cases) EXPECT_EQ(project_slug(c.name), c.slug) << c.name;
}

// A manifest is usable only when every key it requires is present with the right JSON type;
// databaseFile may be missing and unknown keys are ignored.
TEST(ProjectManifest, UsableOnlyWithEveryKeyOfItsType) {
  const std::string full = manifest_text({"project-42", 42}, "Team", 50);
  // Each helper parses the full manifest again, so a case changes exactly one key.
  auto without = [&](const std::string& key) {
    nlohmann::json m = nlohmann::json::parse(full);
    m.erase(key);
    return m.dump();
  };
  // Replacing a key with a value of another type, such as "42" for createdAtUnixMs, must make the
  // manifest unusable.
  auto with = [&](const std::string& key, nlohmann::json value) {
    nlohmann::json m = nlohmann::json::parse(full);
    m[key] = value;
    return m.dump();
  };
  struct Case {
    std::string label, text;
    bool usable;
  } cases[] = {
      {"as written", full, true},
      {"without databaseFile", without("databaseFile"), true},
      {"with an unknown key", with("extra", "x"), true},
      {"without teamName", without("teamName"), false},
      {"without updatedAtUnixMs", without("updatedAtUnixMs"), false},
      {"without serverMirrorNotesDir", without("serverMirrorNotesDir"), false},
      {"createdAtUnixMs as text", with("createdAtUnixMs", "42"), false},
      {"schemaVersion as a fraction", with("schemaVersion", 2.5), false},
      {"projectId as a number", with("projectId", 7), false},
      {"databaseFile as a number", with("databaseFile", 1), false},
      {"not JSON", "{\"audioDir\":", false},
      {"an array", "[]", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    auto identity = read_manifest_identity(c.text);
    EXPECT_EQ(identity.has_value(), c.usable) << c.label;
    // Identity fields are compared only for usable cases, which must keep the id and creation time
    // that were written.
    if (identity && c.usable) {
      EXPECT_EQ(identity->project_id, "project-42") << c.label;
      EXPECT_EQ(identity->created_at_unix_ms, 42) << c.label;
    }
  }
}

// The text must match byte for byte: keys in alphabetical order, a two-space indent, schemaVersion
// 2, and a final line feed.
TEST(ProjectManifest, FixedKeyOrderTwoSpaceIndentAndFinalLineFeed) {
  EXPECT_EQ(manifest_text({"project-7", 7}, "Hamlet", 9),
            "{\n"
            "  \"audioDir\": \"audio\",\n"
            "  \"createdAtUnixMs\": 7,\n"
            "  \"databaseFile\": \"tallowbook.sqlite3\",\n"
            "  \"notesDir\": \"notes\",\n"
            "  \"outboxDir\": \"outbox\",\n"
            "  \"projectId\": \"project-7\",\n"
            "  \"schemaVersion\": 2,\n"
            "  \"serverMirrorAudioDir\": \"server-mirror/audio-clips\",\n"
            "  \"serverMirrorNotesDir\": \"server-mirror/notes\",\n"
            "  \"teamName\": \"Hamlet\",\n"
            "  \"updatedAtUnixMs\": 9\n"
            "}\n");
}

// Precedence taken from the cases: the override variable, then XDG_DOCUMENTS_DIR, then the entry
// in user-dirs.dirs under XDG_CONFIG_HOME, then HOME/Documents; with nothing set, the result is an
// empty path.
TEST(DocumentsDir, ResolvesOverrideThenXdgThenHome) {
  fs::path config = fs::temp_directory_path() / ("vellumark-xdg-" + std::to_string(::getpid()));
  fs::remove_all(config);
  // "$HOME" in the entry expands to the looked-up HOME, so the third case expects /home/sm/Papers.
  write_file(config / "user-dirs.dirs",
             "# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n");
  struct Case {
    std::map<std::string, std::string> env;
    std::string expected;
  } cases[] = {
      {{{"VELLUMARK_DOCUMENTS_DIR", "/forced"}, {"HOME", "/home/sm"}}, "/forced"},
      {{{"XDG_DOCUMENTS_DIR", "/srv/docs"}, {"HOME", "/home/sm"}}, "/srv/docs"},
      {{{"HOME", "/home/sm"}, {"XDG_CONFIG_HOME", config.string()}}, "/home/sm/Papers"},
      {{{"HOME", "/home/sm"}, {"XDG_CONFIG_HOME", (config / "missing").string()}}, "/home/sm/Documents"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    // Names missing from the case map read as unset variables.
    auto env = [&](const std::string& name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    EXPECT_EQ(resolve_documents_dir(env).string(), c.expected);
  }
  // This folder is outside docs_, so the test removes it itself.
  fs::remove_all(config);
}

// Only an uncommented, double-quoted entry is read, and its value must be absolute or start with
// $HOME; an escaped quote stays in the path as a plain quote.
TEST(DocumentsDir, ReadsTheUserDirsEntry) {
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  } cases[] = {
      {"XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n", "/home/a/Documents"},
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"/data/My Docs\"\n", "/data/My Docs"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/Doc\\\"s\"", "/home/a/Doc\"s"},
      {"# XDG_DOCUMENTS_DIR=\"$HOME/Old\"\n", std::nullopt},
      {"XDG_DOCUMENTS_DIR=$HOME/Unquoted\n", std::nullopt},
      {"XDG_DOCUMENTS_DIR=\"relative/path\"\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto dir = documents_dir_from_user_dirs(c.text, "/home/a");
    EXPECT_EQ(dir.has_value(), c.expected.has_value()) << c.text;
    if (dir && c.expected) {
      EXPECT_EQ(dir->string(), *c.expected) << c.text;
    }
  }
}

using ProjectFolderTest = StorageTest;

// The padded team name is trimmed before it is written to the manifest, and a new project's update
// time equals its creation time.
TEST_F(ProjectFolderTest, CreatesTheLayoutManifestAndDatabase) {
  Json info = call("ensure_project_folder", {{"productionTeam", "  Spring Musical  "}});
  fs::path dir = project_dir();
  EXPECT_EQ(tree(dir), (std::vector<std::string>{".tallowbook-project.json", "audio", "notes", "outbox",
                                                 "server-mirror", "server-mirror/audio-clips",
                                                 "server-mirror/notes", "tallowbook.sqlite3"}));
  EXPECT_EQ(info["projectDir"], dir.string());
  EXPECT_EQ(info["audioDir"], (dir / "audio").string());
  EXPECT_EQ(info["databasePath"], (dir / "tallowbook.sqlite3").string());
  EXPECT_EQ(info["manifestPath"], (dir / ".tallowbook-project.json").string());
  EXPECT_EQ(info["serverMirrorAudioDir"], (dir / "server-mirror/audio-clips").string());

  Json manifest = Json::parse(read_file(dir / ".tallowbook-project.json"));
  EXPECT_EQ(manifest["teamName"], "Spring Musical");
  EXPECT_EQ(manifest["projectId"], info["projectId"]);
  // The id is built from the creation time, so with createdAtUnixMs 1700 it would be
  // "project-1700".
  EXPECT_EQ(info["projectId"], "project-" + std::to_string(manifest["createdAtUnixMs"].get<int64_t>()));
  EXPECT_EQ(manifest["updatedAtUnixMs"], manifest["createdAtUnixMs"]);
}

TEST_F(ProjectFolderTest, ResultKeysKeepTheirOrder) {
  // The direct call creates the folder first, so the command below takes the existing-folder path.
  auto folder = ensure_project_folder(docs_, kTeam);
  ASSERT_TRUE(folder.ok()) << folder.error();
  std::vector<std::string> keys;
  // Through the command table, as the page and vellumark-cmd receive it.
  Json info = call("ensure_project_folder", {{"productionTeam", kTeam}});
  for (const auto& [key, value] : info.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"audioDir", "databasePath", "manifestPath", "notesDir",
                                            "outboxDir", "projectId", "projectDir", "serverMirrorAudioDir",
                                            "serverMirrorNotesDir"}));
}

// The earlier root is used only when it alone holds the team's folder; in every other case,
// including both present, the current root wins.
TEST_F(ProjectFolderTest, ChoosesBetweenCurrentAndEarlierRoots) {
  struct Case {
    const char* label;
    bool current_exists, earlier_exists;
    const char* expected_root;
  } cases[] = {
      {"neither", false, false, "Vellumark Projects"},
      {"both", true, true, "Vellumark Projects"},
      {"only earlier", false, true, "Tallowbook Projects"},
      {"only current", true, false, "Vellumark Projects"},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty Documents folder.
    fs::remove_all(docs_);
    if (c.current_exists) fs::create_directories(docs_ / "Vellumark Projects/spring-musical");
    if (c.earlier_exists) fs::create_directories(docs_ / "Tallowbook Projects/spring-musical");
    Json info = call("ensure_project_folder", {{"productionTeam", kTeam}});
    fs::path expected = docs_ / c.expected_root / "spring-musical";
    EXPECT_EQ(info["projectDir"], expected.string()) << c.label;
    EXPECT_TRUE(fs::exists(expected / "tallowbook.sqlite3")) << c.label;
    EXPECT_TRUE(fs::exists(expected / "server-mirror/notes")) << c.label;
    // When the earlier root is chosen, the current root must not be created at all.
    if (!c.current_exists && c.earlier_exists) {
      EXPECT_FALSE(fs::exists(docs_ / "Vellumark Projects"))
          << c.label << ": nothing is created in the new root";
    }
  }
}

// A manifest that still parses keeps the project's identity, and the rewrite puts back the
// standard keys and the name as given; a manifest that is missing or unusable gets a new identity.
TEST_F(ProjectFolderTest, KeepsItsIdentityWhileTheManifestIsUsableAndHealsOtherwise) {
  Json first = call("ensure_project_folder", {{"productionTeam", kTeam}});
  fs::path manifest = project_dir() / ".tallowbook-project.json";
  Json original = Json::parse(read_file(manifest));

  // Extra keys, a missing databaseFile and another spelling of the team name keep
  // the id; the rewrite restores the table and the name as given.
  Json edited = original;
  edited.erase("databaseFile");
  edited["stageDoor"] = "left";
  // This spelling has the same team_name_key as kTeam, so it keeps the id, and the rewrite stores
  // kTeam.
  edited["teamName"] = "  spring   MUSICAL ";
  write_file(manifest, edited.dump());
  Json second = call("ensure_project_folder", {{"productionTeam", kTeam}});
  EXPECT_EQ(second["projectId"], first["projectId"]);
  Json rewritten = Json::parse(read_file(manifest));
  EXPECT_EQ(rewritten["createdAtUnixMs"], original["createdAtUnixMs"]);
  EXPECT_EQ(rewritten["databaseFile"], "tallowbook.sqlite3");
  EXPECT_EQ(rewritten["teamName"], "Spring Musical");
  EXPECT_FALSE(rewritten.contains("stageDoor"));
  // Greater-or-equal allows both writes to fall in the same millisecond.
  EXPECT_GE(rewritten["updatedAtUnixMs"].get<int64_t>(), original["updatedAtUnixMs"].get<int64_t>());

  struct Damage {
    const char* label;
    std::function<void()> apply;
  } damages[] = {
      {"deleted", [&] { fs::remove(manifest); }},
      {"not JSON", [&] { write_file(manifest, "{\"projectId\": \"project-1\""); }},
      {"without teamName",
       [&] {
         Json m = Json::parse(read_file(manifest));
         m.erase("teamName");
         write_file(manifest, m.dump());
       }},
  };
  for (const auto& damage : damages) {
    Json before = Json::parse(read_file(manifest));
    // The id comes from the clock in milliseconds, so the wait lets a new id differ from the old
    // one.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    damage.apply();
    Json after = call("ensure_project_folder", {{"productionTeam", kTeam}});
    EXPECT_NE(after["projectId"], before["projectId"]) << damage.label;
    // The id that is returned must also be the one written to disk.
    EXPECT_EQ(Json::parse(read_file(manifest))["projectId"], after["projectId"]) << damage.label;
  }
  // The manifest is written to a temporary file named with the pid, and none may be left behind.
  EXPECT_FALSE(fs::exists(manifest.string() + ".tmp-" + std::to_string(::getpid())));
}

// Deleted folders and the database come back empty; files that were inside them are not restored.
TEST_F(ProjectFolderTest, RecreatesDeletedPartsEmpty) {
  call("ensure_project_folder", {{"productionTeam", kTeam}});
  write_file(project_dir() / "audio/old.wav", "RIFF");
  fs::remove_all(project_dir() / "audio");
  fs::remove_all(project_dir() / "server-mirror");
  fs::remove(database_path());
  call("ensure_project_folder", {{"productionTeam", kTeam}});
  EXPECT_TRUE(fs::is_directory(project_dir() / "audio"));
  EXPECT_TRUE(fs::is_empty(project_dir() / "audio"));
  EXPECT_TRUE(fs::is_directory(project_dir() / "server-mirror/audio-clips"));
  EXPECT_TRUE(fs::exists(database_path()));
}

TEST_F(ProjectFolderTest, RefusesBlankTeamsAndAMissingDocumentsFolder) {
  // Every input here is whitespace only and must be refused.
  for (const char* team : {"", "   ", "\t\n", "\xC2\xA0"})
    EXPECT_EQ(call_error("ensure_project_folder", {{"productionTeam", team}}),
              "Production team is required.");
  // The refusal happens before any folder is created.
  EXPECT_TRUE(tree(docs_).empty()) << "a refused call creates nothing";

  // With no Documents folder set, the error is "unknown path"; without the argument at all, the
  // error names productionTeam.
  services_.documents_dir.clear();
  EXPECT_EQ(call_error("ensure_project_folder", {{"productionTeam", kTeam}}), "unknown path");
  EXPECT_NE(call_error("ensure_project_folder", {}).find("productionTeam"), std::string::npos);
}

TEST_F(ProjectFolderTest, ReportsFoldersItCannotCreate) {
  // A file where the projects root should be.
  write_file(docs_ / "Vellumark Projects", "not a folder");
  std::string error = call_error("ensure_project_folder", {{"productionTeam", kTeam}});
  EXPECT_EQ(error.rfind("Could not create " + project_dir().string() + ": ", 0), 0u) << error;
}

TEST_F(ProjectFolderTest, ReportsAManifestItCannotWriteAndKeepsTheFoldersItMade) {
  // A non-empty folder where the manifest file should be: nothing can be renamed over it.
  fs::path manifest = project_dir() / ".tallowbook-project.json";
  // A non-empty folder at the manifest path makes the write fail.
  write_file(manifest / "in-the-way.txt", "x");
  std::string error = call_error("ensure_project_folder", {{"productionTeam", kTeam}});
  EXPECT_EQ(error.rfind("Could not write " + manifest.string() + ": ", 0), 0u) << error;
  // Nothing is rolled back, no half-written file is left beside it, and no database was made.
  for (const char* dir : {"notes", "audio", "outbox", "server-mirror/audio-clips", "server-mirror/notes"})
    EXPECT_TRUE(fs::is_directory(project_dir() / dir)) << dir;
  // The folders made before the failure stay, and the list shows neither a database nor a
  // temporary manifest.
  EXPECT_EQ(tree(project_dir()),
            (std::vector<std::string>{".tallowbook-project.json", ".tallowbook-project.json/in-the-way.txt",
                                      "audio", "notes", "outbox", "server-mirror",
                                      "server-mirror/audio-clips", "server-mirror/notes"}));
}

// From the cases: the key trims ends, treats runs of whitespace as one, matches composed and
// decomposed forms, and uses full case folding, while different punctuation gives different keys.
TEST(TeamNameKey, OneKeyForEverySpellingOfOneName) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"Spring Musical", "  spring\t MUSICAL ", true},
      {"\xC3\x89lise", "E\xCC\x81lise", true},  // composed and decomposed
      {"\xC3\x89LISE", "\xC3\xA9lise", true},   // capitals beyond ASCII
      {"Stra\xC3\x9F"
       "e",
       "STRASSE", true},                                    // full case folding
      {"\xD0\x93\xD0\xB0\xD0\xBC\xD0\xBB\xD0\xB5\xD1\x82",  // Гамлет / ГАМЛЕТ
       "\xD0\x93\xD0\x90\xD0\x9C\xD0\x9B\xD0\x95\xD0\xA2", true},
      {"\xD0\x93\xD0\xB0\xD0\xBC\xD0\xBB\xD0\xB5\xD1\x82",  // Гамлет / Чайка
       "\xD0\xA7\xD0\xB0\xD0\xB9\xD0\xBA\xD0\xB0", false},
      {"Romeo & Juliet", "Romeo + Juliet", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(team_name_key(c.a) == team_name_key(c.b), c.same) << c.a << " / " << c.b;
}

// Names that fold to one slug would share a folder and a database: loading
// one would show the other's notes, saving would replace them.
TEST_F(ProjectFolderTest, ProductionsWhoseSlugsMeetKeepFoldersOfTheirOwn) {
  const std::string hamlet = "\xD0\x93\xD0\xB0\xD0\xBC\xD0\xBB\xD0\xB5\xD1\x82";
  const std::string seagull = "\xD0\xA7\xD0\xB0\xD0\xB9\xD0\xBA\xD0\xB0";
  struct Case {
    std::string first, second;
    bool shared;
  } cases[] = {
      {hamlet, seagull, false},
      {"Romeo & Juliet", "Romeo + Juliet", false},
      {"!!!", "???", false},
      {hamlet, "  \xD0\x93\xD0\x90\xD0\x9C\xD0\x9B\xD0\x95\xD0\xA2 ", true},
      {"Romeo & Juliet", "ROMEO & JULIET", true},
  };
  for (const auto& c : cases) {
    // Each pair starts from an empty Documents folder.
    fs::remove_all(docs_);
    Json first = call("ensure_project_folder", {{"productionTeam", c.first}});
    // The marker shows whether the second call opens the first production's folder.
    write_file(fs::path(first["projectDir"].get<std::string>()) / "notes/marker", c.first);
    Json second = call("ensure_project_folder", {{"productionTeam", c.second}});
    EXPECT_EQ(first["projectDir"] == second["projectDir"], c.shared) << c.first << " / " << c.second;
    EXPECT_EQ(first["databasePath"] == second["databasePath"], c.shared) << c.first << " / " << c.second;
    EXPECT_EQ(fs::exists(fs::path(second["projectDir"].get<std::string>()) / "notes/marker"), c.shared);
    // Every folder, including one picked to avoid a collision, stays directly under the current
    // projects root.
    for (const Json& info : {first, second})
      EXPECT_EQ(fs::path(info["projectDir"].get<std::string>()).parent_path(), docs_ / "Vellumark Projects");
    // Each comes back to its own folder.
    EXPECT_EQ(call("ensure_project_folder", {{"productionTeam", c.first}})["projectDir"],
              first["projectDir"]);
  }
  // A name that slugs distinctly keeps today's folder.
  fs::remove_all(docs_);
  // Without a collision, the plain slug folder is used.
  EXPECT_EQ(call("ensure_project_folder", {{"productionTeam", "Romeo & Juliet"}})["projectDir"],
            project_dir("romeo-juliet").string());
}

// The untitled-production folder already holds a manifest naming the first production: it resolves
// there, the other production is sent to a folder of its own, and the manifest is not changed.
TEST_F(ProjectFolderTest, AFolderSharedByEarlierReleasesStaysWithTheProductionItNames) {
  const std::string hamlet = "\xD0\x93\xD0\xB0\xD0\xBC\xD0\xBB\xD0\xB5\xD1\x82";
  const std::string seagull = "\xD0\xA7\xD0\xB0\xD0\xB9\xD0\xBA\xD0\xB0";
  const fs::path shared = project_dir("untitled-production");
  fs::create_directories(shared);
  write_file(shared / ".tallowbook-project.json", manifest_text({"project-7", 7}, hamlet, 7));
  EXPECT_EQ(call("ensure_project_folder", {{"productionTeam", hamlet}})["projectDir"], shared.string());
  Json other = call("ensure_project_folder", {{"productionTeam", seagull}});
  EXPECT_NE(other["projectDir"], shared.string());
  EXPECT_EQ(Json::parse(read_file(shared / ".tallowbook-project.json"))["teamName"], hamlet);
}

TEST_F(ProjectFolderTest, RefusesAFolderWhoseManifestNamesAnotherProduction) {
  call("ensure_project_folder", {{"productionTeam", "Romeo & Juliet"}});
  Json second = call("ensure_project_folder", {{"productionTeam", "Romeo + Juliet"}});
  // The two names slug alike but have different keys, so this folder is not the first
  // production's.
  const fs::path taken = second["projectDir"].get<std::string>();
  // Someone else's project where the second production's folder would be.
  write_file(taken / ".tallowbook-project.json", manifest_text({"project-9", 9}, "Tempest", 9));
  // Instead of taking the folder over, the call fails with an error that names the folder and the
  // production in its manifest, and leaves the manifest as it was.
  const std::string error = call_error("ensure_project_folder", {{"productionTeam", "Romeo + Juliet"}});
  EXPECT_NE(error.find(taken.string()), std::string::npos) << error;
  EXPECT_NE(error.find("Tempest"), std::string::npos) << error;
  EXPECT_EQ(Json::parse(read_file(taken / ".tallowbook-project.json"))["teamName"], "Tempest");
}

TEST_F(ProjectFolderTest, TeamNamesNeverLeaveTheProjectsRoot) {
  // Each name tries to climb out of the projects root or name an absolute path, and each must
  // still resolve to a folder directly under it.
  for (const char* team : {"../../outside", "/etc", "..", "a/../../b", "\\..\\.."}) {
    Json info = call("ensure_project_folder", {{"productionTeam", team}});
    fs::path dir = info["projectDir"].get<std::string>();
    EXPECT_EQ(dir.parent_path(), docs_ / "Vellumark Projects") << team;
  }
  // The only entry at the top of the Documents folder is the projects root.
  EXPECT_EQ(tree(docs_).front(), "Vellumark Projects");
}

}  // namespace
}  // namespace vm
