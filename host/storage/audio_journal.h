#pragma once
// The audio clip journal: every clip is on disk, in the project's audio folder, with
// a row describing it, before anything else happens to it.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/support.h"

namespace vm {

// The extension a clip's content type calls for: wav, m4a, ogg, else webm.
std::string audio_extension_for(std::string_view content_type);

// The file name a clip is journaled under: only ASCII letters, digits, "-", "." and
// "_", so the file always lands inside the audio folder.
std::string journal_file_name(std::string_view file_name, std::string_view clip_id,
                              std::string_view content_type);

// Journals `clip` (an AudioClipJournalInput record; audioBytes as binary or as an
// array of byte values). Answers JournaledAudioClipRecord.
Result<nlohmann::ordered_json> journal_audio_clip(const std::filesystem::path& documents_dir,
                                                  std::string_view team, const nlohmann::json& clip);
// Replaces a journaled clip's entry with `clip_json` as given. Answers JournaledAudioClipRecord.
Result<nlohmann::ordered_json> update_journaled_audio_clip(const std::filesystem::path& documents_dir,
                                                           std::string_view team, std::string_view clip_id,
                                                           std::string_view clip_json);
// This computer's clips whose upload is unfinished, oldest update first.
Result<nlohmann::ordered_json> load_pending_audio_clips_from_sqlite(
    const std::filesystem::path& documents_dir, std::string_view team);
// A journaled clip's bytes (as a binary value) with its name and type.
Result<nlohmann::ordered_json> read_journaled_audio_clip(const std::filesystem::path& documents_dir,
                                                         std::string_view team, std::string_view clip_id);

}  // namespace vm
