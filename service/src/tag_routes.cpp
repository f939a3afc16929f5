// Team tags: listing by change time, compare-and-swap saves with a replay
// check, tombstones.

#include "change_clock.h"
#include "server.h"
#include "tag_store.h"

namespace vms {
namespace {

const char* kTagDenial = "Your role cannot edit tags.";

void require_tag_writer(const RequestContext& ctx) {
  ctx.require(tag_write_capability(ctx.service.settings), kTagDenial);
}

// Trims first, then rejects ids that are empty or longer than 200 bytes; size counts bytes, not
// characters.
std::string checked_tag_id(const std::string& raw) {
  std::string id = trim(raw);
  if (id.empty() || id.size() > 200) throw bad_request("Invalid tag id.", "id");
  return id;
}

// Absent or null means no base version. Otherwise the value must be an integer from 1 to 2^53 − 1,
// the largest integer a double holds exactly, so 0, negatives, fractions and strings all give a
// 400.
std::optional<int64_t> tag_base_version(const Json& body) {
  auto it = body.find("baseVersion");
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (it->is_number_integer() && it->get<int64_t>() >= 1 && it->get<int64_t>() <= 9007199254740991LL)
    return it->get<int64_t>();
  throw bad_request("Invalid baseVersion.", "baseVersion");
}

// Builds the 409 reply: the conflict reason plus the stored version, sync time and tag, each null
// when no row exists.
ApiError tag_conflict(const char* reason, const char* text, const std::optional<TagRow>& stored) {
  Json conflict{{"reason", reason},
                {"serverVersion", stored ? Json(stored->version) : Json(nullptr)},
                {"serverUpdatedAt", stored ? Json(iso_from_ms(stored->synced_ms)) : Json(nullptr)}};
  return ApiError(409, "tag_version_conflict", text,
                  Json{{"conflict", conflict}, {"tag", stored ? tag_json(*stored) : Json(nullptr)}});
}

Reply list_tags(RequestContext& ctx) {
  Context& service = ctx.service;
  std::optional<int64_t> since;
  if (std::string text = trim(ctx.query("since")); !text.empty()) {
    since = ms_from_iso(text);
    if (!since) throw bad_request("Invalid since.", "since");
  }
  // The reported time comes from the change clock, so a client that pulls
  // from it next time misses nothing written after this answer.
  int64_t now = service.db.write([&](Connection& db) { return advance_change_clock(db, service.clock); });
  Reply reply;
  // Rows with synced_ms after now are excluded, so a write that lands between the two transactions
  // appears in the next pull instead.
  reply.body = service.db.read([&](Connection& db) {
    return Json{{"tags", tags_changed_between(db, ctx.param("teamId"), since, now)},
                {"serverTime", iso_from_ms(now)}};
  });
  return reply;
}

TagDefinition read_definition(const Json& body, const std::string& tag_id) {
  // An id in the body is optional, but when given it must match the path id after trimming.
  if (auto id = json_optional_string(body, "id"); id && trim(*id) != tag_id)
    throw bad_request("Tag id does not match.", "id");
  TagDefinition def;
  def.id = tag_id;
  def.name = trim(json_string(body, "name"));
  if (def.name.empty()) throw bad_request("Tag name is required.", "name");
  if (utf8_length(def.name) > 60) throw bad_request("Tag names must be 60 characters or fewer.", "name");
  def.aliases = json_string_list(body, "aliases");
  def.color = json_string(body, "color");
  def.assigned_members = json_string_list(body, "assignedTeamMembers");
  // The single assignedTeamMember field is read only when the list gives no names.
  if (def.assigned_members.empty()) {
    std::string single = json_string(body, "assignedTeamMember");
    if (!single.empty()) def.assigned_members.push_back(single);
  }
  def.prefix_only = json_bool(body, "prefixOnly", false);
  normalise_tag(def);
  // The cap of 20 is checked after normalisation, so blank entries and case-insensitive duplicates
  // do not count towards it.
  if (def.assigned_members.size() > kMaxAssignedMembers)
    throw bad_request("A tag can list at most 20 team members.", "assignedTeamMembers");
  if (is_retired_tag_id(tag_id)) throw bad_request("This tag id is retired.", "id");
  return def;
}

Reply save_tag(RequestContext& ctx) {
  require_tag_writer(ctx);
  Context& service = ctx.service;
  const std::string& team_id = ctx.param("teamId");
  const std::string tag_id = checked_tag_id(ctx.param("tagId"));
  const Json& body = ctx.body();
  TagDefinition def = read_definition(body, tag_id);
  const std::optional<int64_t> base = tag_base_version(body);
  std::optional<int64_t> sent_updated;
  if (auto text = json_optional_string(body, "updatedAt")) sent_updated = ms_from_iso(*text);

  // Stays 200 for updates and replays; only a newly created row sets 201.
  int status = 200;
  TagRow saved = service.db.write([&](Connection& db) {
    std::optional<TagRow> stored = load_tag(db, team_id, tag_id);
    TagRow next;
    // No row creates version 1 unless a base was sent; a tombstone is revived at version plus one
    // unless a base was sent; a matching base updates to version plus one; anything else is either
    // a replay or a conflict.
    if (!stored) {
      if (base) throw tag_conflict("server-tag-missing", "This tag no longer exists on the server.", stored);
      next.team_id = team_id;
      next.position = next_tag_position(db, team_id);
      next.version = 1;
      status = 201;
    } else if (stored->tombstone()) {
      if (base) throw tag_conflict("server-tag-deleted", "This tag was deleted on another desktop.", stored);
      next = *stored;
      next.version = stored->version + 1;
      next.deleted_ms.reset();
    } else if (base && *base == stored->version) {
      next = *stored;
      next.version = stored->version + 1;
    } else {
      // A retried write whose answer was lost, or a request for exactly what
      // is stored, is answered with the stored tag.
      bool same = stored->def == def;
      // Example: the client sent base 3, the server stored version 4, and the answer was lost.
      // Resending the same body finds version 4 = 3 + 1 with an equal definition and gets that row
      // back. Without a base, an identical version 1 counts as a replayed create.
      bool replay = same && ((base && stored->version == *base + 1) || (!base && stored->version == 1));
      if (replay) return *stored;
      throw tag_conflict("stale-base-version", "This tag changed on another desktop.", stored);
    }
    next.def = def;
    next.synced_ms = advance_change_clock(db, service.clock);
    // updated_ms never moves backwards on an existing row: with stored 1000 and a sent updatedAt
    // of 900 it becomes 1001. Without updatedAt, an existing row gets that floor and a new row
    // gets the sync time.
    int64_t floor = stored ? stored->updated_ms + 1 : 0;
    next.updated_ms = std::max(sent_updated.value_or(stored ? floor : next.synced_ms), floor);
    store_tag(db, next);
    return next;
  });
  Reply reply;
  reply.status = status;
  reply.body = Json{{"tag", tag_json(saved)}};
  return reply;
}

Reply delete_tag(RequestContext& ctx) {
  require_tag_writer(ctx);
  Context& service = ctx.service;
  const std::string& team_id = ctx.param("teamId");
  const std::string tag_id = checked_tag_id(ctx.param("tagId"));
  const Json& body = ctx.body();
  const std::optional<int64_t> base = tag_base_version(body);
  std::optional<int64_t> sent_deleted;
  if (auto text = json_optional_string(body, "deletedAt")) sent_deleted = ms_from_iso(*text);

  TagRow tomb = service.db.write([&](Connection& db) {
    std::optional<TagRow> stored = load_tag(db, team_id, tag_id);
    // Deleting a tombstone returns it unchanged, whatever base was sent, so repeated deletes are
    // harmless.
    if (stored && stored->tombstone()) return *stored;
    // Without a base the delete goes ahead over any live version.
    if (stored && base && *base != stored->version)
      throw tag_conflict("stale-base-version", "This tag changed on another desktop.", stored);
    TagRow t;
    if (stored) {
      t = *stored;
      t.version = stored->version + 1;
    } else {
      t.team_id = team_id;
      t.def.id = tag_id;
      t.position = next_tag_position(db, team_id);
      t.version = 1;
    }
    t.synced_ms = advance_change_clock(db, service.clock);
    // deleted_ms is always the server's sync time, while updated_ms may come from the client's
    // deletedAt, floored as in save_tag.
    t.deleted_ms = t.synced_ms;
    int64_t floor = stored ? stored->updated_ms + 1 : 0;
    t.updated_ms = std::max(sent_deleted.value_or(t.synced_ms), floor);
    store_tag(db, t);
    return t;
  });
  Reply reply;
  reply.body = Json{{"tag", tag_json(tomb)}};
  return reply;
}

}  // namespace

void register_tag_routes(Server& server) {
  server.add(Route{"GET", "/teams/{teamId}/tags", RouteAccess{}, ErrorFamily::team, list_tags});
  // The writer capability depends on a setting; the handlers check it.
  server.add(Route{"PUT", "/teams/{teamId}/tags/{tagId}", RouteAccess{}, ErrorFamily::team, save_tag});
  server.add(Route{"DELETE", "/teams/{teamId}/tags/{tagId}", RouteAccess{}, ErrorFamily::team, delete_tag});
}

}  // namespace vms
