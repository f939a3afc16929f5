/*
 * Links, queries and deletes clip rows from note writes. Each function first checks that the
 * audio_clips table exists and returns without effect when it does not.
 */
#include "clip_links.h"

#include <filesystem>
#include <system_error>

namespace vms {
namespace {

bool has_clip_table(Connection& db) { return table_exists(db, "audio_clips"); }

}  // namespace

void link_clip_to_note(Connection& db, const std::string& team_id, const std::string& clip_id,
                       const std::string& note_id) {
  if (!has_clip_table(db)) return;
  // The note_id IS NULL condition keeps an existing link; a clip already tied to a note is never
  // moved to another.
  db.run("UPDATE audio_clips SET note_id = ? WHERE team_id = ? AND clip_id = ? AND note_id IS NULL", note_id,
         team_id, clip_id);
}

std::optional<std::string> finished_clip_status(Connection& db, const std::string& team_id,
                                                const std::string& clip_id) {
  if (!has_clip_table(db)) return std::nullopt;
  // A clip still uploaded or in progress gives nullopt, just as an unknown clip does.
  Statement st = db.query(
      "SELECT transcription_status FROM audio_clips WHERE team_id = ? AND clip_id = ? "
      "AND transcription_status IN ('done', 'failed')",
      team_id, clip_id);
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

void delete_clip_of_note(Connection& db, Context& context, const std::string& team_id,
                         const std::string& clip_id) {
  if (!has_clip_table(db)) return;
  db.run("UPDATE audio_clips SET deleted_ms = ? WHERE team_id = ? AND clip_id = ? AND deleted_ms IS NULL",
         context.clock.now_ms(), team_id, clip_id);
  // No changed row means the clip is unknown or already deleted, so its audio is removed only
  // once.
  if (db.changes() == 0) return;
  context.db.audio().remove(db, team_id, clip_id);
}

}  // namespace vms
