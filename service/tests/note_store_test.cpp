#include <gtest/gtest.h>

#include <filesystem>

#include "database.h"
#include "note_store.h"

namespace vms {
namespace {

// Listings write notes as text straight from rows; that text must be exactly
// the record every other answer carries.
TEST(NoteStore, ListingTextEqualsTheNoteRecord) {
  auto dir = std::filesystem::temp_directory_path() / ("vms-note-store-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  {
    Database db(dir / "db.sqlite3");
    NoteRow full;
    full.team_id = "team-1";
    full.note_id = "1772391600000-abc";
    full.version = 3;
    full.synced_ms = 1772391600123;
    full.created_at = "2026-03-01T19:00:00.000Z";
    full.raw_text = "Sound: \"mic\" 4\\n\ttab \x01 café ✓";
    full.body = "Line one\nLine two";
    full.tag_ids = Json::array({"sound", "props"});
    full.primary_tag_id = "sound";
    full.ai_tagging = Json{{"uncertain", false}, {"departmentTags", Json::array({Json{{"id", "sound"}, {"confidence", 0.95}}})}};
    full.department_completion = Json{{"sound", {{"completedAt", "2026-03-01T19:30:00.000Z"}, {"completedBy", "Sam"}}}};
    full.completed_at = "2026-03-01T19:30:00.000Z";
    full.completed_by = "Sam";
    full.audio_clip_id = "clip-1";
    full.remote_clip_status = "done";
    full.scene_refs = Json::array({Json{{"key", "scene-3"}, {"label", "Scene 3"}}});
    full.tagging_model = "keyword-classifier-1";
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
    odd.note_id = "bad\xff" "byte";
    db.write([&](Connection& c) {
      for (const auto* n : {&full, &bare, &tomb, &odd}) store_note(c, *n);
    });
    db.read([&](Connection& c) {
      Statement st = c.query(std::string("SELECT ") + kNoteColumns + " FROM notes ORDER BY note_id");
      int rows = 0;
      while (st.step()) {
        std::string text;
        append_note_json(text, st);
        EXPECT_EQ(text, json_text(note_json(note_from_row(st))));
        EXPECT_FALSE(Json::parse(text, nullptr, false).is_discarded());
        ++rows;
      }
      EXPECT_EQ(rows, 4);
    });
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vms
