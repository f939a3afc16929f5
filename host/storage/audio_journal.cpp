/*
 * Stores each audio clip as a file in the project's audio folder plus a row in the audio_clips
 * table, and reads those rows back. journal_audio_clip checks its argument, writes the bytes
 * atomically under a name from journal_file_name, builds a JSON entry with defaults and upserts
 * the row. update_journaled_audio_clip replaces only the entry text and keeps the stored local
 * path. load_pending_audio_clips_from_sqlite filters rows through is_pending_desktop_clip, and
 * read_journaled_audio_clip reads the file a row points at. Each command opens the project with
 * open_project. Reads ignore rows whose deleted_at_unix_ms is set, and any upsert clears it.
 */
#include "storage/audio_journal.h"

#include <sodium.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "bridge/command_table.h"
#include "storage/project.h"
#include "storage/sqlite.h"
#include "storage/sqlite_connection.h"

namespace vm {

namespace fs = std::filesystem;
using OrderedJson = nlohmann::ordered_json;

namespace {

constexpr const char* kJournalCommand = "journal_audio_clip";
constexpr const char* kFallbackFileName = "audio.wav";
constexpr const char* kDefaultContentType = "audio/wav";

// Only ASCII letters, digits, "-", "." and "_" pass, so "/" and every byte of a multi-byte UTF-8
// character are replaced and a sanitized name holds no path separator.
bool kept_in_file_name(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// Replaces every other character (a run of them gives one "-"), then trims "." and "-".
std::string sanitize_file_name(std::string_view name) {
  std::string out;
  // Worked example: "../a b" gives "..-a-b" here, and the trim below makes it "a-b". A kept "-"
  // also absorbs a following replacement, so "a-/b" gives "a-b".
  for (char c : name) {
    if (kept_in_file_name(c))
      out.push_back(c);
    else if (out.empty() || out.back() != '-')
      out.push_back('-');
  }
  size_t begin = out.find_first_not_of(".-");
  // A name made only of dots, dashes and replaced characters, such as ".." or "///", gives the
  // empty string.
  if (begin == std::string::npos) return {};
  size_t end = out.find_last_not_of(".-");
  return out.substr(begin, end - begin + 1);
}

// Falls back to audio/wav when the entry is not an object or its contentType is missing or not a
// string.
std::string content_type_of(const nlohmann::json& entry) {
  if (entry.is_object()) {
    auto it = entry.find("contentType");
    if (it != entry.end() && it->is_string()) return it->get<std::string>();
  }
  return kDefaultContentType;
}

// The row's parsed clip_json, and its local_path column, which is nullopt when the column is NULL.
struct ClipRow {
  nlohmann::json entry;
  std::optional<std::string> local_path;
};

// Fails when the statement cannot be prepared or stepped, when no live row has the id (a
// soft-deleted row counts as missing) or when clip_json does not parse. ON CONFLICT(id) in the
// upsert needs id to be unique, so only the first step is read.
Result<ClipRow> audio_clip_record(SqliteConnection& db, const std::string& clip_id) {
  auto query = db.prepare(
      "SELECT clip_json, local_path FROM audio_clips WHERE id = ?1 AND deleted_at_unix_ms IS NULL");
  if (!query) return fail("Could not load audio clip journal " + clip_id + ": " + query.error());
  query->bind_text(1, clip_id);
  auto row = query->step();
  if (!row) return fail("Could not load audio clip journal " + clip_id + ": " + row.error());
  if (!*row) return fail("Could not load audio clip journal " + clip_id + ": no journaled clip has this id");
  ClipRow clip;
  std::string text = query->column_text(0);
  if (!query->column_is_null(1)) clip.local_path = query->column_text(1);
  try {
    clip.entry = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    return fail("Audio clip " + clip_id + " is not valid JSON: " + e.what());
  }
  return clip;
}

// Stores entry_text exactly as given; it is parsed only to reject text that is not JSON before
// anything is written, and to take the contentType for the answer.
Result<OrderedJson> upsert_audio_clip_journal(SqliteConnection& db, const fs::path& database_path,
                                              const std::string& clip_id, const std::string& entry_text,
                                              const std::optional<std::string>& local_path, int64_t now) {
  nlohmann::json entry;
  try {
    entry = nlohmann::json::parse(entry_text);
  } catch (const std::exception& e) {
    return fail("Audio clip " + clip_id + " journal is not valid JSON: " + e.what());
  }
  // An existing row, even a soft-deleted one, is overwritten and revived, because
  // deleted_at_unix_ms is set back to NULL.
  auto upsert = db.prepare(
      "INSERT INTO audio_clips (id, clip_json, local_path, updated_at_unix_ms, deleted_at_unix_ms) "
      "VALUES (?1, ?2, ?3, ?4, NULL) ON CONFLICT(id) DO UPDATE SET clip_json = excluded.clip_json, "
      "local_path = excluded.local_path, updated_at_unix_ms = excluded.updated_at_unix_ms, "
      "deleted_at_unix_ms = NULL");
  if (!upsert) return fail("Could not save audio clip journal " + clip_id + ": " + upsert.error());
  upsert->bind_text(1, clip_id);
  upsert->bind_text(2, entry_text);
  // A missing path is stored as SQL NULL but answered as "" below.
  if (local_path)
    upsert->bind_text(3, *local_path);
  else
    upsert->bind_null(3);
  upsert->bind_int64(4, now);
  if (auto ran = upsert->run(); !ran)
    return fail("Could not save audio clip journal " + clip_id + ": " + ran.error());

  // Same keys in the same order as clip_record, so freshly written and loaded clips look alike to
  // the caller.
  OrderedJson record;
  record["clipId"] = clip_id;
  record["clipJson"] = entry_text;
  record["contentType"] = content_type_of(entry);
  record["databasePath"] = path_to_text(database_path);
  record["localPath"] = local_path.value_or("");
  return record;
}

// The record for a row already in the table, shaped like the upsert's answer.
OrderedJson clip_record(const std::string& clip_id, const std::string& entry_text,
                        const nlohmann::json& entry, const fs::path& database_path,
                        const std::string& local_path) {
  OrderedJson record;
  record["clipId"] = clip_id;
  record["clipJson"] = entry_text;
  record["contentType"] = content_type_of(entry);
  record["databasePath"] = path_to_text(database_path);
  record["localPath"] = local_path;
  return record;
}

// The host's reading of an entry's progress: phone clips and finished uploads are done.
bool is_pending_desktop_clip(const nlohmann::json& entry) {
  // Worked examples: a non-object entry or {} is pending; {"source":"phone"} is not; a missing
  // source counts as desktop; {"uploadStatus":"pendingUpload"} is pending; "done" or "ignored" is
  // not.
  if (!entry.is_object()) return true;
  auto source = entry.find("source");
  if (source != entry.end() && source->is_string() && *source != "desktop") return false;
  auto status = entry.find("uploadStatus");
  if (status != entry.end() && status->is_string() && (*status == "done" || *status == "ignored"))
    return false;
  return true;
}

// An absent optional argument becomes `fallback`, never null.
std::string optional_text(const std::optional<std::string>& value, const char* fallback) {
  return value ? *value : std::string(fallback);
}

}  // namespace

// Substring tests in this order, case-sensitive: "audio/wav" gives wav, "audio/mp4" or
// "audio/x-m4a" gives m4a, "audio/ogg; codecs=opus" gives ogg, and "", "audio/WAV" or "audio/webm"
// give webm.
std::string audio_extension_for(std::string_view content_type) {
  if (content_type.find("wav") != std::string_view::npos) return "wav";
  if (content_type.find("mp4") != std::string_view::npos ||
      content_type.find("m4a") != std::string_view::npos)
    return "m4a";
  if (content_type.find("ogg") != std::string_view::npos) return "ogg";
  return "webm";
}

namespace {

// The clip id as the start of a file name. It never holds "_", which
// separates it from the given name, and an id that had to change to fit a
// file name carries a digest of itself, so no two ids share a stem.
std::string clip_stem(std::string_view clip_id) {
  std::string stem = sanitize_file_name(clip_id);
  // "_" survives sanitizing, so it is replaced here to keep it free as the separator.
  std::replace(stem.begin(), stem.end(), '_', '-');
  // Worked example: "clip-42" is used bare, while "clip_42" becomes "clip-42" plus "-" and the
  // tag, so it cannot take the bare stem of "clip-42".
  if (stem == clip_id) return stem;
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(clip_id.data()), clip_id.size());
  static const char* hex = "0123456789abcdef";
  std::string tag;
  // The first four digest bytes as eight lower-case hex digits, high nibble first.
  for (int i = 0; i < 4; ++i) {
    tag.push_back(hex[digest[i] >> 4]);
    tag.push_back(hex[digest[i] & 15]);
  }
  // An id with nothing usable, such as "///", gets "audio" in front of the tag.
  return (stem.empty() ? std::string("audio") : stem) + "-" + tag;
}

}  // namespace

// Worked example with clip "c1" and "audio/webm": fileName "take 1.webm" gives "c1_take-1.webm";
// "" or "c1.webm" give "c1.webm". The given name's extension is not checked against the content
// type.
std::string journal_file_name(std::string_view file_name, std::string_view clip_id,
                              std::string_view content_type) {
  // Every name starts with its clip's stem: a name one clip was given can
  // never be another clip's file.
  const std::string stem = clip_stem(clip_id);
  // Trimmed before sanitizing, so outer white space never turns into "-" that the trim would then
  // have to remove.
  const std::string given = sanitize_file_name(trim_whitespace(file_name));
  if (!given.empty() && given != stem + "." + audio_extension_for(content_type)) return stem + "_" + given;
  return stem + "." + audio_extension_for(content_type);
}

Result<OrderedJson> journal_audio_clip(const fs::path& documents_dir, std::string_view team,
                                       const nlohmann::json& clip) {
  // Checks run in this order and the first failure is returned; nothing touches the disk until
  // every argument has passed.
  if (!clip.is_object()) return fail("Command journal_audio_clip needs its argument clip as an object.");
  if (!clip.contains("audioBytes") || clip["audioBytes"].is_null())
    return fail("Command journal_audio_clip is missing its argument audioBytes.");
  VM_TRY(bytes, bytes_from_json(clip["audioBytes"], "audioBytes", kJournalCommand));
  VM_TRY(clip_id, arg_string(clip, "clipId", kJournalCommand));
  VM_TRY(content_type, arg_string(clip, "contentType", kJournalCommand));
  VM_TRY(created_at, arg_string(clip, "createdAt", kJournalCommand));
  VM_TRY(file_name, arg_string(clip, "fileName", kJournalCommand));
  VM_TRY(note_id, arg_string(clip, "noteId", kJournalCommand));
  if (!clip.contains("durationSeconds") || clip["durationSeconds"].is_null())
    return fail("Command journal_audio_clip is missing its argument durationSeconds.");
  if (!clip["durationSeconds"].is_number())
    return fail("Command journal_audio_clip needs its argument durationSeconds as a number.");
  VM_TRY(device_label, arg_optional_string(clip, "deviceLabel", kJournalCommand));
  VM_TRY(remote_clip_id, arg_optional_string(clip, "remoteClipId", kJournalCommand));
  VM_TRY(source, arg_optional_string(clip, "source", kJournalCommand));
  VM_TRY(transcript_text, arg_optional_string(clip, "transcriptText", kJournalCommand));
  VM_TRY(transcription_status, arg_optional_string(clip, "transcriptionStatus", kJournalCommand));
  VM_TRY(uploaded_at, arg_optional_string(clip, "uploadedAt", kJournalCommand));
  VM_TRY(upload_status, arg_optional_string(clip, "uploadStatus", kJournalCommand));
  // A whitespace-only id is refused, but the untrimmed id is what gets stored and named.
  if (trim_whitespace(clip_id).empty()) return fail("Audio clip id is required.");
  if (bytes.empty()) return fail("Audio clip bytes are required.");

  VM_TRY(project, open_project(documents_dir, team));
  auto& [folder, db] = project;
  std::error_code ec;
  // The audio folder is created here, so a missing one does not make the write fail.
  fs::create_directories(folder.audio_dir, ec);
  if (ec) return fail("Could not create " + path_to_text(folder.audio_dir) + ": " + ec.message());
  std::string stored_name = journal_file_name(file_name, clip_id, content_type);
  fs::path file = folder.audio_dir / stored_name;

  std::string_view content(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The row is written only after the bytes are on disk; if the upsert then fails, the file stays,
  // and a later journal of the same id and name overwrites it.
  if (auto written = write_file_atomically(file, content); !written) return fail(written.error());

  int64_t now = now_unix_ms();
  // A plain nlohmann::json keeps its keys sorted, so the dump lists them alphabetically whatever
  // the insertion order.
  nlohmann::json entry;
  entry["clipId"] = clip_id;
  entry["contentType"] = content_type;
  entry["createdAt"] = created_at;
  entry["deviceLabel"] = optional_text(device_label, "");
  entry["durationSeconds"] = clip["durationSeconds"];
  entry["fileName"] = stored_name;
  entry["localPath"] = path_to_text(file);
  entry["noteId"] = note_id;
  // remoteClipId is null when absent, while the other optional texts default to strings.
  entry["remoteClipId"] = remote_clip_id ? nlohmann::json(*remote_clip_id) : nlohmann::json(nullptr);
  // With these defaults a clip sent without source or uploadStatus is pending for
  // is_pending_desktop_clip.
  entry["source"] = optional_text(source, "desktop");
  entry["transcriptText"] = optional_text(transcript_text, "");
  entry["transcriptionStatus"] = optional_text(transcription_status, "notStarted");
  entry["updatedAtUnixMs"] = now;
  entry["uploadStatus"] = optional_text(upload_status, "pendingUpload");
  entry["uploadedAt"] = optional_text(uploaded_at, "");
  // Compact output; invalid UTF-8 in any argument is replaced with U+FFFD instead of throwing.
  std::string entry_text = entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return upsert_audio_clip_journal(db, folder.database_path, clip_id, entry_text, path_to_text(file), now);
}

// The row must exist and be live. `clip_json` replaces the whole entry after a JSON syntax check,
// the stored local path is kept whatever the new entry says, and the update time becomes now, so
// the clip moves to the end of the pending order.
Result<OrderedJson> update_journaled_audio_clip(const fs::path& documents_dir, std::string_view team,
                                                std::string_view clip_id_view, std::string_view clip_json) {
  VM_TRY(project, open_project(documents_dir, team));
  auto& [folder, db] = project;
  std::string clip_id(clip_id_view);
  VM_TRY(row, audio_clip_record(db, clip_id));
  std::string entry_text(clip_json);
  try {
    auto parsed = nlohmann::json::parse(entry_text);
    (void)parsed;
  } catch (const std::exception& e) {
    return fail("Audio clip " + clip_id + " update is not valid JSON: " + e.what());
  }
  return upsert_audio_clip_journal(db, folder.database_path, clip_id, entry_text, row.local_path,
                                   now_unix_ms());
}

// Returns {clips, databasePath}.
Result<OrderedJson> load_pending_audio_clips_from_sqlite(const fs::path& documents_dir,
                                                         std::string_view team) {
  VM_TRY(project, open_project(documents_dir, team));
  auto& [folder, db] = project;
  // The id breaks ties between rows updated in the same millisecond, which keeps the order stable.
  auto query = db.prepare(
      "SELECT id, clip_json, local_path FROM audio_clips WHERE deleted_at_unix_ms IS NULL "
      "ORDER BY updated_at_unix_ms ASC, id ASC");
  if (!query) return fail("Could not prepare audio clip load: " + query.error());
  OrderedJson clips = OrderedJson::array();
  while (true) {
    auto row = query->step();
    if (!row) return fail("Could not load audio clip journal: " + row.error());
    if (!*row) break;
    std::string clip_id = query->column_text(0);
    std::string entry_text = query->column_text(1);
    nlohmann::json entry;
    try {
      entry = nlohmann::json::parse(entry_text);
    } catch (const std::exception& e) {
      // One unparsable row fails the whole load instead of being skipped.
      return fail("Audio clip " + clip_id + " is not valid JSON: " + e.what());
    }
    if (!is_pending_desktop_clip(entry)) continue;
    clips.push_back(clip_record(clip_id, entry_text, entry, folder.database_path, query->column_text(2)));
  }
  OrderedJson info;
  info["clips"] = std::move(clips);
  info["databasePath"] = path_to_text(folder.database_path);
  return info;
}

// The file is read whole into memory.
Result<OrderedJson> read_journaled_audio_clip(const fs::path& documents_dir, std::string_view team,
                                              std::string_view clip_id_view) {
  VM_TRY(project, open_project(documents_dir, team));
  auto& [folder, db] = project;
  std::string clip_id(clip_id_view);
  VM_TRY(row, audio_clip_record(db, clip_id));
  // A row whose local path is NULL gives an empty path, so the open fails with a read error.
  fs::path file = row.local_path.value_or("");
  std::ifstream in(file, std::ios::binary);
  if (!in)
    return fail("Could not read " + path_to_text(file) + ": " + std::generic_category().message(errno));
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad())
    return fail("Could not read " + path_to_text(file) + ": " + std::generic_category().message(errno));
  // Falls back to audio.wav only when the stored path has no file name part.
  std::string file_name = path_to_text(file.filename());

  OrderedJson record;
  record["audioBytes"] = OrderedJson::binary(std::move(bytes));
  record["clipId"] = clip_id;
  record["contentType"] = content_type_of(row.entry);
  record["fileName"] = file_name.empty() ? std::string(kFallbackFileName) : file_name;
  record["localPath"] = path_to_text(file);
  return record;
}

}  // namespace vm
