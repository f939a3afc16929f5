// Administration of clips on the command line: a phone upload without a
// phone, a transcript by hand, and the expiry sweep on demand.

#include <fstream>
#include <iterator>

#include "admin_commands.h"
#include "api_error.h"
#include "clips.h"
#include "clock.h"
#include "processing.h"
#include "teams.h"

namespace vms {
namespace {

// The lower-cased extension decides first. Only a file with no recognised extension is checked for
// a leading "RIFF", which is treated as WAV; anything else gives "" and is refused. Every type
// returned is one that accepted_audio_type accepts.
std::string type_for_file(const std::filesystem::path& path, const std::string& bytes) {
  std::string ext = ascii_lower(path.extension().string());
  if (ext == ".wav" || ext == ".wave") return "audio/wav";
  if (ext == ".webm") return "audio/webm";
  if (ext == ".ogg" || ext == ".oga") return "audio/ogg";
  if (ext == ".m4a" || ext == ".mp4") return "audio/mp4";
  if (ext == ".mp3") return "audio/mpeg";
  if (bytes.compare(0, 4, "RIFF") == 0) return "audio/wav";
  return "";
}

int add_phone_clip(const AdminArgs& args, Context& context, std::ostream& out, std::ostream& err) {
  // Usage errors return 2, failed lookups or reads return 1, and success returns 0.
  if (args.positional.size() != 3) {
    err << "add-phone-clip needs TEAM, MEMBER and FILE.\n";
    return 2;
  }
  const std::filesystem::path file = args.positional[2];
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    err << "Could not read " << file.string() << ".\n";
    return 1;
  }
  ClipUpload u;
  u.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // These are the same empty and size limits an upload must meet.
  if (u.bytes.empty()) {
    err << "The uploaded audio is empty.\n";
    return 1;
  }
  if (u.bytes.size() > kMaxAudioBytes) {
    err << "This recording is too large to upload.\n";
    return 1;
  }
  u.content_type = type_for_file(file, u.bytes);
  if (u.content_type.empty()) {
    err << "Unsupported audio format.\n";
    return 1;
  }
  auto found = context.db.read([&](Connection& db) -> std::optional<std::pair<TeamRow, MemberRow>> {
    // The team is looked up by name first, then by id. The member is looked up by name within that
    // team; failing that, by id, but an id belonging to another team or to a deleted member is
    // refused.
    auto team = find_team_by_name(db, args.positional[0]);
    if (!team) team = find_team(db, args.positional[0]);
    if (!team) return std::nullopt;
    auto member = find_member_by_name(db, team->id, args.positional[1]);
    if (!member) {
      member = find_member(db, args.positional[1]);
      if (member && (member->team_id != team->id || member->deleted_ms)) member.reset();
    }
    if (!member) return std::nullopt;
    return std::make_pair(*team, *member);
  });
  if (!found) {
    err << "No such team or member.\n";
    return 1;
  }
  u.team_id = found->first.id;
  u.uploader_member_id = found->second.id;
  u.uploader_name = found->second.display_name;
  // The device label defaults to the member's display name.
  u.device_label = args.option("device-label", found->second.display_name);
  u.device_id = "admin-command";
  // With client "phone" and no note id, store_clip_upload records a phone clip and creates its
  // phone note.
  u.client = "phone";
  u.file_name = file.filename().string();
  if (!args.option("recorded-at").empty()) {
    // A --recorded-at value that does not parse is a usage error; leaving it out uses the upload
    // time.
    u.local_created_ms = ms_from_iso(args.option("recorded-at"));
    if (!u.local_created_ms) {
      err << "--recorded-at must be an ISO-8601 time.\n";
      return 2;
    }
  }
  StoredClip stored = store_clip_upload(context, u);
  // No client clip id is set, so each run stores a new clip and creates a new note.
  out << "Stored " << stored.clip.clip_id << " for note " << stored.clip.note_id.value_or("") << ".\n";
  return 0;
}

int set_transcript(const AdminArgs& args, Context& context, std::ostream& out, std::ostream& err) {
  if (args.positional.size() != 2) {
    err << "set-transcript needs CLIP_ID and TEXT.\n";
    return 2;
  }
  // A blank transcript is refused before any clip lookup.
  if (trim(args.positional[1]).empty()) {
    err << "The transcript is blank.\n";
    return 2;
  }
  if (!apply_transcript(context, args.positional[0], args.positional[1])) {
    err << "No such clip, or it was deleted.\n";
    return 1;
  }
  out << "Transcript stored on " << args.positional[0] << ".\n";
  return 0;
}

int purge_audio(const AdminArgs& args, Context& context, std::ostream& out, std::ostream& err) {
  // The --now flag must be given explicitly. Even with it, only clips past their purge time lose
  // their audio.
  if (!args.flag("now")) {
    err << "purge-audio runs only with --now.\n";
    return 2;
  }
  out << "Purged the audio of " << purge_expired_audio(context) << " clip(s).\n";
  return 0;
}

}  // namespace

// Each entry gives the command name, its usage line, the flags it accepts and its handler.
std::vector<AdminCommand> clips_admin_commands() {
  return {
      {"add-phone-clip",
       "add-phone-clip TEAM MEMBER FILE [--device-label LABEL] [--recorded-at ISO] --data-dir DIR",
       {},
       add_phone_clip},
      {"set-transcript", "set-transcript CLIP_ID TEXT --data-dir DIR", {}, set_transcript},
      {"purge-audio", "purge-audio --now --data-dir DIR", {"now"}, purge_audio},
  };
}

}  // namespace vms
