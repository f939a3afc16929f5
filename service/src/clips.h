#pragma once
// Audio clips as stored: the row, the wire record, storing an upload (audio
// file first, then the row), the phone note made at upload, deletion with its
// note coupling, and the expiry sweep. Routes, clip processing and the
// administration commands all go through here.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "context.h"
#include "json.h"

namespace vms {

inline constexpr int64_t kAudioRetentionMs = 30LL * 24 * 60 * 60 * 1000;
inline constexpr size_t kMaxAudioBytes = 64u << 20;
inline constexpr size_t kMaxClipFileName = 200;

struct ClipRow {
  std::string clip_id, team_id;
  std::optional<std::string> client_clip_id, note_id;
  std::string uploader_member_id, device_label, source, file_name, content_type;
  int64_t size_bytes = 0;
  double duration_seconds = 0;
  std::string local_created_at;
  int64_t uploaded_ms = 0, purge_after_ms = 0;
  std::optional<int64_t> audio_expired_ms, deleted_ms;
  std::optional<std::string> client_deleted_at;
  std::string transcription_status = "uploaded", transcript_text;
  std::optional<int64_t> transcribed_ms;
  std::string tagging_status = "not_requested";
  Json ai_tagging = nullptr;
  std::optional<int64_t> tagging_started_ms, tagged_ms;
  int64_t job_attempts = 0;
  std::optional<std::string> job_error, job_id;
  int64_t job_next_ms = 0;
};

std::optional<ClipRow> load_clip(Connection& db, const std::string& team_id, const std::string& clip_id);
std::optional<ClipRow> load_clip_by_id(Connection& db, const std::string& clip_id);
std::optional<ClipRow> load_clip_by_client_id(Connection& db, const std::string& team_id,
                                              const std::string& client_clip_id);
Json clip_json(const ClipRow& clip);

// Accepted upload types, without parameters; empty when not accepted.
std::string accepted_audio_type(std::string_view content_type_header);
// Path separators and control characters removed, trimmed, at most 200 characters.
std::string clean_clip_file_name(std::string_view name);

struct ClipUpload {
  std::string team_id;
  std::string uploader_member_id, uploader_name, device_label, device_id;
  std::string client;  // X-Vellumark-Client
  std::optional<std::string> client_clip_id, note_id;
  std::string content_type;  // already accepted
  std::string file_name;
  double duration_seconds = 0;
  std::optional<int64_t> local_created_ms;
  std::string bytes;
};

struct StoredClip {
  ClipRow clip;
  bool created = false;  // false: an earlier upload with the same client clip id
};

// Writes the audio file, then the row (and, for an upload that names no note,
// its phone note) in one transaction. A repeat of a client clip id returns the
// first clip and stores nothing.
StoredClip store_clip_upload(Context& context, const ClipUpload& upload);

// Marks the clip deleted and removes its audio; tombstones its note when only
// the service has written it. Returns the deleted clip, or nothing when it was
// unknown or already deleted. In a write.
std::optional<ClipRow> delete_clip(Connection& db, Context& context, const std::string& team_id,
                                   const std::string& clip_id, std::optional<std::string> client_deleted_at);

// Removes the audio of every clip past its purge time. Returns how many.
int purge_expired_audio(Context& context);

}  // namespace vms
