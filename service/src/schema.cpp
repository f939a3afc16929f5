/*
 * Declares the database schema as named steps for the core feature: tables for teams, members,
 * tokens, invites, mail and rate events; then notes, tags and note locks; then a column and
 * trigger that keep each note's cached wire text from going stale. schema_steps() joins every
 * feature's steps in kSchemaFeatures order, builds that list once and returns the same list for
 * the life of the process. The third step carries two SQL texts, the first in SQLite trigger
 * syntax and the second in PostgreSQL plpgsql. Which of the two runs is decided by the
 * SchemaStep's consumer.
 */
#include "database.h"
#include "schema_steps.h"

namespace vms {

// Times are integer Unix milliseconds; list and object values are JSON text.
std::vector<SchemaStep> core_schema_steps() {
  // change_clock is held to one row by CHECK (id = 1) and seeded with last_ms 0. The members
  // indexes are partial: only rows with deleted_ms NULL take part, so a deleted member's name or
  // email can be reused within a team. In the SQLite trigger, an update that leaves wire_json
  // equal and non-null triggers a second UPDATE that sets it to NULL. That second update does not
  // fire the trigger again, because its NEW.wire_json is NULL. The PostgreSQL version clears
  // NEW.wire_json before the row is written, so no second update is needed.
  return {
      {"core-1-accounts", R"SQL(
CREATE TABLE change_clock (id INTEGER PRIMARY KEY CHECK (id = 1), last_ms INTEGER NOT NULL);
INSERT INTO change_clock (id, last_ms) VALUES (1, 0);
CREATE TABLE teams (
  id TEXT PRIMARY KEY, name TEXT NOT NULL, name_key TEXT NOT NULL UNIQUE, project_title TEXT NOT NULL DEFAULT '',
  max_members INTEGER, messages_enabled INTEGER NOT NULL DEFAULT 1, channels_enabled INTEGER NOT NULL DEFAULT 1,
  created_ms INTEGER NOT NULL);
CREATE TABLE members (
  id TEXT PRIMARY KEY, team_id TEXT NOT NULL REFERENCES teams(id), display_name TEXT NOT NULL,
  name_key TEXT NOT NULL, email TEXT, member_category TEXT NOT NULL DEFAULT 'adult_staff',
  role TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'active', password_hash TEXT,
  password_temporary INTEGER NOT NULL DEFAULT 0, created_ms INTEGER NOT NULL, activated_ms INTEGER,
  revoked_ms INTEGER, deleted_ms INTEGER, created_by TEXT);
CREATE UNIQUE INDEX members_name ON members(team_id, name_key) WHERE deleted_ms IS NULL;
CREATE UNIQUE INDEX members_email ON members(team_id, email) WHERE deleted_ms IS NULL AND email IS NOT NULL;
CREATE TABLE access_tokens (
  token_hash TEXT PRIMARY KEY, team_id TEXT NOT NULL, member_id TEXT NOT NULL, device_id TEXT NOT NULL,
  device_label TEXT NOT NULL, client TEXT NOT NULL DEFAULT '', client_version TEXT NOT NULL DEFAULT '',
  created_ms INTEGER NOT NULL, last_used_ms INTEGER NOT NULL, expires_ms INTEGER NOT NULL);
CREATE INDEX access_tokens_member ON access_tokens(member_id);
CREATE TABLE invites (
  token_hash TEXT PRIMARY KEY, team_id TEXT NOT NULL, member_id TEXT NOT NULL, email TEXT NOT NULL,
  created_by TEXT, created_ms INTEGER NOT NULL, expires_ms INTEGER NOT NULL, used_ms INTEGER, superseded_ms INTEGER);
CREATE INDEX invites_member ON invites(member_id);
CREATE TABLE password_tokens (
  token_hash TEXT PRIMARY KEY, team_id TEXT NOT NULL, member_id TEXT NOT NULL, kind TEXT NOT NULL,
  created_ms INTEGER NOT NULL, expires_ms INTEGER NOT NULL, used_ms INTEGER, superseded_ms INTEGER);
CREATE INDEX password_tokens_member ON password_tokens(member_id);
CREATE TABLE mail_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT, team_id TEXT, recipient TEXT NOT NULL, subject TEXT NOT NULL,
  text TEXT NOT NULL, provider TEXT NOT NULL, status TEXT NOT NULL, error TEXT, created_ms INTEGER NOT NULL);
CREATE TABLE rate_events (id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, key TEXT NOT NULL,
  at_ms INTEGER NOT NULL);
CREATE INDEX rate_events_key ON rate_events(kind, key, at_ms);
)SQL"},
      {"core-2-notebook", R"SQL(
CREATE TABLE notes (
  team_id TEXT NOT NULL, note_id TEXT NOT NULL, version INTEGER NOT NULL, synced_ms INTEGER NOT NULL,
  deleted_ms INTEGER, client_deleted_at TEXT, created_at TEXT NOT NULL DEFAULT '',
  raw_text TEXT NOT NULL DEFAULT '', body TEXT NOT NULL DEFAULT '',
  tag_ids TEXT NOT NULL DEFAULT '[]', manual_tag_ids TEXT NOT NULL DEFAULT '[]',
  suppressed_tag_ids TEXT NOT NULL DEFAULT '[]', primary_tag_id TEXT, ai_tagging TEXT,
  ai_tagging_status TEXT NOT NULL DEFAULT 'not_requested', tagging_model TEXT, tagging_prompt_version TEXT,
  tagged_by TEXT, department_completion TEXT, completed_at TEXT, completed_by TEXT NOT NULL DEFAULT '',
  content_revision INTEGER NOT NULL DEFAULT 1, audio_clip_id TEXT, remote_clip_status TEXT,
  device_label TEXT NOT NULL DEFAULT '', submitter_name TEXT NOT NULL DEFAULT '',
  submitter_member_id TEXT NOT NULL DEFAULT '', page_refs TEXT NOT NULL DEFAULT '[]',
  scene_refs TEXT NOT NULL DEFAULT '[]', source TEXT NOT NULL DEFAULT 'desktop',
  processing_revision TEXT NOT NULL DEFAULT '', processing_version INTEGER,
  user_text_edited_at TEXT NOT NULL DEFAULT '', client_updated_at TEXT NOT NULL DEFAULT '',
  last_writer_member_id TEXT, last_writer_device_id TEXT,
  PRIMARY KEY (team_id, note_id));
CREATE INDEX notes_change_order ON notes(team_id, synced_ms, note_id);
CREATE TABLE tags (
  team_id TEXT NOT NULL, tag_id TEXT NOT NULL, position INTEGER NOT NULL, name TEXT NOT NULL,
  aliases TEXT NOT NULL DEFAULT '[]', color TEXT NOT NULL DEFAULT 'graphite',
  assigned_members TEXT NOT NULL DEFAULT '[]', prefix_only INTEGER NOT NULL DEFAULT 0,
  updated_ms INTEGER NOT NULL, version INTEGER NOT NULL, synced_ms INTEGER NOT NULL, deleted_ms INTEGER,
  PRIMARY KEY (team_id, tag_id));
CREATE INDEX tags_change_order ON tags(team_id, synced_ms);
CREATE TABLE note_locks (
  team_id TEXT NOT NULL, note_id TEXT NOT NULL, field TEXT NOT NULL, device_id TEXT NOT NULL,
  device_label TEXT NOT NULL, member_id TEXT NOT NULL, acquired_ms INTEGER NOT NULL, expires_ms INTEGER NOT NULL,
  PRIMARY KEY (team_id, note_id, field));
)SQL"},
      // Listings send each note as the wire text kept beside it, written by
      // every save. An update that does not rewrite that text clears it, so a
      // stale copy is never sent (listings rebuild a cleared one).
      {"core-3-note-wire-text", R"SQL(
ALTER TABLE notes ADD COLUMN wire_json TEXT;
CREATE TRIGGER notes_wire_json_stale AFTER UPDATE ON notes
  WHEN NEW.wire_json IS NOT NULL AND NEW.wire_json IS OLD.wire_json
  BEGIN UPDATE notes SET wire_json = NULL WHERE team_id = NEW.team_id AND note_id = NEW.note_id; END;
)SQL",
       R"SQL(
ALTER TABLE notes ADD COLUMN wire_json TEXT;
CREATE FUNCTION notes_wire_json_stale() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF NEW.wire_json IS NOT NULL AND NEW.wire_json IS NOT DISTINCT FROM OLD.wire_json THEN
    NEW.wire_json := NULL;
  END IF;
  RETURN NEW;
END $$;
CREATE TRIGGER notes_wire_json_stale BEFORE UPDATE ON notes
  FOR EACH ROW EXECUTE FUNCTION notes_wire_json_stale();
)SQL"},
  };
}

// The function-local static runs its initializer once, even when the first calls come at the same
// time, as the language guarantees. Every later call returns the same vector.
const std::vector<SchemaStep>& schema_steps() {
  static const std::vector<SchemaStep> steps = [] {
    std::vector<SchemaStep> all;
    // Steps are joined in array order and then in each feature's own order. A feature added at the
    // end of kSchemaFeatures only adds steps after all the existing ones, and leaves their
    // positions unchanged.
    for (auto* feature : kSchemaFeatures) {
      auto part = feature();
      all.insert(all.end(), part.begin(), part.end());
    }
    // A feature that returns no steps adds nothing and does not shift the others.
    return all;
  }();
  return steps;
}

}  // namespace vms
