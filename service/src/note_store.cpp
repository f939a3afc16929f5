/*
 * Converts between notes table rows and NoteRow values, and renders a NoteRow as the JSON sent to
 * clients. Each store_note also saves that JSON in wire_json, so listings copy stored text instead
 * of rebuilding each note. When wire_json is null, append_listed_note loads and renders the note
 * instead, and fill_missing_note_wire_texts fills such rows in batches. note_from_row reads and
 * store_note binds by position in kNoteColumns order, so these three must change together.
 */
#include "note_store.h"

#include <utility>
#include <vector>

#include "clock.h"

namespace vms {

// Listing reads by position: note_id at 0, synced_ms at 1, wire_json at 2.
const char* const kListedNoteColumns = "note_id, synced_ms, wire_json";

const char* const kNoteColumns =
    "team_id, note_id, version, synced_ms, deleted_ms, client_deleted_at, created_at, raw_text, body, "
    "tag_ids, "
    "manual_tag_ids, suppressed_tag_ids, primary_tag_id, ai_tagging, ai_tagging_status, tagging_model, "
    "tagging_prompt_version, tagged_by, department_completion, completed_at, completed_by, content_revision, "
    "audio_clip_id, remote_clip_status, device_label, submitter_name, submitter_member_id, page_refs, "
    "scene_refs, "
    "source, processing_revision, processing_version, user_text_edited_at, client_updated_at, "
    "last_writer_member_id, last_writer_device_id";

namespace {
// Stored list text that is malformed or not an array reads as an empty list.
Json list_or_empty(const std::string& text) {
  Json v = json_from_text(text, Json::array());
  return v.is_array() ? v : Json::array();
}
Json text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
// Null maps to an empty optional, and any other value to its JSON text.
std::optional<std::string> json_text_or_null(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return json_text(v);
}
}  // namespace

// The running index c follows kNoteColumns exactly, so adding a column anywhere shifts every later
// read. Unreadable ai_tagging or department_completion text becomes null.
NoteRow note_from_row(Statement& st) {
  NoteRow n;
  int c = 0;
  n.team_id = st.text(c++);
  n.note_id = st.text(c++);
  n.version = st.int64(c++);
  n.synced_ms = st.int64(c++);
  n.deleted_ms = st.int64_or_null(c++);
  n.client_deleted_at = st.text_or_null(c++);
  n.created_at = st.text(c++);
  n.raw_text = st.text(c++);
  n.body = st.text(c++);
  n.tag_ids = list_or_empty(st.text(c++));
  n.manual_tag_ids = list_or_empty(st.text(c++));
  n.suppressed_tag_ids = list_or_empty(st.text(c++));
  n.primary_tag_id = st.text_or_null(c++);
  n.ai_tagging = json_from_text(st.text(c++), nullptr);
  n.ai_tagging_status = st.text(c++);
  n.tagging_model = st.text_or_null(c++);
  n.tagging_prompt_version = st.text_or_null(c++);
  n.tagged_by = st.text_or_null(c++);
  n.department_completion = json_from_text(st.text(c++), nullptr);
  n.completed_at = st.text_or_null(c++);
  n.completed_by = st.text(c++);
  n.content_revision = st.int64(c++);
  n.audio_clip_id = st.text_or_null(c++);
  n.remote_clip_status = st.text_or_null(c++);
  n.device_label = st.text(c++);
  n.submitter_name = st.text(c++);
  n.submitter_member_id = st.text(c++);
  n.page_refs = list_or_empty(st.text(c++));
  n.scene_refs = list_or_empty(st.text(c++));
  n.source = st.text(c++);
  n.processing_revision = st.text(c++);
  n.processing_version = st.int64_or_null(c++);
  n.user_text_edited_at = st.text(c++);
  n.client_updated_at = st.text(c++);
  n.last_writer_member_id = st.text_or_null(c++);
  n.last_writer_device_id = st.text_or_null(c++);
  return n;
}

std::optional<NoteRow> load_note(Connection& db, const std::string& team_id, const std::string& note_id) {
  Statement st =
      db.query(std::string("SELECT ") + kNoteColumns + " FROM notes WHERE team_id = ? AND note_id = ?",
               team_id, note_id);
  if (!st.step()) return std::nullopt;
  return note_from_row(st);
}

// Writes the whole row with INSERT OR REPLACE. The 37 placeholders are the 36 columns of
// kNoteColumns plus wire_json. wire_json is rendered by note_json at write time, so a listing
// matches the single-note JSON of that moment.
void store_note(Connection& db, const NoteRow& n) {
  db.run(std::string("INSERT OR REPLACE INTO notes (") + kNoteColumns +
             ", wire_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
             "?, ?, ?, ?, "
             "?, ?, ?, ?, ?, ?, ?, ?, ?)",
         n.team_id, n.note_id, n.version, n.synced_ms, n.deleted_ms, n.client_deleted_at, n.created_at,
         n.raw_text, n.body, json_text(n.tag_ids), json_text(n.manual_tag_ids),
         json_text(n.suppressed_tag_ids), n.primary_tag_id, json_text_or_null(n.ai_tagging),
         n.ai_tagging_status, n.tagging_model, n.tagging_prompt_version, n.tagged_by,
         json_text_or_null(n.department_completion), n.completed_at, n.completed_by, n.content_revision,
         n.audio_clip_id, n.remote_clip_status, n.device_label, n.submitter_name, n.submitter_member_id,
         json_text(n.page_refs), json_text(n.scene_refs), n.source, n.processing_revision,
         n.processing_version, n.user_text_edited_at, n.client_updated_at, n.last_writer_member_id,
         n.last_writer_device_id, json_text(note_json(n)));
}

// row comes from a query over kListedNoteColumns. If the note cannot be loaded, the array gets a
// literal null at that position.
void append_listed_note(std::string& out, Connection& db, const std::string& team_id, Statement& row) {
  if (!row.is_null(2)) {
    out += row.text(2);
    return;
  }
  std::optional<NoteRow> note = load_note(db, team_id, row.text(0));
  out += note ? json_text(note_json(*note)) : "null";
}

// Works in batches of 500, each inside its own write call, and returns the number of rows it
// processed.
int fill_missing_note_wire_texts(Database& db) {
  int filled = 0;
  while (true) {
    int batch = db.write([&](Connection& c) {
      std::vector<std::pair<std::string, std::string>> keys;
      {
        Statement st = c.query("SELECT team_id, note_id FROM notes WHERE wire_json IS NULL LIMIT 500");
        while (st.step()) keys.emplace_back(st.text(0), st.text(1));
      }
      for (const auto& [team_id, note_id] : keys)
        if (auto note = load_note(c, team_id, note_id)) store_note(c, *note);
      return static_cast<int>(keys.size());
    });
    filled += batch;
    if (batch < 500) return filled;
  }
}

// Tombstones show only identity, version, times, clip id and source. syncedAt and updatedAt both
// come from synced_ms, and taggingStatus repeats aiTaggingStatus.
Json note_json(const NoteRow& n) {
  const std::string synced = iso_from_ms(n.synced_ms);
  if (n.tombstone()) {
    return Json{{"noteId", n.note_id},
                {"version", n.version},
                {"syncedAt", synced},
                {"updatedAt", synced},
                {"deletedAt", iso_from_ms(*n.deleted_ms)},
                {"createdAt", n.created_at},
                {"audioClipId", text_or_null(n.audio_clip_id)},
                {"source", n.source}};
  }
  return Json{{"noteId", n.note_id},
              {"version", n.version},
              {"syncedAt", synced},
              {"updatedAt", synced},
              {"deletedAt", nullptr},
              {"rawText", n.raw_text},
              {"body", n.body},
              {"createdAt", n.created_at},
              {"tagIds", n.tag_ids},
              {"manualTagIds", n.manual_tag_ids},
              {"suppressedTagIds", n.suppressed_tag_ids},
              {"primaryTagId", text_or_null(n.primary_tag_id)},
              {"aiTagging", n.ai_tagging},
              {"aiTaggingStatus", n.ai_tagging_status},
              {"taggingStatus", n.ai_tagging_status},
              {"taggingModel", text_or_null(n.tagging_model)},
              {"taggingPromptVersion", text_or_null(n.tagging_prompt_version)},
              {"taggedBy", text_or_null(n.tagged_by)},
              {"departmentCompletion", n.department_completion},
              {"completedAt", text_or_null(n.completed_at)},
              {"completedBy", n.completed_by},
              {"contentRevision", n.content_revision},
              {"audioClipId", text_or_null(n.audio_clip_id)},
              {"remoteClipStatus", text_or_null(n.remote_clip_status)},
              {"deviceLabel", n.device_label},
              {"submitterName", n.submitter_name},
              {"submitterMemberId", n.submitter_member_id},
              {"pageRefs", n.page_refs},
              {"sceneRefs", n.scene_refs},
              {"source", n.source},
              {"processingRevision", n.processing_revision},
              {"userTextEditedAt", n.user_text_edited_at},
              {"clientUpdatedAt", n.client_updated_at}};
}

}  // namespace vms
