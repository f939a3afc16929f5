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

// The SELECT list load_note uses.
extern const char* const kNoteColumns;
NoteRow note_from_row(Statement& st);

// Listings send thousands of notes, so every save keeps the note's wire
// record as text in its row and a page is a concatenation of those texts.
// The SELECT list of a listing: the note id, its change time, the kept text.
extern const char* const kListedNoteColumns;
// Appends the wire record of one row of kListedNoteColumns. A row without kept
// text (stored before texts were kept, or changed by an update that did not
// rewrite it) is read again and written out in full.
void append_listed_note(std::string& out, Connection& db, const std::string& team_id, Statement& row);
// Keeps the text of every row that lacks it (rows stored before texts were
// kept), in short write transactions. Returns the number of rows filled.
int fill_missing_note_wire_texts(Database& db);

}  // namespace vms
