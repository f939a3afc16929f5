#pragma once
// Roles and the capability table. The desktop holds the same table; the two
// must agree key for key, since the desktop gates its controls on the map the
// service sends and the service refuses what the map would not allow.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "json.h"

namespace vms {

enum class Capability {
  canUseDesktop,
  canUseCompanion,
  canUploadAudio,
  canDownloadClips,
  canCreateNotes,
  canEditNotes,
  canCompleteNotes,
  canRestoreNotes,
  canDeleteNotes,
  canManageTeam,
  canViewMessages,
  canCreateMessageThreads,
  canReplyToMessages,
  canManageMessages,
};
inline constexpr size_t kCapabilityCount = 14;

// Roles in their fixed order (also the order the desktop sorts them in).
inline constexpr std::array<std::string_view, 6> kRoles = {"owner",  "admin",    "member",
                                                           "mobile", "recorder", "viewer"};

std::string_view capability_name(Capability c);
std::optional<Capability> capability_from_name(std::string_view name);
bool is_role(std::string_view role);
// Unknown roles have no capabilities at all on the service.
bool role_has(std::string_view role, Capability c);
// All fourteen keys, in table order.
Json capability_map(std::string_view role);

}  // namespace vms
