// The audio clip calls: upload (repeat-safe by client clip id), list,
// download, delete.

#include <cmath>
#include <fstream>
#include <iterator>

#include "api_error.h"
#include "clips.h"
#include "clock.h"
#include "processing.h"
#include "server.h"

namespace vms {
namespace {

// Bundles a status and a JSON body into a Reply, with nothing else set.
Reply json_reply(int status, Json body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Trims the header and treats a blank or whitespace-only value as absent, so callers can test the
// result directly.
std::optional<std::string> nonblank_header(RequestContext& ctx, const char* name) {
  std::string v = trim(ctx.header(name));
  return v.empty() ? std::nullopt : std::optional<std::string>(v);
}

Reply upload_clip(RequestContext& ctx) {
  const Caller& caller = ctx.who();
  const auto clip_header = nonblank_header(ctx, "X-Vellumark-Client-Clip-Id");
  const auto idempotency = nonblank_header(ctx, "Idempotency-Key");
  // Either header may carry the client clip id; when both are present they must agree, or the
  // request is refused with 400.
  if (clip_header && idempotency && *clip_header != *idempotency)
    throw bad_request("Idempotency-Key must match X-Vellumark-Client-Clip-Id.", "Idempotency-Key");
  // The clip-id header wins and Idempotency-Key is the fallback; with neither present, no repeat
  // check is made and every upload makes a new clip.
  const auto client_clip_id = clip_header ? clip_header : idempotency;
  if (client_clip_id && client_clip_id->size() > 200)
    throw bad_request("The client clip id is too long.", "X-Vellumark-Client-Clip-Id");

  // A journal retry after a lost answer gets the first clip back, whatever it sends now.
  if (client_clip_id) {
    auto existing = ctx.service.db.read(
        [&](Connection& db) { return load_clip_by_client_id(db, caller.team_id, *client_clip_id); });
    // This answer comes before any check of the body or its type, so even an empty retry gets the
    // stored clip, with 200 rather than 201.
    if (existing) return json_reply(200, Json{{"clip", clip_json(*existing)}});
  }

  ClipUpload u;
  u.content_type = accepted_audio_type(ctx.header("Content-Type"));
  // accepted_audio_type gives an empty string for a type it does not accept, which is answered
  // with 415.
  if (u.content_type.empty()) throw ApiError(415, "unsupported_audio_format", "Unsupported audio format.");
  const std::string& bytes = ctx.raw_body();
  if (bytes.empty()) throw ApiError(400, "empty_audio", "The uploaded audio is empty.");
  if (bytes.size() > kMaxAudioBytes)
    throw ApiError(413, "audio_too_large", "This recording is too large to upload.");
  // A declared size must be all digits and equal the body length: "12abc" parses 12 but uses only
  // 2 of its 5 characters, so it is refused, and text stoull cannot read ends up as a mismatch
  // through the catch.
  if (auto declared = nonblank_header(ctx, "X-Vellumark-Clip-Size-Bytes")) {
    bool matches = false;
    try {
      size_t used = 0;
      matches = std::stoull(*declared, &used) == bytes.size() && used == declared->size();
    } catch (...) {
    }
    if (!matches) throw ApiError(400, "audio_size_mismatch", "Uploaded audio size does not match.");
  }
  u.team_id = caller.team_id;
  u.uploader_member_id = caller.member_id;
  u.uploader_name = caller.display_name;
  u.device_label = caller.device_label;
  u.device_id = caller.device_id;
  u.client = trim(ctx.header("X-Vellumark-Client"));
  u.client_clip_id = client_clip_id;
  u.note_id = nonblank_header(ctx, "X-Vellumark-Note-Id");
  if (u.note_id && u.note_id->size() > 200) throw bad_request("Note id is too long.", "X-Vellumark-Note-Id");
  u.file_name = ctx.header("X-Vellumark-File-Name");
  if (auto duration = nonblank_header(ctx, "X-Vellumark-Duration-Seconds")) {
    try {
      // stod reads a leading number and ignores the rest, so "12.5s" gives 12.5; text it cannot
      // read at all gives 0 instead of refusing the upload.
      u.duration_seconds = std::stod(*duration);
    } catch (...) {
      u.duration_seconds = 0;
    }
  }
  if (auto created = nonblank_header(ctx, "X-Vellumark-Local-Created-At"))
    u.local_created_ms = ms_from_iso(*created);
  u.bytes = bytes;

  StoredClip stored = store_clip_upload(ctx.service, u);
  // Only a clip the store reports as new wakes the processor and gets 201; otherwise the stored
  // clip is returned with 200.
  if (stored.created) ClipProcessor::notify();
  return json_reply(stored.created ? 201 : 200, Json{{"clip", clip_json(stored.clip)}});
}

Reply list_clips(RequestContext& ctx) {
  const std::string& team_id = ctx.who().team_id;
  Json clips = Json::array();
  ctx.service.db.read([&](Connection& db) {
    // The 500 most recent, handed out oldest first.
    Statement st = db.query(
        "SELECT clip_id FROM audio_clips WHERE team_id = ? AND deleted_ms IS NULL "
        "ORDER BY uploaded_ms DESC, clip_id DESC LIMIT 500",
        team_id);
    // Ids are read in full before any clip is loaded, and every load happens in the same read
    // snapshot; an id that load_clip cannot find is skipped.
    std::vector<std::string> ids;
    while (st.step()) ids.push_back(st.text(0));
    for (auto it = ids.rbegin(); it != ids.rend(); ++it)
      if (auto clip = load_clip(db, team_id, *it)) clips.push_back(clip_json(*clip));
  });
  // serverTime comes from the service clock, so under a test clock it follows that clock.
  return json_reply(200, Json{{"clips", clips}, {"serverTime", iso_from_ms(ctx.service.clock.now_ms())}});
}

// A quoted header parameter cannot carry quotes, backslashes or bytes outside
// printable ASCII; the full name travels percent-encoded beside it.
std::string content_disposition(const std::string& name) {
  std::string ascii, encoded;
  for (unsigned char c : name) {
    // The plain filename keeps printable ASCII other than quote and backslash, writing '_' for
    // anything else, one per byte.
    ascii.push_back(c >= 0x20 && c < 0x7f && c != '"' && c != '\\' ? static_cast<char>(c) : '_');
    // The encoded form keeps letters, digits, '.', '-' and '_' and escapes every other byte: "my
    // clip.m4a" becomes "my%20clip.m4a".
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      encoded.push_back(static_cast<char>(c));
    } else {
      // Four bytes fit "%XX" and its terminator.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      encoded += hex;
    }
  }
  // An empty name still yields "clip" in both parameters.
  if (ascii.empty()) ascii = "clip";
  return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + (encoded.empty() ? "clip" : encoded);
}

Reply download_clip(RequestContext& ctx) {
  const std::string& team_id = ctx.who().team_id;
  auto clip =
      ctx.service.db.read([&](Connection& db) { return load_clip(db, team_id, ctx.param("clipId")); });
  // A deleted clip answers exactly as a missing one does, with 404.
  if (!clip || clip->deleted_ms) throw not_found("Audio clip not found.");
  if (clip->audio_expired_ms) throw ApiError(410, "audio_expired", "Audio expired.");
  auto audio = ctx.service.db.audio().get(team_id, clip->clip_id);
  // A clip row whose audio the store cannot return is also answered 404.
  if (!audio) throw not_found("Audio clip not found.");
  Reply r;
  r.raw = std::move(*audio);
  r.content_type = clip->content_type;
  r.headers = {
      {"Content-Disposition", content_disposition(clip->file_name.empty() ? clip->clip_id : clip->file_name)},
      {"Cache-Control", "private, no-store"}};
  return r;
}

Reply delete_clip_route(RequestContext& ctx) {
  const std::string& team_id = ctx.who().team_id;
  // clientDeletedAt is optional and passed to delete_clip as it stands, inside one write
  // transaction.
  auto client_deleted_at = json_optional_string(ctx.body(), "clientDeletedAt");
  auto deleted = ctx.service.db.write([&](Connection& db) {
    return delete_clip(db, ctx.service, team_id, ctx.param("clipId"), client_deleted_at);
  });
  // When delete_clip returns nothing, the reply still has status 200, with a null clip.
  return json_reply(200, Json{{"clip", deleted ? clip_json(*deleted) : Json(nullptr)}});
}

}  // namespace

void register_clips_routes(Server& server) {
  // List and download share canDownloadClips and this denial text; upload needs canUploadAudio and
  // delete needs canDeleteNotes.
  const char* kDownloadDenied = "Phone clip downloads are not enabled for this role.";
  server.add(Route{"POST", "/teams/{teamId}/audio-clips",
                   RouteAccess{true, Capability::canUploadAudio, "Recording is not enabled for this role."},
                   ErrorFamily::team, upload_clip, true});
  server.add(Route{"GET", "/teams/{teamId}/audio-clips",
                   RouteAccess{true, Capability::canDownloadClips, kDownloadDenied}, ErrorFamily::team,
                   list_clips});
  server.add(Route{"GET", "/teams/{teamId}/audio-clips/{clipId}/content",
                   RouteAccess{true, Capability::canDownloadClips, kDownloadDenied}, ErrorFamily::team,
                   download_clip});
  server.add(Route{"DELETE", "/teams/{teamId}/audio-clips/{clipId}",
                   RouteAccess{true, Capability::canDeleteNotes, "This role cannot delete note audio."},
                   ErrorFamily::team, delete_clip_route});
}

}  // namespace vms
