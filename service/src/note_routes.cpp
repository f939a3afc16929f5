// Shared notes: keyset-paged listing in change order inside a frozen window,
// compare-and-swap saves and deletes, classification.

#include <limits>

#include "change_clock.h"
#include "classifier.h"
#include "clip_links.h"
#include "completion.h"
#include "note_store.h"
#include "server.h"
#include "tag_store.h"
#include "teams.h"

namespace vms {
namespace {

// Used when no limit is sent. A sent limit is clamped to 1..kMaxPageSize, so limit=0 lists 1 note
// and limit=5000 lists 1000.
constexpr int64_t kDefaultPageSize = 200;
constexpr int64_t kMaxPageSize = 1000;
// Checked against utf8_length of rawText and body on save, and of rawText on classification.
constexpr size_t kMaxNoteText = 20000;
// Applied after trimming, so an id that is empty once trimmed, or one longer than this, gives a
// 400.
constexpr size_t kMaxNoteId = 200;
constexpr int64_t kMaxVersion = 9007199254740991;  // 2^53 - 1

// note_conflict picks one of these for a 409: the second when the stored row is a tombstone, the
// first otherwise.
const char* kNoteChanged = "This note changed on another device.";
const char* kNoteDeleted = "This note was deleted on another device.";

// Any text that ms_from_iso cannot read becomes a 400 naming the field, so callers always get a
// number.
int64_t parse_time(const std::string& text, const char* field) {
  auto ms = ms_from_iso(text);
  if (!ms) throw bad_request("Invalid " + std::string(field) + ".", field);
  return *ms;
}

// Save and delete both use the trimmed id, so " a1 " and "a1" address the same note.
std::string checked_note_id(const std::string& raw) {
  std::string id = trim(raw);
  if (id.empty() || id.size() > kMaxNoteId) throw bad_request("Invalid note id.", "noteId");
  return id;
}

// Returns one page of a team's notes in (synced_ms, note_id) order. The optional since header sets
// the lower edge and the window bound sets the upper edge. Clients send back nextCursor and
// syncWindowUpperBound from the last page, so later pages resume after the last row and stay
// inside the same window.
Reply list_notes(RequestContext& ctx) {
  Context& service = ctx.service;
  const std::string& team_id = ctx.param("teamId");
  int64_t limit = kDefaultPageSize;
  if (ctx.has_query("limit")) {
    // stoll throws on text that is not a number or is out of range. The used check catches
    // trailing text such as "10x". All of these become the same 400.
    try {
      size_t used = 0;
      std::string text = ctx.query("limit");
      limit = std::stoll(text, &used);
      if (used != text.size()) throw std::invalid_argument("limit");
    } catch (...) {
      throw bad_request("Invalid limit.", "limit");
    }
    limit = std::clamp<int64_t>(limit, 1, kMaxPageSize);
  }
  const bool has_cursor_time = ctx.has_query("cursorUpdatedAt"),
             has_cursor_id = ctx.has_query("cursorNoteId");
  // The cursor is a (time, id) pair for the row-value comparison, so half a cursor cannot position
  // a page.
  if (has_cursor_time != has_cursor_id)
    throw bad_request("Send both cursorUpdatedAt and cursorNoteId.", "cursor");
  // Stays unused without a cursor, because the query then binds the lower bound in its place.
  int64_t cursor_ms = std::numeric_limits<int64_t>::min();
  std::string cursor_id;
  if (has_cursor_time) {
    cursor_ms = parse_time(ctx.query("cursorUpdatedAt"), "cursorUpdatedAt");
    cursor_id = ctx.query("cursorNoteId");
  }
  std::optional<int64_t> since;
  // An absent or blank header means a full pull from the start of the team's notes.
  if (std::string header = trim(ctx.header("X-Vellumark-Notes-Since")); !header.empty())
    since = parse_time(header, "X-Vellumark-Notes-Since");
  std::optional<int64_t> bound;
  if (ctx.has_query("syncWindowUpperBound"))
    bound = parse_time(ctx.query("syncWindowUpperBound"), "syncWindowUpperBound");
  // The first page freezes the window at a fresh change time: every change
  // already committed is at or below it, every later one above it.
  if (!bound)
    bound = service.db.write([&](Connection& db) { return advance_change_clock(db, service.clock); });

  // Written as text: a full pull sends every note of the team.
  Reply reply;
  // Note rows, the team and the tag changes are all gathered inside this one read callback.
  reply.raw = service.db.read([&](Connection& db) {
    std::string out = "{\"notes\":[";
    // Only a capacity hint of about 1 KiB per note. The text grows as needed.
    out.reserve(static_cast<size_t>(limit) * 1024);
    std::string last_id;
    int64_t last_ms = 0, count = 0;
    bool more = false;
    {
      // The row-value bound lets each page start at its cursor in the index
      // instead of scanning from the start of the window. Without a cursor,
      // (since, "") admits every note at or after `since` (ids are never empty).
      const int64_t lower = since.value_or(std::numeric_limits<int64_t>::min());
      // The synced_ms >= ? term keeps since in force even when a cursor is present. LIMIT is
      // limit+1: the extra row only signals more and is never written. For example, with limit 200
      // and 201 matches, 200 notes go out, hasMore is true, and the cursor is the 200th note.
      Statement st = db.query(std::string("SELECT ") + kListedNoteColumns +
                                  " FROM notes WHERE team_id = ? AND (synced_ms, note_id) > (?, ?) "
                                  "AND synced_ms >= ? AND synced_ms <= ? ORDER BY synced_ms, note_id LIMIT ?",
                              team_id, has_cursor_time ? cursor_ms : lower, has_cursor_time ? cursor_id : "",
                              lower, *bound, limit + 1);
      while (st.step()) {
        // count only passes limit when the extra row arrives.
        if (++count > limit) {
          more = true;
          break;
        }
        // Every note but the first is preceded by a comma, so the array stays valid.
        if (count > 1) out.push_back(',');
        append_listed_note(out, db, team_id, st);
        // Read by position from kListedNoteColumns: column 0 is note_id and column 1 is synced_ms.
        last_id = st.text(0);
        last_ms = st.int64(1);
      }
    }
    auto team = find_team(db, team_id);
    Json cursor = nullptr;
    // Null on the last page. Otherwise it is the last note written, which the next page's
    // (synced_ms, note_id) > (?, ?) skips past.
    if (more) cursor = Json{{"noteId", last_id}, {"updatedAt", iso_from_ms(last_ms)}};
    // serverTime and syncWindowUpperBound both carry the frozen bound, so a client can pass it
    // back unchanged. Tags are limited to changes between since and the same bound.
    Json rest{{"hasMore", more},
              {"nextCursor", cursor},
              {"serverTime", iso_from_ms(*bound)},
              {"syncWindowUpperBound", iso_from_ms(*bound)},
              {"tags", tags_changed_between(db, team_id, since, *bound)},
              {"team", team ? team_brief(*team) : Json(nullptr)}};
    // The object text starts with '{'. Appending from index 1 places its members after "]," so the
    // reply is a single object: {"notes":[...],"hasMore":...}.
    std::string tail = json_text(rest);
    out += "],";
    out.append(tail, 1);  // without its opening brace
    return out;
  });
  return reply;
}

// Sends the stored note together with its version and change time, so the client can rebase its
// edit on the server's copy.
Json conflict_body(const NoteRow& stored, const char* reason) {
  return Json{{"conflict", Json{{"serverUpdatedAt", iso_from_ms(stored.synced_ms)},
                                {"serverVersion", stored.version},
                                {"reason", reason}}},
              {"note", note_json(stored)}};
}

ApiError note_conflict(const NoteRow& stored) {
  if (stored.tombstone())
    return ApiError(409, "note_deleted", kNoteDeleted, conflict_body(stored, "note-deleted"));
  return ApiError(409, "note_version_conflict", kNoteChanged, conflict_body(stored, "stale-base-version"));
}

// Absent or null means no base was given. Otherwise the value must be an integer in
// 1..kMaxVersion; 0, 2.5 and "3" all give a 400.
std::optional<int64_t> base_version(const Json& body) {
  auto it = body.find("baseVersion");
  if (it == body.end() || it->is_null()) return std::nullopt;
  // Versions stay within what a desktop's number type holds exactly.
  if (it->is_number_integer() && it->get<int64_t>() >= 1 && it->get<int64_t>() <= kMaxVersion)
    return it->get<int64_t>();
  throw bad_request("Invalid baseVersion.", "baseVersion");
}

Json string_list(const Json& body, const char* field) { return Json(json_string_list(body, field)); }

// A missing or null list becomes empty. Items must be objects, but their contents are not checked
// here.
Json reference_list(const Json& body, const char* field) {
  auto it = body.find(field);
  if (it == body.end() || it->is_null()) return Json::array();
  if (!it->is_array()) throw bad_request("Invalid " + std::string(field) + ".", field);
  for (const Json& item : *it)
    if (!item.is_object()) throw bad_request("Invalid " + std::string(field) + ".", field);
  return *it;
}

std::optional<std::string> nullable_string(const Json& body, const char* field) {
  return json_optional_string(body, field);
}

// Everything a save may change, read and checked before any storage work.
struct NotePayload {
  std::string raw_text, body, client_updated_at, created_at, completed_by, source;
  Json tag_ids, manual_tag_ids, suppressed_tag_ids, scene_refs;
  // Empty when the body omitted the field, so a save keeps the stored value. An explicit null
  // aiTagging is kept as null and overwrites the stored value.
  std::optional<Json> page_refs, ai_tagging;
  std::optional<std::string> primary_tag_id, audio_clip_id, remote_clip_status, completed_at;
  std::optional<std::string> ai_tagging_status, user_text_edited_at;
  // Two layers: an empty outer value means the field was absent (keep the stored value), and an
  // empty inner value means an explicit null (clear it).
  std::optional<std::optional<std::string>> tagging_model, tagging_prompt_version;
  Json department_completion;
  // Stays 1 when contentRevision is missing, not an integer, or below 1.
  int64_t content_revision = 1;
  std::optional<int64_t> base_version;
  // Tag entries sent with the note. They are only used to add to the team's catalog after the note
  // is stored.
  Json tags = Json::array();
};

// Every field is checked here, so a bad request throws before the write callback in save_note
// starts. Blankness is judged after trimming, so whitespace-only rawText is refused, while body
// may be empty.
NotePayload read_payload(const Json& b) {
  NotePayload p;
  p.raw_text = json_string(b, "rawText");
  if (trim(p.raw_text).empty()) throw bad_request("Notes cannot be blank.", "rawText");
  if (utf8_length(p.raw_text) > kMaxNoteText) throw bad_request("Note text is too long.", "rawText");
  p.body = json_string(b, "body");
  if (utf8_length(p.body) > kMaxNoteText) throw bad_request("Note text is too long.", "body");
  p.tag_ids = string_list(b, "tagIds");
  p.manual_tag_ids = string_list(b, "manualTagIds");
  p.suppressed_tag_ids = string_list(b, "suppressedTagIds");
  p.scene_refs = reference_list(b, "sceneRefs");
  if (b.contains("pageRefs")) p.page_refs = reference_list(b, "pageRefs");
  if (b.contains("aiTagging")) {
    const Json& ai = b["aiTagging"];
    if (!ai.is_null() && !ai.is_object()) throw bad_request("Invalid aiTagging.", "aiTagging");
    p.ai_tagging = ai;
  }
  p.primary_tag_id = nullable_string(b, "primaryTagId");
  p.audio_clip_id = nullable_string(b, "audioClipId");
  p.remote_clip_status = nullable_string(b, "remoteClipStatus");
  p.completed_at = nullable_string(b, "completedAt");
  p.completed_by = json_string(b, "completedBy");
  p.client_updated_at = json_string(b, "clientUpdatedAt");
  p.created_at = json_string(b, "createdAt");
  // Any value other than "phone" is stored as "desktop".
  p.source = json_string(b, "source") == "phone" ? "phone" : "desktop";
  if (b.contains("aiTaggingStatus")) p.ai_tagging_status = json_string(b, "aiTaggingStatus");
  if (b.contains("userTextEditedAt")) p.user_text_edited_at = json_string(b, "userTextEditedAt");
  if (b.contains("taggingModel")) p.tagging_model = nullable_string(b, "taggingModel");
  if (b.contains("taggingPromptVersion"))
    p.tagging_prompt_version = nullable_string(b, "taggingPromptVersion");
  p.department_completion = normalise_department_completion(
      b.contains("departmentCompletion") ? b["departmentCompletion"] : Json(nullptr));
  if (auto it = b.find("contentRevision");
      it != b.end() && it->is_number_integer() && it->get<int64_t>() >= 1)
    p.content_revision = it->get<int64_t>();
  p.base_version = base_version(b);
  if (auto it = b.find("tags"); it != b.end() && !it->is_null()) {
    if (!it->is_array()) throw bad_request("Invalid tags.", "tags");
    p.tags = *it;
  }
  return p;
}

// Entries that are not strings are skipped rather than refused.
std::vector<std::string> strings_of(const Json& list) {
  std::vector<std::string> out;
  for (const Json& v : list)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

CompletionFields completion_of(const NoteRow& n) {
  return CompletionFields{n.department_completion, n.completed_at, n.completed_by};
}

// Decides whether a save counts as an edit. Completion, clip status, tagging status and model, and
// timestamps are not compared, so changing only those does not need canEditNotes.
bool content_differs(const NoteRow& a, const NoteRow& b) {
  return a.raw_text != b.raw_text || a.body != b.body || a.tag_ids != b.tag_ids ||
         a.manual_tag_ids != b.manual_tag_ids || a.suppressed_tag_ids != b.suppressed_tag_ids ||
         a.primary_tag_id != b.primary_tag_id || a.scene_refs != b.scene_refs || a.page_refs != b.page_refs ||
         a.ai_tagging != b.ai_tagging || a.audio_clip_id != b.audio_clip_id;
}

// Which capability this change needs, judged against the stored row.
void check_change_permission(const RequestContext& ctx, const std::optional<NoteRow>& stored,
                             const NoteRow& next) {
  // No stored row means this save creates the note.
  if (!stored) {
    ctx.require(Capability::canCreateNotes, "Your role cannot create notes.");
    return;
  }
  if (content_differs(*stored, next)) {
    ctx.require(Capability::canEditNotes, "Your role cannot edit notes.");
    return;
  }
  // Completion is only judged when content is unchanged. A single save may need both
  // canCompleteNotes and canRestoreNotes.
  auto before_ids = completion_tag_ids(strings_of(stored->tag_ids), stored->primary_tag_id);
  auto after_ids = completion_tag_ids(strings_of(next.tag_ids), next.primary_tag_id);
  CompletionChange change =
      completion_change(completion_of(*stored), before_ids, completion_of(next), after_ids);
  if (change.completes) ctx.require(Capability::canCompleteNotes, "Your role cannot complete notes.");
  if (change.reopens) ctx.require(Capability::canRestoreNotes, "Your role cannot restore notes.");
}

// Creates or replaces a note with a compare-and-swap on version. An existing note must be sent
// with baseVersion equal to its stored version, or the save fails with a 409 carrying the stored
// note.
Reply save_note(RequestContext& ctx) {
  Context& service = ctx.service;
  const Caller& caller = ctx.who();
  const std::string& team_id = ctx.param("teamId");
  const std::string note_id = checked_note_id(ctx.param("noteId"));
  NotePayload p = read_payload(ctx.body());
  // The PUT route checks no capability itself. A caller with none of these four is refused here,
  // with the create or edit message chosen by whether the note exists.
  const bool may_write_at_all =
      caller.can(Capability::canCreateNotes) || caller.can(Capability::canEditNotes) ||
      caller.can(Capability::canCompleteNotes) || caller.can(Capability::canRestoreNotes);

  bool created = false;
  NoteRow saved = service.db.write([&](Connection& db) {
    std::optional<NoteRow> stored = load_note(db, team_id, note_id);
    if (!may_write_at_all) {
      ctx.require(stored ? Capability::canEditNotes : Capability::canCreateNotes,
                  stored ? "Your role cannot edit notes." : "Your role cannot create notes.");
    }
    // Tombstones refuse every save. A missing baseVersion against an existing note is also a
    // conflict, because an empty optional never equals a stored version.
    if (stored && (stored->tombstone() || p.base_version != stored->version)) throw note_conflict(*stored);

    NoteRow next = stored.value_or(NoteRow{});
    created = !stored;
    if (created) {
      next.team_id = team_id;
      next.note_id = note_id;
      // A new note starts at the client's baseVersion, or 0, and the increment below adds 1. So a
      // first save without a base gets version 1, and one with base 4 gets version 5.
      next.version = p.base_version.value_or(0);
      auto created_ms = ms_from_iso(p.created_at);
      // A createdAt that is missing or unreadable falls back to the server's current time.
      next.created_at = iso_from_ms(created_ms.value_or(service.clock.now_ms()));
      next.submitter_member_id = caller.member_id;
      next.submitter_name = caller.display_name;
      next.device_label = caller.device_label;
    }
    next.raw_text = p.raw_text;
    next.body = p.body;
    next.tag_ids = p.tag_ids;
    next.manual_tag_ids = p.manual_tag_ids;
    next.suppressed_tag_ids = p.suppressed_tag_ids;
    next.primary_tag_id = p.primary_tag_id;
    next.scene_refs = p.scene_refs;
    if (p.page_refs) next.page_refs = *p.page_refs;
    if (p.ai_tagging) next.ai_tagging = *p.ai_tagging;
    if (p.ai_tagging_status) next.ai_tagging_status = *p.ai_tagging_status;
    if (p.tagging_model) next.tagging_model = *p.tagging_model;
    if (p.tagging_prompt_version) next.tagging_prompt_version = *p.tagging_prompt_version;
    if (p.user_text_edited_at) next.user_text_edited_at = *p.user_text_edited_at;
    next.client_updated_at = p.client_updated_at;
    next.content_revision = p.content_revision;
    next.source = p.source;
    next.audio_clip_id = p.audio_clip_id;
    // Completion is recomputed from the department map against the tags being saved, so it follows
    // the new tag set rather than the stored one.
    CompletionFields completion = completion_fields(p.department_completion, strings_of(next.tag_ids),
                                                    next.primary_tag_id, p.completed_at, p.completed_by);
    next.department_completion = completion.map;
    next.completed_at = completion.completed_at;
    next.completed_by = completion.completed_by;
    // A finished clip's outcome outranks what a desktop last saw.
    std::optional<std::string> final_status;
    if (next.audio_clip_id) final_status = finished_clip_status(db, team_id, *next.audio_clip_id);
    next.remote_clip_status = final_status ? final_status : p.remote_clip_status;

    // Runs once next is fully built, so the check compares the stored row with exactly what would
    // be written. A refusal throws before store_note is reached.
    check_change_permission(ctx, stored, next);

    next.version += 1;
    // The new change time is what list_notes orders and windows on.
    next.synced_ms = advance_change_clock(db, service.clock);
    next.last_writer_member_id = caller.member_id;
    next.last_writer_device_id = caller.device_id;
    store_note(db, next);
    if (next.audio_clip_id) link_clip_to_note(db, team_id, *next.audio_clip_id, note_id);
    // A save never refuses for its tag payloads; a caller who may not write
    // the catalog just adds nothing to it.
    if (caller.can(tag_write_capability(service.settings)))
      create_tags_from_note_payloads(db, service.clock, team_id, p.tags);
    return next;
  });
  Reply reply;
  // 201 when this save created the note, 200 when it replaced one.
  reply.status = created ? 201 : 200;
  reply.body = Json{{"note", note_json(saved)}};
  return reply;
}

// Replaces a note with a tombstone that keeps only its identity, version, creation time, clip id,
// source and submitter. Deleting a note that is already a tombstone returns the stored tombstone
// with no version check and no new change time.
Reply delete_note(RequestContext& ctx) {
  Context& service = ctx.service;
  const Caller& caller = ctx.who();
  const std::string& team_id = ctx.param("teamId");
  const std::string note_id = checked_note_id(ctx.param("noteId"));
  const Json& body = ctx.body();
  const std::optional<int64_t> base = base_version(body);
  std::optional<std::string> client_deleted_at = json_optional_string(body, "clientDeletedAt");

  NoteRow tomb = service.db.write([&](Connection& db) {
    std::optional<NoteRow> stored = load_note(db, team_id, note_id);
    if (stored && stored->tombstone()) return *stored;
    // Unlike a save, a delete without baseVersion skips the version check.
    if (stored && base && *base != stored->version) throw note_conflict(*stored);
    NoteRow t;
    t.team_id = team_id;
    t.note_id = note_id;
    if (stored) {
      t.version = stored->version + 1;
      t.created_at = stored->created_at;
      t.audio_clip_id = stored->audio_clip_id;
      t.source = stored->source;
      t.submitter_member_id = stored->submitter_member_id;
    } else {
      // A note that was never stored still gets a tombstone, so other devices learn of the delete.
      // For example, baseVersion 3 gives version 4, and no base gives version 1.
      t.version = base ? *base + 1 : 1;
    }
    t.synced_ms = advance_change_clock(db, service.clock);
    // The deletion time equals the change time of this write.
    t.deleted_ms = t.synced_ms;
    if (!stored) t.created_at = iso_from_ms(t.synced_ms);
    t.client_deleted_at = client_deleted_at;
    t.last_writer_member_id = caller.member_id;
    t.last_writer_device_id = caller.device_id;
    store_note(db, t);
    // Any lock rows for the note are removed in the same write.
    db.run("DELETE FROM note_locks WHERE team_id = ? AND note_id = ?", team_id, note_id);
    // The tombstone keeps the stored audio_clip_id so the linked clip can be removed here.
    if (t.audio_clip_id) delete_clip_of_note(db, service, team_id, *t.audio_clip_id);
    return t;
  });
  Reply reply;
  reply.body = Json{{"note", note_json(tomb)}};
  return reply;
}

// Classifies the text against the team's live tags without storing anything. The reply always
// reports queued false and status done.
Reply classify_note(RequestContext& ctx) {
  Context& service = ctx.service;
  const Json& body = ctx.body();
  const std::string raw_text = json_string(body, "rawText");
  if (trim(raw_text).empty()) throw bad_request("Note text is required for classification.", "rawText");
  if (utf8_length(raw_text) > kMaxNoteText) throw bad_request("Note text is too long.", "rawText");
  // Echoed back exactly as sent, of any JSON type. tagging_result instead receives an integer,
  // with 1 used for a value that is not an integer.
  Json revision = body.contains("contentRevision") && !body["contentRevision"].is_null()
                      ? body["contentRevision"]
                      : Json(1);
  const std::string& team_id = ctx.param("teamId");
  auto tags = service.db.read([&](Connection& db) { return live_team_tags(db, team_id); });
  auto matches = classify_text(raw_text, tags);
  int64_t numeric_revision = revision.is_number_integer() ? revision.get<int64_t>() : 1;
  Reply reply;
  reply.body = Json{{"contentRevision", revision},
                    {"noteId", json_string(body, "noteId")},
                    {"queued", false},
                    {"taggingStatus", "done"},
                    {"aiTaggingStatus", "done"},
                    {"aiTagging", tagging_result(matches, service.clock.now_ms(), numeric_revision)},
                    {"taggingModel", kClassifierModel},
                    {"taggingPromptVersion", kClassifierRulesVersion},
                    {"taggedBy", kClassifierName}};
  return reply;
}

}  // namespace

// Listing and saving use default route access. Classifying requires canEditNotes and deleting
// requires canDeleteNotes before the handler runs.
void register_note_routes(Server& server) {
  server.add(Route{"GET", "/teams/{teamId}/notes", RouteAccess{}, ErrorFamily::team, list_notes});
  server.add(Route{"POST", "/teams/{teamId}/notes/classify",
                   RouteAccess{true, Capability::canEditNotes, "This role cannot classify note edits."},
                   ErrorFamily::team, classify_note});
  // Which capability a save needs depends on the stored note; the handler checks.
  server.add(Route{"PUT", "/teams/{teamId}/notes/{noteId}", RouteAccess{}, ErrorFamily::team, save_note});
  server.add(Route{"DELETE", "/teams/{teamId}/notes/{noteId}",
                   RouteAccess{true, Capability::canDeleteNotes, "Your role cannot delete notes."},
                   ErrorFamily::team, delete_note});
}

}  // namespace vms
