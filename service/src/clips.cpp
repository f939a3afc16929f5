/*
 * Stores, reads and retires audio clips. An upload writes its audio first, then, in one write
 * transaction, inserts the clip row and, when the upload names no note, a phone note carrying a
 * change-clock value. Deletion marks the row, removes the audio and may tombstone the clip's note.
 * The purge sweep removes the audio of clips past their retention time but keeps their rows.
 * clip_from_row and insert_clip depend on the column order of kClipColumns.
 */
#include "clips.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "api_error.h"
#include "change_clock.h"
#include "clock.h"
#include "credentials.h"
#include "note_store.h"
#include "schema_steps.h"

namespace vms {
namespace {

// These 28 columns are read by index in clip_from_row and bound in the same order by insert_clip,
// so all three must change together. job_lease_ms, which the third schema step adds, is not
// listed, so inserts leave it at its default of 0.
const char* const kClipColumns =
    "clip_id, team_id, client_clip_id, note_id, uploader_member_id, device_label, source, file_name, "
    "content_type, "
    "size_bytes, duration_seconds, local_created_at, uploaded_ms, purge_after_ms, audio_expired_ms, "
    "deleted_ms, "
    "client_deleted_at, transcription_status, transcript_text, transcribed_ms, tagging_status, ai_tagging, "
    "tagging_started_ms, tagged_ms, job_attempts, job_error, job_id, job_next_ms";

ClipRow clip_from_row(Statement& st) {
  ClipRow c;
  c.clip_id = st.text(0);
  c.team_id = st.text(1);
  c.client_clip_id = st.text_or_null(2);
  c.note_id = st.text_or_null(3);
  c.uploader_member_id = st.text(4);
  c.device_label = st.text(5);
  c.source = st.text(6);
  c.file_name = st.text(7);
  c.content_type = st.text(8);
  c.size_bytes = st.int64(9);
  c.duration_seconds = st.real(10);
  c.local_created_at = st.text(11);
  c.uploaded_ms = st.int64(12);
  c.purge_after_ms = st.int64(13);
  c.audio_expired_ms = st.int64_or_null(14);
  c.deleted_ms = st.int64_or_null(15);
  c.client_deleted_at = st.text_or_null(16);
  c.transcription_status = st.text(17);
  c.transcript_text = st.text(18);
  c.transcribed_ms = st.int64_or_null(19);
  c.tagging_status = st.text(20);
  // A NULL column becomes JSON null and any other value is parsed from text; insert_clip writes
  // JSON null back as NULL, so a stored row reads back the same.
  c.ai_tagging = st.is_null(21) ? Json(nullptr) : json_from_text(st.text(21));
  c.tagging_started_ms = st.int64_or_null(22);
  c.tagged_ms = st.int64_or_null(23);
  c.job_attempts = st.int64(24);
  c.job_error = st.text_or_null(25);
  c.job_id = st.text_or_null(26);
  c.job_next_ms = st.int64(27);
  return c;
}

void insert_clip(Connection& db, const ClipRow& c) {
  db.run(std::string("INSERT INTO audio_clips (") + kClipColumns +
             ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
         c.clip_id, c.team_id, c.client_clip_id, c.note_id, c.uploader_member_id, c.device_label, c.source,
         c.file_name, c.content_type, c.size_bytes, c.duration_seconds, c.local_created_at, c.uploaded_ms,
         c.purge_after_ms, c.audio_expired_ms, c.deleted_ms, c.client_deleted_at, c.transcription_status,
         c.transcript_text, c.transcribed_ms, c.tagging_status,
         c.ai_tagging.is_null() ? std::optional<std::string>()
                                : std::optional<std::string>(json_text(c.ai_tagging)),
         c.tagging_started_ms, c.tagged_ms, c.job_attempts, c.job_error, c.job_id, c.job_next_ms);
}

// "2026-03-01 19:05 UTC", the recording time a phone note names.
std::string minute_text(int64_t ms) {
  // Characters 0–9 of the ISO string are the date and characters 11–15 are the hours and minutes;
  // seconds and milliseconds are dropped.
  std::string iso = iso_from_ms(ms);  // 2026-03-01T19:05:00.000Z
  return iso.substr(0, 10) + " " + iso.substr(11, 5) + " UTC";
}

}  // namespace

std::optional<ClipRow> load_clip(Connection& db, const std::string& team_id, const std::string& clip_id) {
  Statement st =
      db.query(std::string("SELECT ") + kClipColumns + " FROM audio_clips WHERE team_id = ? AND clip_id = ?",
               team_id, clip_id);
  if (!st.step()) return std::nullopt;
  return clip_from_row(st);
}

// This lookup is not limited to one team, because clip ids are primary keys.
std::optional<ClipRow> load_clip_by_id(Connection& db, const std::string& clip_id) {
  Statement st =
      db.query(std::string("SELECT ") + kClipColumns + " FROM audio_clips WHERE clip_id = ?", clip_id);
  if (!st.step()) return std::nullopt;
  return clip_from_row(st);
}

// The partial unique index on (team_id, client_clip_id) allows at most one row to match.
std::optional<ClipRow> load_clip_by_client_id(Connection& db, const std::string& team_id,
                                              const std::string& client_clip_id) {
  Statement st = db.query(
      std::string("SELECT ") + kClipColumns + " FROM audio_clips WHERE team_id = ? AND client_clip_id = ?",
      team_id, client_clip_id);
  if (!st.step()) return std::nullopt;
  return clip_from_row(st);
}

Json clip_json(const ClipRow& c) {
  // The status reflects only audio expiry. A deleted clip still reports "available" until it is
  // purged, and it is marked only by deletedAt.
  const bool expired = c.audio_expired_ms.has_value();
  Json j{{"clipId", c.clip_id},
         {"noteId", c.note_id ? Json(*c.note_id) : Json(nullptr)},
         {"clientClipId", c.client_clip_id ? Json(*c.client_clip_id) : Json(nullptr)},
         {"deviceLabel", c.device_label},
         {"source", c.source},
         {"fileName", c.file_name},
         {"contentType", c.content_type},
         {"mimeType", c.content_type},
         {"durationSeconds", c.duration_seconds},
         {"sizeBytes", c.size_bytes},
         {"localCreatedAt", c.local_created_at},
         {"uploadedAt", iso_from_ms(c.uploaded_ms)},
         {"transcriptionStatus", c.transcription_status},
         {"transcriptText", c.transcript_text},
         {"transcribedAt", iso_or_null(c.transcribed_ms)},
         {"taggingStatus", c.tagging_status},
         {"aiTaggingStatus", c.tagging_status},
         {"aiTagging", c.ai_tagging},
         {"taggingStartedAt", iso_or_null(c.tagging_started_ms)},
         {"taggedAt", iso_or_null(c.tagged_ms)},
         {"status", expired ? "expired" : "available"},
         {"audioExpired", expired},
         {"audioExpiredAt", iso_or_null(c.audio_expired_ms)},
         {"purgeAfter", iso_from_ms(c.purge_after_ms)}};
  if (c.deleted_ms) j["deletedAt"] = iso_from_ms(*c.deleted_ms);
  return j;
}

std::string accepted_audio_type(std::string_view header) {
  // Parameters after ';' are dropped and the rest is trimmed and lower-cased, so "Audio/WAV;
  // codecs=1" gives "audio/wav". A missing or blank header is treated as audio/webm, and accepted
  // aliases such as audio/x-wav are returned unchanged.
  std::string type = ascii_lower(trim(header.substr(0, header.find(';'))));
  if (type.empty()) type = "audio/webm";
  static const char* const kAccepted[] = {"audio/wav",  "audio/x-wav", "audio/wave",
                                          "audio/webm", "audio/ogg",   "audio/mp4",
                                          "audio/m4a",  "audio/x-m4a", "audio/mpeg"};
  for (const char* accepted : kAccepted)
    if (type == accepted) return type;
  return "";
}

std::string clean_clip_file_name(std::string_view name) {
  std::string kept;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    // Slashes, backslashes, C0 controls and DEL are removed; other bytes, including non-ASCII, are
    // kept.
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) continue;
    kept.push_back(c);
  }
  kept = trim(kept);
  // At most 200 characters, never cutting a character in half.
  return std::string(vm::utf8::prefix(kept, kMaxClipFileName));
}

StoredClip store_clip_upload(Context& context, const ClipUpload& u) {
  // This read before any audio is written lets a plain repeat return early without storing its
  // bytes again.
  if (u.client_clip_id) {
    auto existing = context.db.read(
        [&](Connection& db) { return load_clip_by_client_id(db, u.team_id, *u.client_clip_id); });
    if (existing) return {*existing, false};
  }
  const int64_t now = context.clock.now_ms();
  ClipRow c;
  c.clip_id = "clip-" + random_hex(16);
  c.team_id = u.team_id;
  c.client_clip_id = u.client_clip_id;
  c.note_id = u.note_id;
  c.uploader_member_id = u.uploader_member_id;
  c.device_label = u.device_label;
  // Any client other than "desktop", including an empty one, is recorded as a phone.
  c.source = u.client == "desktop" ? "desktop" : "phone";
  c.file_name = clean_clip_file_name(u.file_name);
  c.content_type = u.content_type;
  c.size_bytes = static_cast<int64_t>(u.bytes.size());
  // NaN, infinite, zero and negative durations are all stored as 0.
  c.duration_seconds = std::isfinite(u.duration_seconds) && u.duration_seconds > 0 ? u.duration_seconds : 0;
  c.uploaded_ms = now;
  c.local_created_at = iso_from_ms(u.local_created_ms.value_or(now));
  // Audio is kept for 30 days from upload, not from recording; purge_expired_audio uses this time.
  c.purge_after_ms = now + kAudioRetentionMs;
  c.job_next_ms = now;

  // The audio is stored before the row exists: a crash in between leaves
  // orphaned audio, never a clip without audio.
  context.db.audio().put(u.team_id, c.clip_id, u.bytes);

  auto stored = context.db.write([&](Connection& db) -> StoredClip {
    // Two copies of one upload may race; the first row wins.
    if (u.client_clip_id) {
      // Returning early here leaves audio already stored under this upload's new clip id; the code
      // after the transaction removes it.
      if (auto existing = load_clip_by_client_id(db, u.team_id, *u.client_clip_id)) return {*existing, false};
    }
    if (!c.note_id) {
      // A clip that names no note is a phone recording: its note exists from
      // now on so every desktop can show it waiting.
      const int64_t recorded = u.local_created_ms.value_or(now);
      NoteRow n;
      n.team_id = u.team_id;
      n.note_id = std::to_string(now) + "-" + random_hex(8);
      n.version = 1;
      // The change-clock value is taken inside this write, so it commits together with the note.
      n.synced_ms = advance_change_clock(db, context.clock);
      n.created_at = iso_from_ms(recorded);
      // When the device label is blank, the uploader's name is used in the text.
      n.raw_text = "Phone note from " + (u.device_label.empty() ? u.uploader_name : u.device_label) + " at " +
                   minute_text(recorded) + ". Audio saved. Waiting for transcription.";
      n.body = n.raw_text;
      n.audio_clip_id = c.clip_id;
      n.remote_clip_status = "uploaded";
      n.device_label = u.device_label;
      n.submitter_name = u.uploader_name;
      n.submitter_member_id = u.uploader_member_id;
      n.source = "phone";
      // processing_version equal to version marks a note that no client has written since;
      // delete_clip tombstones only such notes.
      n.processing_version = n.version;  // written by the service alone so far
      n.last_writer_member_id = u.uploader_member_id;
      n.last_writer_device_id = u.device_id;
      store_note(db, n);
      c.note_id = n.note_id;
    }
    insert_clip(db, c);
    return {c, true};
  });
  // Only a lost race reaches this point. c.clip_id is freshly random, so removing it deletes only
  // this upload's audio, never the winner's.
  if (!stored.created) {
    context.db.write([&](Connection& db) { context.db.audio().remove(db, u.team_id, c.clip_id); });
  }
  return stored;
}

// Runs in the caller's write, so the clip's mark, the audio removal and any tombstone commit
// together.
std::optional<ClipRow> delete_clip(Connection& db, Context& context, const std::string& team_id,
                                   const std::string& clip_id, std::optional<std::string> client_deleted_at) {
  auto clip = load_clip(db, team_id, clip_id);
  if (!clip || clip->deleted_ms) return std::nullopt;
  const int64_t now = context.clock.now_ms();
  // Updating by clip_id alone is enough, because load_clip already confirmed the clip belongs to
  // team_id.
  db.run("UPDATE audio_clips SET deleted_ms = ?, client_deleted_at = ? WHERE clip_id = ?", now,
         client_deleted_at, clip_id);
  clip->deleted_ms = now;
  clip->client_deleted_at = client_deleted_at;
  context.db.audio().remove(db, team_id, clip_id);

  // A note only the service has written would otherwise come back from the
  // service after the desktop deleted the recording.
  if (clip->note_id) {
    auto note = load_note(db, team_id, *clip->note_id);
    // A tombstone is written only when the note exists, is live, and is still at the version the
    // service last wrote; a note a client has edited is left in place.
    if (note && !note->tombstone() && note->processing_version &&
        *note->processing_version == note->version) {
      // The tombstone is the next version and carries only identity, creation time, clip, source
      // and submitter; every other field keeps its NoteRow default.
      NoteRow t;
      t.team_id = team_id;
      t.note_id = note->note_id;
      t.version = note->version + 1;
      t.created_at = note->created_at;
      t.audio_clip_id = note->audio_clip_id;
      t.source = note->source;
      t.submitter_member_id = note->submitter_member_id;
      t.synced_ms = advance_change_clock(db, context.clock);
      // The deletion time reuses the tombstone's change-clock value.
      t.deleted_ms = t.synced_ms;
      t.client_deleted_at = client_deleted_at;
      store_note(db, t);
      // Any lock rows on the deleted note are removed in the same write.
      db.run("DELETE FROM note_locks WHERE team_id = ? AND note_id = ?", team_id, t.note_id);
    }
  }
  return clip;
}

int purge_expired_audio(Context& context) {
  const int64_t now = context.clock.now_ms();
  return context.db.write([&](Connection& db) {
    std::vector<std::pair<std::string, std::string>> due;
    {
      // The inner block finishes the SELECT before the loop updates the rows it read.
      Statement st = db.query(
          "SELECT team_id, clip_id FROM audio_clips WHERE purge_after_ms <= ? AND audio_expired_ms IS NULL "
          "AND deleted_ms IS NULL",
          now);
      while (st.step()) due.emplace_back(st.text(0), st.text(1));
    }
    for (const auto& [team_id, clip_id] : due) {
      context.db.audio().remove(db, team_id, clip_id);
      // The row is kept and only marked, so clip_json reports it as expired.
      db.run("UPDATE audio_clips SET audio_expired_ms = ? WHERE clip_id = ?", now, clip_id);
    }
    return static_cast<int>(due.size());
  });
}

}  // namespace vms

namespace vms {

// Steps are named and listed in the order they apply. The second step defines the clip_audio table
// only for PostgreSQL, as its comment describes.
std::vector<SchemaStep> clips_schema_steps() {
  return {
      {"clips-1-audio", R"SQL(
CREATE TABLE audio_clips (
  clip_id TEXT PRIMARY KEY, team_id TEXT NOT NULL, client_clip_id TEXT, note_id TEXT,
  uploader_member_id TEXT NOT NULL, device_label TEXT NOT NULL DEFAULT '', source TEXT NOT NULL,
  file_name TEXT NOT NULL DEFAULT '', content_type TEXT NOT NULL, size_bytes INTEGER NOT NULL,
  duration_seconds REAL NOT NULL DEFAULT 0, local_created_at TEXT NOT NULL, uploaded_ms INTEGER NOT NULL,
  purge_after_ms INTEGER NOT NULL, audio_expired_ms INTEGER, deleted_ms INTEGER, client_deleted_at TEXT,
  transcription_status TEXT NOT NULL DEFAULT 'uploaded', transcript_text TEXT NOT NULL DEFAULT '',
  transcribed_ms INTEGER, tagging_status TEXT NOT NULL DEFAULT 'not_requested', ai_tagging TEXT,
  tagging_started_ms INTEGER, tagged_ms INTEGER, job_attempts INTEGER NOT NULL DEFAULT 0, job_error TEXT,
  job_id TEXT, job_next_ms INTEGER NOT NULL DEFAULT 0);
CREATE UNIQUE INDEX audio_clips_client_id ON audio_clips(team_id, client_clip_id) WHERE client_clip_id IS NOT NULL;
CREATE INDEX audio_clips_team_order ON audio_clips(team_id, uploaded_ms, clip_id);
CREATE INDEX audio_clips_queue ON audio_clips(transcription_status, job_next_ms, uploaded_ms);
)SQL"},
      // On PostgreSQL the audio is kept in the database, where every service
      // process can read it (SQLite keeps files in the data directory).
      {"clips-2-audio-rows", "", R"SQL(
CREATE TABLE clip_audio (clip_id TEXT PRIMARY KEY, team_id TEXT NOT NULL, bytes BYTEA NOT NULL);
)SQL"},
      // A claimed clip is held until its lease runs out: a worker renews it
      // while it transcribes, so another process takes the clip over only
      // from a worker that stopped.
      {"clips-3-job-lease", R"SQL(
ALTER TABLE audio_clips ADD COLUMN job_lease_ms INTEGER NOT NULL DEFAULT 0;
)SQL"},
  };
}

}  // namespace vms
