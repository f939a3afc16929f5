/*
 * Reads and writes tag rows on a connection the caller provides, so the caller owns the
 * transaction. kTagColumns fixes a column order that tag_from decodes by index, and store_tag
 * upserts a whole row. tag_json shapes a row for the API, with less for tombstones.
 * tags_changed_between serves listings either as a delta by sync time or as a full snapshot.
 * create_tags_from_note_payloads adds tags found in note payloads and leaves existing rows alone.
 */
#include "tag_store.h"

#include <limits>

#include "change_clock.h"

namespace vms {
namespace {

// This order must match the indices in tag_from: 0 to 5 hold the definition for tag_from_columns,
// then team_id through deleted_ms sit at 6 to 11.
const char* kTagColumns =
    "SELECT tag_id, name, aliases, color, assigned_members, prefix_only, team_id, position, updated_ms, "
    "version, "
    "synced_ms, deleted_ms FROM tags ";

TagRow tag_from(Statement& st) {
  TagRow t;
  t.def = tag_from_columns(st, 0);
  t.team_id = st.text(6);
  t.position = st.int64(7);
  t.updated_ms = st.int64(8);
  t.version = st.int64(9);
  t.synced_ms = st.int64(10);
  t.deleted_ms = st.int64_or_null(11);
  return t;
}

}  // namespace

std::optional<TagRow> load_tag(Connection& db, const std::string& team_id, const std::string& tag_id) {
  Statement st = db.query(std::string(kTagColumns) + "WHERE team_id = ? AND tag_id = ?", team_id, tag_id);
  if (!st.step()) return std::nullopt;
  return tag_from(st);
}

void store_tag(Connection& db, const TagRow& t) {
  // Replaces the whole row, so every field must already be set, position and deleted_ms included;
  // a null deleted_ms makes the tag live.
  db.run(
      "INSERT OR REPLACE INTO tags (team_id, tag_id, position, name, aliases, color, assigned_members, "
      "prefix_only, "
      "updated_ms, version, synced_ms, deleted_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      t.team_id, t.def.id, t.position, t.def.name, json_text(Json(t.def.aliases)), t.def.color,
      json_text(Json(t.def.assigned_members)), t.def.prefix_only, t.updated_ms, t.version, t.synced_ms,
      t.deleted_ms);
}

int64_t next_tag_position(Connection& db, const std::string& team_id) {
  // Positions only grow, and tombstones count too: with positions 1, 2 and 5 the next is 6; a team
  // with no tags starts at 1.
  Statement st = db.query("SELECT COALESCE(MAX(position), 0) + 1 FROM tags WHERE team_id = ?", team_id);
  return st.step() ? st.int64(0) : 1;
}

Json tag_json(const TagRow& t) {
  const std::string synced = iso_from_ms(t.synced_ms);
  const std::string updated = iso_from_ms(t.updated_ms);
  // Tombstones carry only id, name, version and times, without aliases, colour or members.
  if (t.tombstone()) {
    return Json{{"id", t.def.id},     {"name", t.def.name},   {"version", t.version},
                {"syncedAt", synced}, {"updatedAt", updated}, {"deletedAt", iso_from_ms(*t.deleted_ms)}};
  }
  return Json{{"id", t.def.id},
              {"name", t.def.name},
              {"aliases", t.def.aliases},
              {"color", t.def.color},
              {"assignedTeamMembers", t.def.assigned_members},
              {"assignedTeamMember", t.def.assigned_members.empty() ? "" : t.def.assigned_members.front()},
              {"prefixOnly", t.def.prefix_only},
              {"updatedAt", updated},
              {"syncedAt", synced},
              {"version", t.version},
              {"deletedAt", nullptr}};
}

Json tags_changed_between(Connection& db, const std::string& team_id, std::optional<int64_t> since,
                          std::optional<int64_t> until) {
  Json out = Json::array();
  // No until means no upper bound.
  const int64_t upper = until.value_or(std::numeric_limits<int64_t>::max());
  // With since, this is a delta: rows synced in the range since to upper, tombstones included, in
  // sync order. Both ends are inclusive, so a row synced exactly at the previous serverTime is
  // sent again.
  if (since) {
    Statement st =
        db.query(std::string(kTagColumns) +
                     "WHERE team_id = ? AND synced_ms >= ? AND synced_ms <= ? ORDER BY synced_ms, tag_id",
                 team_id, *since, upper);
    while (st.step()) out.push_back(tag_json(tag_from(st)));
    return out;
  }
  // Without since, this is a full snapshot: live tags first in position order, then tombstones.
  Statement st = db.query(std::string(kTagColumns) +
                              "WHERE team_id = ? AND synced_ms <= ? "
                              "ORDER BY deleted_ms IS NOT NULL, position, tag_id",
                          team_id, upper);
  while (st.step()) out.push_back(tag_json(tag_from(st)));
  return out;
}

Capability tag_write_capability(const ServiceSettings& settings) {
  // The setting decides whether tag writes need team-management rights or only note-editing
  // rights.
  return settings.tags_need_manage_team ? Capability::canManageTeam : Capability::canEditNotes;
}

void create_tags_from_note_payloads(Connection& db, const Clock& clock, const std::string& team_id,
                                    const Json& payloads) {
  // A non-array, and any entry without string id and name fields, is skipped silently.
  if (!payloads.is_array()) return;
  for (const Json& p : payloads) {
    if (!p.is_object() || !p.contains("id") || !p["id"].is_string() || !p.contains("name") ||
        !p["name"].is_string())
      continue;
    TagRow t;
    t.team_id = team_id;
    t.def.id = trim(p["id"].get<std::string>());
    t.def.name = trim(p["name"].get<std::string>());
    // Applies the same limits as the tag routes, ids of at most 200 bytes and names of at most 60
    // characters; ids containing a slash and retired ids are skipped too.
    if (t.def.id.empty() || t.def.id.size() > 200 || t.def.name.empty() || utf8_length(t.def.name) > 60)
      continue;
    if (t.def.id.find('/') != std::string::npos || is_retired_tag_id(t.def.id)) continue;
    // An existing row, live or tombstoned, is never overwritten, so a note cannot revive a deleted
    // tag.
    if (load_tag(db, team_id, t.def.id)) continue;
    if (p.contains("aliases") && p["aliases"].is_array())
      for (const Json& a : p["aliases"])
        if (a.is_string()) t.def.aliases.push_back(a.get<std::string>());
    if (p.contains("color") && p["color"].is_string()) t.def.color = p["color"].get<std::string>();
    if (p.contains("prefixOnly") && p["prefixOnly"].is_boolean())
      t.def.prefix_only = p["prefixOnly"].get<bool>();
    normalise_tag(t.def);
    t.position = next_tag_position(db, team_id);
    t.version = 1;
    // Each created tag takes its own change-clock value; a payload updatedAt is used when it
    // parses, otherwise the sync time.
    t.synced_ms = advance_change_clock(db, clock);
    auto updated = p.contains("updatedAt") && p["updatedAt"].is_string()
                       ? ms_from_iso(p["updatedAt"].get<std::string>())
                       : std::nullopt;
    t.updated_ms = updated.value_or(t.synced_ms);
    store_tag(db, t);
  }
}

}  // namespace vms
