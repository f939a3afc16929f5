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
      tag.color = t.value("color", "graphite");
      tag.prefix_only = t.value("prefixOnly", false);
      tag.aliases = t.value("aliases", std::vector<std::string>{});
      normalise_tag(tag);
      c.tags.push_back(std::move(tag));
    }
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
    std::string key = ascii_lower(c);
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    keys.push_back(key);
    names.push_back(std::move(c));
  }
  tag.assigned_members = std::move(names);
  tag.color = trim(tag.color);
  if (tag.color.empty()) tag.color = "graphite";
}

void seed_default_tags(Connection& db, const Clock& clock, const std::string& team_id) {
  int position = 0;
  for (const TagDefinition& tag : default_tag_catalog()) {
    int64_t at = advance_change_clock(db, clock);
    db.run(
        "INSERT INTO tags (team_id, tag_id, position, name, aliases, color, assigned_members, prefix_only, "
        "updated_ms, version, synced_ms) VALUES (?, ?, ?, ?, ?, ?, '[]', ?, ?, 1, ?)",
        team_id, tag.id, ++position, tag.name, json_text(Json(tag.aliases)), tag.color, tag.prefix_only, at, at);
  }
}

}  // namespace vms
