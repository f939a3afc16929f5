/*
 * Reads and writes teams and members through SQL on a Connection, turning rows into TeamRow and
 * MemberRow and those into the JSON records the routes return. Lookups read columns by position
 * from kTeamColumns and kMemberColumns, so each list and its row builder must change together.
 * Every name is stored beside its name_key, and lookups by name key the input the same way; when
 * name_key's rules change, refresh_name_keys brings the stored keys in line. Writers such as
 * create_team and set_temporary_password run inside the caller's write transaction.
 */
#include "teams.h"

#include <utf8proc.h>

#include <cstdlib>
#include <functional>

#include "api_error.h"
#include "credentials.h"
#include "tag_catalog.h"

namespace vms {
namespace {

// team_from reads these columns by index, in this order; max_members may be NULL, meaning no
// limit.
const char* kTeamColumns =
    "SELECT id, name, project_title, max_members, messages_enabled, channels_enabled, created_ms FROM teams ";
// COALESCE turns a NULL email, password_hash or created_by into an empty string, so MemberRow uses
// empty for absent values; activated_ms and deleted_ms stay optional.
const char* kMemberColumns =
    "SELECT id, team_id, display_name, COALESCE(email, ''), member_category, role, status, "
    "COALESCE(password_hash, ''), password_temporary, created_ms, activated_ms, deleted_ms, "
    "COALESCE(created_by, '') FROM members ";

// The brace order follows TeamRow's fields, which match the SELECT: messages_enabled is column 4
// and channels_enabled is column 5.
TeamRow team_from(Statement& st) {
  return TeamRow{st.text(0),       st.text(1),       st.text(2), st.int64_or_null(3),
                 st.int64(4) != 0, st.int64(5) != 0, st.int64(6)};
}

MemberRow member_from(Statement& st) {
  MemberRow m;
  m.id = st.text(0);
  m.team_id = st.text(1);
  m.display_name = st.text(2);
  m.email = st.text(3);
  m.member_category = st.text(4);
  m.role = st.text(5);
  m.status = st.text(6);
  m.password_hash = st.text(7);
  m.password_temporary = st.int64(8) != 0;
  m.created_ms = st.int64(9);
  m.activated_ms = st.int64_or_null(10);
  m.deleted_ms = st.int64_or_null(11);
  m.created_by = st.text(12);
  return m;
}

}  // namespace

// Example: 'Stage  Crew' and 'stage crew' both give the key 'stage crew'.
std::string name_key(std::string_view name) {
  const std::string collapsed = collapse_spaces(name);
  // One name typed in composed or decomposed form, in capitals or not, in
  // any script, is one name: compatibility-normalised and case-folded.
  utf8proc_uint8_t* folded = nullptr;
  // UTF8PROC_IGNORE also strips default-ignorable code points such as a zero-width space, so an
  // invisible character does not make a new name.
  const utf8proc_ssize_t length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(collapsed.data()),
                   static_cast<utf8proc_ssize_t>(collapsed.size()), &folded,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT |
                                                  UTF8PROC_CASEFOLD | UTF8PROC_IGNORE));
  if (length < 0) return ascii_lower(collapsed);  // not UTF-8: compare bytes as typed
  std::string key(reinterpret_cast<const char*>(folded), static_cast<size_t>(length));
  // utf8proc_map allocated the buffer, so it is released with std::free once copied into key.
  std::free(folded);
  // Folding can change white space, so the key is collapsed again.
  return collapse_spaces(key);
}

// Runs in one write transaction. For each table the stale rows are gathered and the select closed,
// then each row is updated unless its new key is taken. taken reads stored keys, including ones
// written earlier in the same pass: if two members of a team newly fold to the same key, the first
// is updated and the second keeps its old key.
int refresh_name_keys(Database& database) {
  return database.write([](Connection& db) {
    int changed = 0;
    struct Stale {
      std::string id, scope, key;
    };
    auto refresh = [&](const std::string& select, const std::function<bool(const Stale&)>& taken,
                       const std::string& update) {
      std::vector<Stale> stale;
      {
        Statement st = db.query(select);
        while (st.step()) {
          std::string key = name_key(st.text(2));
          if (key != st.text(3)) stale.push_back({st.text(0), st.text(1), key});
        }
      }
      for (const auto& row : stale) {
        // Two names that only now compare equal keep their old keys rather
        // than stop the service; the operator can rename one.
        if (taken(row)) continue;
        db.run(update, row.key, row.id);
        ++changed;
      }
    };
    // Teams have no scope, so '' fills that column to keep one row shape; team keys must be unique
    // across all teams, member keys only within a team among non-deleted members.
    refresh(
        "SELECT id, '', name, name_key FROM teams",
        [&](const Stale& row) {
          return db.query("SELECT 1 FROM teams WHERE name_key = ? AND id <> ?", row.key, row.id).step();
        },
        "UPDATE teams SET name_key = ? WHERE id = ?");
    refresh(
        "SELECT id, team_id, display_name, name_key FROM members",
        [&](const Stale& row) {
          return db
              .query(
                  "SELECT 1 FROM members WHERE team_id = ? AND name_key = ? AND id <> ? AND deleted_ms IS "
                  "NULL",
                  row.scope, row.key, row.id)
              .step();
        },
        "UPDATE members SET name_key = ? WHERE id = ?");
    return changed;
  });
}

std::optional<TeamRow> find_team(Connection& db, const std::string& team_id) {
  Statement st = db.query(std::string(kTeamColumns) + "WHERE id = ?", team_id);
  if (!st.step()) return std::nullopt;
  return team_from(st);
}

// The input is keyed too, so any spelling that folds to the same key finds the team; the first
// matching row is returned.
std::optional<TeamRow> find_team_by_name(Connection& db, const std::string& name) {
  Statement st = db.query(std::string(kTeamColumns) + "WHERE name_key = ?", name_key(name));
  if (!st.step()) return std::nullopt;
  return team_from(st);
}

std::optional<MemberRow> find_member(Connection& db, const std::string& member_id) {
  Statement st = db.query(std::string(kMemberColumns) + "WHERE id = ?", member_id);
  if (!st.step()) return std::nullopt;
  return member_from(st);
}

// Revoked members are still found; only permanently deleted ones are skipped.
std::optional<MemberRow> find_member_by_name(Connection& db, const std::string& team_id,
                                             const std::string& name) {
  Statement st =
      db.query(std::string(kMemberColumns) + "WHERE team_id = ? AND name_key = ? AND deleted_ms IS NULL",
               team_id, name_key(name));
  if (!st.step()) return std::nullopt;
  return member_from(st);
}

Json team_brief(const TeamRow& team) {
  return Json{{"id", team.id}, {"name", team.name}, {"projectTitle", team.project_title}};
}

// maxMembers is null when the team has no limit.
Json team_record(const TeamRow& team) {
  return Json{{"id", team.id},
              {"name", team.name},
              {"projectTitle", team.project_title},
              {"maxMembers", team.max_members ? Json(*team.max_members) : Json(nullptr)},
              {"channelsEnabled", team.channels_enabled},
              {"messagesEnabled", team.messages_enabled},
              {"createdAt", iso_from_ms(team.created_ms)}};
}

// The password hash, temporary flag, deleted_ms and created_by stay out of the record.
Json member_record(const MemberRow& m) {
  return Json{{"id", m.id},
              {"displayName", m.display_name},
              {"email", m.email},
              {"memberCategory", m.member_category},
              {"role", m.role},
              {"status", m.status},
              {"createdAt", iso_from_ms(m.created_ms)},
              {"activatedAt", iso_or_null(m.activated_ms)}};
}

// Counts members that are active and not deleted; 0 if the query yields no row.
int64_t active_member_count(Connection& db, const std::string& team_id) {
  Statement st = db.query(
      "SELECT COUNT(*) FROM members WHERE team_id = ? AND status = 'active' AND deleted_ms IS NULL", team_id);
  return st.step() ? st.int64(0) : 0;
}

Json capacity_record(Connection& db, const TeamRow& team) {
  return Json{{"activeMembers", active_member_count(db, team.id)},
              {"maxMembers", team.max_members ? Json(*team.max_members) : Json(nullptr)}};
}

// Both names are collapsed before they are stored and keyed, so a name differing only in case or
// spacing counts as taken. The owner gets password_temporary = 1 with the given hash, and a
// max_members of nullopt is stored as NULL, meaning no limit.
CreatedTeam create_team(Connection& db, const Clock& clock, const std::string& name,
                        const std::string& owner_name, const std::string& temporary_password_hash,
                        std::optional<int64_t> max_members) {
  const std::string display = collapse_spaces(name);
  const std::string owner = collapse_spaces(owner_name);
  if (display.empty()) throw bad_request("Enter a production team name.");
  if (owner.empty()) throw bad_request("Enter the owner's name.");
  if (find_team_by_name(db, display))
    throw ApiError(409, "team_name_taken", "A team named " + display + " already exists.");
  const int64_t now = clock.now_ms();
  CreatedTeam created{"team-" + random_hex(8), "mem-" + random_hex(8)};
  db.run("INSERT INTO teams (id, name, name_key, max_members, created_ms) VALUES (?, ?, ?, ?, ?)",
         created.team_id, display, name_key(display), max_members, now);
  db.run(
      "INSERT INTO members (id, team_id, display_name, name_key, role, status, password_hash, "
      "password_temporary, "
      "created_ms) VALUES (?, ?, ?, ?, 'owner', 'active', ?, 1, ?)",
      created.owner_id, created.team_id, owner, name_key(owner), temporary_password_hash, now);
  seed_default_tags(db, clock, created.team_id);
  return created;
}

// An unknown member id changes no row.
void set_temporary_password(Connection& db, const std::string& member_id, const std::string& password_hash) {
  db.run("UPDATE members SET password_hash = ?, password_temporary = 1 WHERE id = ?", password_hash,
         member_id);
}

}  // namespace vms
