#pragma once
// Where note writes touch audio clips: linking a clip to the note that names
// it, keeping a finished clip's status, deleting a deleted note's clip. Each
// is a no-op while the service stores no clips.

#include <optional>
#include <string>

#include "context.h"

namespace vms {

// Sets the clip's note when it has none. In a write.
void link_clip_to_note(Connection& db, const std::string& team_id, const std::string& clip_id,
                       const std::string& note_id);
// The final transcription status ("done" or "failed") of a finished clip.
std::optional<std::string> finished_clip_status(Connection& db, const std::string& team_id,
                                                const std::string& clip_id);
// Deletes the clip of a deleted note: marks it deleted, removes its audio. In a write.
void delete_clip_of_note(Connection& db, Context& context, const std::string& team_id,
                         const std::string& clip_id);

}  // namespace vms
