/*
 * Maps role names to capability sets through one fixed table. kNames gives each Capability value
 * its wire name by position, kTable holds a row per capability and a column per role, and
 * role_index finds a role's column in kRoles. Every lookup, role_has and capability_map go through
 * these arrays, so their order must match the Capability enum and kRoles.
 */
#include "capabilities.h"

namespace vms {
namespace {

constexpr std::array<std::string_view, kCapabilityCount> kNames = {
    "canUseDesktop",   "canUseCompanion",         "canUploadAudio",     "canDownloadClips", "canCreateNotes",
    "canEditNotes",    "canCompleteNotes",        "canRestoreNotes",    "canDeleteNotes",   "canManageTeam",
    "canViewMessages", "canCreateMessageThreads", "canReplyToMessages", "canManageMessages"};

// One row per capability, one column per role in kRoles order.
constexpr std::array<std::array<bool, 6>, kCapabilityCount> kTable = {{
    //  owner  admin  member mobile recorder viewer
    {true, true, true, false, false, true},    // canUseDesktop
    {true, true, true, true, true, false},     // canUseCompanion
    {true, true, true, true, true, false},     // canUploadAudio
    {true, true, true, false, false, false},   // canDownloadClips
    {true, true, true, false, false, false},   // canCreateNotes
    {true, true, true, false, false, false},   // canEditNotes
    {true, true, true, false, false, false},   // canCompleteNotes
    {true, true, true, false, false, false},   // canRestoreNotes
    {true, true, false, false, false, false},  // canDeleteNotes
    {true, true, false, false, false, false},  // canManageTeam
    {true, true, true, true, false, true},     // canViewMessages
    {true, true, true, false, false, false},   // canCreateMessageThreads
    {true, true, true, true, false, false},    // canReplyToMessages
    {true, true, false, false, false, false},  // canManageMessages
}};

std::optional<size_t> role_index(std::string_view role) {
  for (size_t i = 0; i < kRoles.size(); ++i)
    if (kRoles[i] == role) return i;
  return std::nullopt;
}

}  // namespace

std::string_view capability_name(Capability c) { return kNames[static_cast<size_t>(c)]; }

std::optional<Capability> capability_from_name(std::string_view name) {
  for (size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == name) return static_cast<Capability>(i);
  return std::nullopt;
}

bool is_role(std::string_view role) { return role_index(role).has_value(); }

bool role_has(std::string_view role, Capability c) {
  auto r = role_index(role);
  // An unknown role has no column and gets false for every capability, so capability_map for it
  // returns an all-false map rather than an error.
  return r && kTable[static_cast<size_t>(c)][*r];
}

Json capability_map(std::string_view role) {
  Json map = Json::object();
  for (size_t i = 0; i < kCapabilityCount; ++i)
    map[std::string(kNames[i])] = role_has(role, static_cast<Capability>(i));
  return map;
}

}  // namespace vms
