#pragma once
// Tag definitions: the default catalog every team starts with, the retired
// ids, and the normalisation shared with the desktop.

#include <string>
#include <vector>

#include "database.h"
#include "json.h"

namespace vms {

struct TagDefinition {
  std::string id;
  std::string name;
  std::vector<std::string> aliases;
  std::string color = "graphite";
  std::vector<std::string> assigned_members;
  bool prefix_only = false;
  bool operator==(const TagDefinition&) const = default;
};

inline constexpr size_t kMaxAssignedMembers = 20;

// Catalog order, from the shared fixture file.
const std::vector<TagDefinition>& default_tag_catalog();
bool is_retired_tag_id(const std::string& id);

// Aliases trimmed without empties; assigned names collapsed, without empties
// or case-insensitive repeats (not yet capped); colour trimmed, graphite when
// empty.
void normalise_tag(TagDefinition& tag);

// The team's live tags in catalog order (what the classifier works from).
std::vector<TagDefinition> live_team_tags(Connection& db, const std::string& team_id);
TagDefinition tag_from_columns(Statement& st, int first_column);

// Seeds a new team's catalog inside a write transaction.
void seed_default_tags(Connection& db, const class Clock& clock, const std::string& team_id);

}  // namespace vms
