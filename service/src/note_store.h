#pragma once
// Shared notes as stored, and as returned on the wire (live records and
// tombstones). Routes and clip processing both read and write through here.

#include <cstdint>
#include <optional>
#include <string>

#include "database.h"
#include "json.h"

namespace vms {

struct NoteRow {
  std::string team_id, note_id;
  int64_t version = 0;
  int64_t synced_ms = 0;
  std::optional<int64_t> deleted_ms;
  std::optional<std::string> client_deleted_at;
  std::string created_at, raw_text, body;
  Json tag_ids = Json::array(), manual_tag_ids = Json::array(), suppressed_tag_ids = Json::array();
  std::optional<std::string> primary_tag_id;
  Json ai_tagging = nullptr;
  std::string ai_tagging_status = "not_requested";
  std::optional<std::string> tagging_model, tagging_prompt_version, tagged_by;
  Json department_completion = nullptr;
  std::optional<std::string> completed_at;
  std::string completed_by;
  int64_t content_revision = 1;
  std::optional<std::string> audio_clip_id, remote_clip_status;
  std::string device_label, submitter_name, submitter_member_id;
  Json page_refs = Json::array(), scene_refs = Json::array();
  std::string source = "desktop";
  std::string processing_revision;
  std::optional<int64_t> processing_version;
  std::string user_text_edited_at, client_updated_at;
  std::optional<std::string> last_writer_member_id, last_writer_device_id;

  bool tombstone() const { return deleted_ms.has_value(); }
};

std::optional<NoteRow> load_note(Connection& db, const std::string& team_id, const std::string& note_id);
// Inserts or replaces the whole row.
void store_note(Connection& db, const NoteRow& note);
// The wire record: every field of a live note, the short form of a tombstone.
Json note_json(const NoteRow& note);

// The SELECT list load_note uses, for listings that read many rows.
extern const char* const kNoteColumns;
NoteRow note_from_row(Statement& st);
// The same text as note_json(note_from_row(st)).dump(), written straight from a
// row of kNoteColumns: listings send thousands of notes and the stored list
// and object columns are already JSON text.
void append_note_json(std::string& out, Statement& st);

}  // namespace vms
