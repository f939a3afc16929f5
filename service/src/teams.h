#pragma once
// Teams and their members as stored: lookups shared by sign-in, team
// management and the administration commands.

#include <cstdint>
#include <optional>
#include <string>

#include "context.h"
#include "json.h"

namespace vms {

// Names compare trimmed, inner white space collapsed, ignoring case and
// Unicode normalisation form.
std::string name_key(std::string_view name);
// Brings the stored keys of teams and members in line with name_key (after
// the comparison changed); returns how many changed.
int refresh_name_keys(Database& database);

struct TeamRow {
  std::string id, name, project_title;
  std::optional<int64_t> max_members;
  bool messages_enabled = true, channels_enabled = true;
  int64_t created_ms = 0;
};

struct MemberRow {
  std::string id, team_id, display_name, email, member_category, role, status;
  std::string password_hash;
  bool password_temporary = false;
  int64_t created_ms = 0;
  std::optional<int64_t> activated_ms, deleted_ms;
  std::string created_by;
};

std::optional<TeamRow> find_team(Connection& db, const std::string& team_id);
std::optional<TeamRow> find_team_by_name(Connection& db, const std::string& name);
std::optional<MemberRow> find_member(Connection& db, const std::string& member_id);
// A member of the team by name, never a permanently deleted one.
std::optional<MemberRow> find_member_by_name(Connection& db, const std::string& team_id,
                                             const std::string& name);

// {id, name, projectTitle} as the sign-in answer and note pages carry it.
Json team_brief(const TeamRow& team);
Json team_record(const TeamRow& team);
Json member_record(const MemberRow& member);
// {activeMembers, maxMembers}.
Json capacity_record(Connection& db, const TeamRow& team);
int64_t active_member_count(Connection& db, const std::string& team_id);

struct CreatedTeam {
  std::string team_id, owner_id;
};
// Creates the team with its default tags and its owner, whose temporary
// password leads to password setup at first sign-in. Throws ApiError 409 when
// the name is taken. In a write transaction.
CreatedTeam create_team(Connection& db, const Clock& clock, const std::string& name,
                        const std::string& owner_name, const std::string& temporary_password_hash,
                        std::optional<int64_t> max_members);

// Stores a temporary password hash (see hash_password). In a write transaction.
void set_temporary_password(Connection& db, const std::string& member_id, const std::string& password_hash);

}  // namespace vms
