/*
 * Checks that the JSON text kept in each note row, the wire_json column, is exactly
 * json_text(note_json(...)) of the loaded note, and that listings built through append_listed_note
 * send that text. A row changed by plain SQL must be listed from its columns until store_note
 * writes it again. fill_missing_note_wire_texts must fill every row whose text is NULL and report
 * how many it filled. Each test gets a new database file in a directory that SetUp empties and
 * TearDown deletes.
 */
#include "note_store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "database.h"

namespace vms {
namespace {

// What a listing sends for each row of a notes page.
std::vector<std::string> listed_texts(Database& db, const std::string& team_id) {
  // The vector returned from the lambda is what db.read returns: one text for each of the team's
  // rows, in note_id order.
  return db.read([&](Connection& c) {
    std::vector<std::string> texts;
    Statement st = c.query(
        std::string("SELECT ") + kListedNoteColumns + " FROM notes WHERE team_id = ? ORDER BY note_id",
        team_id);
    while (st.step()) {
      // Declared inside the loop so each append starts from an empty string and holds one row
      // only.
      std::string text;
      append_listed_note(text, c, team_id, st);
      texts.push_back(text);
    }
    return texts;
  });
}

class NoteStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears anything left by an earlier run with the same process id before the database is
    // opened.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    db = std::make_unique<Database>(dir / "db.sqlite3");
  }
  void TearDown() override {
    // The database is closed before its directory is deleted.
    db.reset();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("vms-note-store-" + std::to_string(::getpid()));
  std::unique_ptr<Database> db;
};

// Listings send the text kept in each row; it must be exactly the record every
// other answer carries, for full notes, sparse ones, tombstones and text with
// bytes that are not UTF-8.
TEST_F(NoteStore, ListingTextEqualsTheNoteRecord) {
  NoteRow full;
  full.team_id = "team-1";
  full.note_id = "1772391600000-abc";
  full.version = 3;
  full.synced_ms = 1772391600123;
  full.created_at = "2026-03-01T19:00:00.000Z";
  // Holds quotes, a literal backslash and n, a tab, a control byte and multibyte UTF-8, all of
  // which the kept text must escape or carry.
  full.raw_text = "Sound: \"mic\" 4\\n\ttab \x01 café ✓";
  full.body = "Line one\nLine two";
  full.tag_ids = Json::array({"sound", "props"});
  full.primary_tag_id = "sound";
  full.ai_tagging = Json{{"uncertain", false},
                         {"departmentTags", Json::array({Json{{"id", "sound"}, {"confidence", 0.95}}})}};
  full.department_completion =
      Json{{"sound", {{"completedAt", "2026-03-01T19:30:00.000Z"}, {"completedBy", "Sam"}}}};
  full.completed_at = "2026-03-01T19:30:00.000Z";
  full.completed_by = "Sam";
  full.audio_clip_id = "clip-1";
  full.remote_clip_status = "done";
  full.scene_refs = Json::array({Json{{"key", "scene-3"}, {"label", "Scene 3"}}});
  full.tagging_model = "keyword-classifier-1";
  // bare, tomb and odd start as copies of full, so each differs from it only in the fields set
  // just below.
  NoteRow bare = full;
  bare.note_id = "bare";
  bare.primary_tag_id.reset();
  bare.ai_tagging = nullptr;
  bare.department_completion = nullptr;
  bare.completed_at.reset();
  bare.audio_clip_id.reset();
  NoteRow tomb = full;
  tomb.note_id = "gone";
  tomb.deleted_ms = tomb.synced_ms;
  NoteRow odd = full;
  // The literal is split because a hex escape takes every hex digit after the x, and "b" is a hex
  // digit.
  odd.note_id =
      "bad\xff"
      "byte";
  odd.raw_text = "broken \xc3 text";
  db->write([&](Connection& c) {
    for (const auto* n : {&full, &bare, &tomb, &odd}) store_note(c, *n);
  });
  std::vector<std::string> expected;
  db->read([&](Connection& c) {
    // Listed in the byte order that ORDER BY note_id gives: the digit sorts before "b", and "bad"
    // before "bare".
    for (const char* id : {"1772391600000-abc",
                           "bad\xff"
                           "byte",
                           "bare", "gone"})
      expected.push_back(json_text(note_json(*load_note(c, "team-1", id))));
  });
  std::vector<std::string> texts = listed_texts(*db, "team-1");
  EXPECT_EQ(texts, expected);
  // The three-argument parse returns a discarded value instead of throwing, so every text must be
  // well-formed JSON, even for the note whose bytes are not UTF-8.
  for (const auto& text : texts) EXPECT_FALSE(Json::parse(text, nullptr, false).is_discarded()) << text;
}

// A write that changes a row without going through store_note (a repair by
// hand, a later feature's bulk update) must not leave the old text to be sent.
TEST_F(NoteStore, AnUpdateThatSkipsTheKeptTextIsListedFromItsColumns) {
  NoteRow note;
  note.team_id = "team-1";
  note.note_id = "n1";
  note.version = 1;
  note.synced_ms = 1772391600123;
  note.raw_text = "Props: the chair";
  db->write([&](Connection& c) { store_note(c, note); });
  db->write([&](Connection& c) {
    // Changes raw_text and version but leaves wire_json as store_note wrote it for version 1.
    c.run("UPDATE notes SET raw_text = 'Props: the table', version = 2 WHERE note_id = 'n1'");
  });
  std::vector<std::string> texts = listed_texts(*db, "team-1");
  ASSERT_EQ(texts.size(), 1u);
  Json listed = Json::parse(texts[0]);
  EXPECT_EQ(listed["rawText"], "Props: the table");
  EXPECT_EQ(listed["version"], 2);
  // The next save keeps the text again.
  note.version = 3;
  db->write([&](Connection& c) { store_note(c, note); });
  // The second store_note wrote wire_json again, so the column is no longer NULL.
  EXPECT_TRUE(db->read([&](Connection& c) {
    Statement st = c.query("SELECT wire_json IS NOT NULL FROM notes WHERE note_id = 'n1'");
    return st.step() && st.int64(0) == 1;
  }));
  EXPECT_EQ(Json::parse(listed_texts(*db, "team-1")[0])["version"], 3);
}

// Data directories written before notes kept their text get it at start.
TEST_F(NoteStore, RowsWithoutKeptTextAreFilledIn) {
  db->write([&](Connection& c) {
    // Only n7 keeps its text after the UPDATE below, so the fill must report 1200 of the 1201
    // rows.
    for (int i = 0; i < 1201; ++i) {
      NoteRow note;
      note.team_id = "team-1";
      note.note_id = "n" + std::to_string(i);
      note.version = 1;
      note.synced_ms = 1772391600000 + i;
      note.raw_text = "Props: chair " + std::to_string(i);
      store_note(c, note);
    }
    c.run("UPDATE notes SET wire_json = NULL WHERE note_id != 'n7'");
  });
  EXPECT_EQ(fill_missing_note_wire_texts(*db), 1200);
  db->read([&](Connection& c) {
    Statement st = c.query("SELECT COUNT(*) FROM notes WHERE wire_json IS NULL");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.int64(0), 0);
    auto note = load_note(c, "team-1", "n42");
    Statement text = c.query("SELECT wire_json FROM notes WHERE note_id = 'n42'");
    ASSERT_TRUE(text.step());
    // A filled row holds the same text note_json gives for that note once loaded.
    EXPECT_EQ(text.text(0), json_text(note_json(*note)));
  });
  // Once every row has text, a second fill finds nothing to do.
  EXPECT_EQ(fill_missing_note_wire_texts(*db), 0);
}

}  // namespace
}  // namespace vms
