/*
 * Parses the built-in tag catalog JSON once, on first use, into default tags and retired ids, and
 * provides the normalisation, row decoding and seeding that the tag routes and tag store build on.
 * The parsed catalog is a function-local static, so initialisation happens once even with
 * concurrent callers, and each caller gets a reference to the same data.
 */
#include "tag_catalog.h"

#include <algorithm>

#include "change_clock.h"
#include "clock.h"
#include "default_tag_catalog_json.h"

namespace vms {
namespace {

struct Catalog {
  std::vector<TagDefinition> tags;
  std::vector<std::string> retired;
};

const Catalog& catalog() {
  static const Catalog parsed = [] {
    Catalog c;
    Json doc = Json::parse(kDefaultTagCatalogJson);
    for (const Json& t : doc.at("tags")) {
      TagDefinition tag;
      tag.id = t.at("id").get<std::string>();
      tag.name = t.at("name").get<std::string>();
      // Missing keys fall back to graphite, not prefix-only, and no aliases; each tag is
      // normalised before it is kept.
      tag.color = t.value("color", "graphite");
      tag.prefix_only = t.value("prefixOnly", false);
      tag.aliases = t.value("aliases", std::vector<std::string>{});
      normalise_tag(tag);
      c.tags.push_back(std::move(tag));
    }
    // An absent deprecatedTagIds list means no id is retired.
    c.retired = doc.value("deprecatedTagIds", std::vector<std::string>{});
    return c;
  }();
  return parsed;
}

}  // namespace

const std::vector<TagDefinition>& default_tag_catalog() { return catalog().tags; }

bool is_retired_tag_id(const std::string& id) {
  const auto& r = catalog().retired;
  return std::find(r.begin(), r.end(), id) != r.end();
}

void normalise_tag(TagDefinition& tag) {
  std::vector<std::string> aliases;
  for (const auto& a : tag.aliases) {
    std::string t = trim(a);
    if (!t.empty()) aliases.push_back(std::move(t));
  }
  tag.aliases = std::move(aliases);
  std::vector<std::string> names, keys;
  for (const auto& n : tag.assigned_members) {
    std::string c = collapse_spaces(n);
    if (c.empty()) continue;
    // Repeats are compared by lower-cased key, but the first spelling is kept: ["Ann", "ANN"]
    // becomes ["Ann"].
    std::string key = ascii_lower(c);
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    keys.push_back(key);
    names.push_back(std::move(c));
  }
  tag.assigned_members = std::move(names);
  tag.color = trim(tag.color);
  if (tag.color.empty()) tag.color = "graphite";
}

// Columns: tag_id, name, aliases, color, assigned_members, prefix_only.
TagDefinition tag_from_columns(Statement& st, int c) {
  TagDefinition tag;
  tag.id = st.text(c);
  tag.name = st.text(c + 1);
  // Entries that are not strings are skipped rather than rejected.
  Json aliases = json_from_text(st.text(c + 2), Json::array());
  for (const Json& a : aliases)
    if (a.is_string()) tag.aliases.push_back(a.get<std::string>());
  tag.color = st.text(c + 3);
  Json assigned = json_from_text(st.text(c + 4), Json::array());
  for (const Json& a : assigned)
    if (a.is_string()) tag.assigned_members.push_back(a.get<std::string>());
  // Any nonzero stored value reads as prefix-only.
  tag.prefix_only = st.int64(c + 5) != 0;
  return tag;
}

std::vector<TagDefinition> live_team_tags(Connection& db, const std::string& team_id) {
  std::vector<TagDefinition> tags;
  Statement st = db.query(
      "SELECT tag_id, name, aliases, color, assigned_members, prefix_only FROM tags "
      "WHERE team_id = ? AND deleted_ms IS NULL ORDER BY position, tag_id",
      team_id);
  while (st.step()) tags.push_back(tag_from_columns(st, 0));
  return tags;
}

void seed_default_tags(Connection& db, const Clock& clock, const std::string& team_id) {
  int position = 0;
  for (const TagDefinition& tag : default_tag_catalog()) {
    // Each seeded tag takes its own change-clock value for both updated_ms and synced_ms;
    // positions run 1, 2, 3 in catalog order, and assigned members always start empty.
    int64_t at = advance_change_clock(db, clock);
    db.run(
        "INSERT INTO tags (team_id, tag_id, position, name, aliases, color, assigned_members, prefix_only, "
        "updated_ms, version, synced_ms) VALUES (?, ?, ?, ?, ?, ?, '[]', ?, ?, 1, ?)",
        team_id, tag.id, ++position, tag.name, json_text(Json(tag.aliases)), tag.color, tag.prefix_only, at,
        at);
  }
}

}  // namespace vms
