#pragma once
// Team tags as stored and as returned on the wire.

#include <optional>
#include <string>

#include "capabilities.h"
#include "clock.h"
#include "context.h"
#include "database.h"
#include "json.h"
#include "tag_catalog.h"

namespace vms {

struct TagRow {
  std::string team_id;
  TagDefinition def;
  int64_t position = 0, updated_ms = 0, version = 0, synced_ms = 0;
  std::optional<int64_t> deleted_ms;
  bool tombstone() const { return deleted_ms.has_value(); }
};

std::optional<TagRow> load_tag(Connection& db, const std::string& team_id, const std::string& tag_id);
void store_tag(Connection& db, const TagRow& tag);
int64_t next_tag_position(Connection& db, const std::string& team_id);
Json tag_json(const TagRow& tag);

// Without `since`: live tags in catalog order, then tombstones. With it:
// every tag changed at or after it, in change order. Never beyond `until`.
Json tags_changed_between(Connection& db, const std::string& team_id, std::optional<int64_t> since,
                          std::optional<int64_t> until);

// The capability that writes the team's catalog: canEditNotes, or
// canManageTeam when the service is started with --tags-need-manage-team.
// Tag saves and deletes need it, and so does creating a tag from a note save.
Capability tag_write_capability(const ServiceSettings& settings);

// Tag payloads inside a note save: ids the team has never had are created so
// other desktops can show them; known and retired ids are left alone. In a write.
void create_tags_from_note_payloads(Connection& db, const Clock& clock, const std::string& team_id,
                                    const Json& payloads);

}  // namespace vms
