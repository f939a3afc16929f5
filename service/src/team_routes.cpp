// Team management: project metadata, members, invites, capacity, usage.

#include "credentials.h"
#include "link_tokens.h"
#include "mail.h"
#include "server.h"
#include "sessions.h"
#include "teams.h"

namespace vms {
namespace {

// A repeated member create by the same caller with the same role and member type within 120,000 ms
// of the first is treated as a retry and answered 200 with the existing member instead of 409.
constexpr int64_t kMemberReplayWindowMs = 2 * 60 * 1000;
// Both limits are counted with utf8_length rather than by byte size.
constexpr size_t kMaxProjectTitle = 120;
constexpr size_t kMaxMemberName = 80;

const char* kManageDenial = "Your role cannot manage the team.";

// Access rule for the member, invite and usage routes: the caller needs canManageTeam, and a
// refusal carries kManageDenial.
RouteAccess manage_team() { return RouteAccess{true, Capability::canManageTeam, kManageDenial}; }

// Turns an unknown team id into a 404, so handlers can use the row directly.
TeamRow team_of(Connection& db, const std::string& team_id) {
  auto team = find_team(db, team_id);
  if (!team) throw not_found("Team not found.");
  return *team;
}

// This dereferences max_members, so it is raised only after at_capacity returned true, which needs
// a limit. With a limit of 10 the message reads 'limit of 10 active members', and the body carries
// the current capacity record.
ApiError capacity_reached(Connection& db, const TeamRow& team) {
  return ApiError(409, "team_member_limit_reached",
                  "This team has reached its limit of " + std::to_string(*team.max_members) +
                      " active members. Remove a member before adding or restoring another.",
                  Json{{"capacity", capacity_record(db, team)}});
}

// A team without max_members has no limit. Only active, non-deleted members count, and >= also
// blocks a team already over its limit: with max 5, five active members make this true, so a sixth
// add or restore fails.
bool at_capacity(Connection& db, const TeamRow& team) {
  return team.max_members && active_member_count(db, team.id) >= *team.max_members;
}

// Owner is refused first, so create and invite can never grant it; any other role must pass
// is_role.
std::string checked_role(const std::string& role) {
  if (role == "owner") throw bad_request("Owner can only be changed with Transfer Ownership.", "role");
  if (!is_role(role)) throw bad_request("Choose a valid role.", "role");
  return role;
}

// An empty value falls back to adult_staff; update_member passes '?' in place of empty, so a blank
// change is refused rather than reset to the default.
std::string checked_category(const std::string& category) {
  if (category.empty()) return "adult_staff";
  if (category != "adult_staff" && category != "student_13_plus")
    throw bad_request("Choose a valid member type.", "memberCategory");
  return category;
}

// Spaces are collapsed before the checks, so a name of only white space counts as empty, and the
// 80 limit applies to the stored form.
std::string checked_member_name(const std::string& raw) {
  std::string name = collapse_spaces(raw);
  if (name.empty()) throw bad_request("Enter a member name.", "displayName");
  if (utf8_length(name) > kMaxMemberName)
    throw bad_request("Member names must be 80 characters or fewer.", "displayName");
  return name;
}

// Members of other teams and permanently deleted members get the same 404 as unknown ids; revoked
// members are still found.
MemberRow member_in_team(Connection& db, const std::string& team_id, const std::string& member_id) {
  auto m = find_member(db, member_id);
  if (!m || m->team_id != team_id || m->deleted_ms) throw not_found("Team member not found.");
  return *m;
}

// Inserts a new active member without e-mail or password. In a write.
MemberRow insert_member(Connection& db, const Clock& clock, const TeamRow& team, const std::string& name,
                        const std::string& role, const std::string& category, const std::string& email,
                        const std::string& created_by) {
  // The capacity check runs first, so a full team throws before anything is written. An empty
  // email is stored as NULL, which reads back as empty.
  if (at_capacity(db, team)) throw capacity_reached(db, team);
  std::string id = "mem-" + random_hex(8);
  db.run(
      "INSERT INTO members (id, team_id, display_name, name_key, email, member_category, role, status, "
      "created_ms, "
      "created_by) VALUES (?, ?, ?, ?, ?, ?, ?, 'active', ?, ?)",
      id, team.id, name, name_key(name),
      email.empty() ? std::optional<std::string>() : std::optional<std::string>(email), category, role,
      clock.now_ms(), created_by);
  // The row is read back, so the result carries the stored values.
  return *find_member(db, id);
}

Reply get_metadata(RequestContext& ctx) {
  Reply r;
  r.body = ctx.service.db.read([&](Connection& db) {
    return Json{{"team", team_record(team_of(db, ctx.param("teamId")))}};
  });
  return r;
}

Reply put_metadata(RequestContext& ctx) {
  const Json& body = ctx.body();
  std::optional<std::string> title;
  // Validation runs before the write opens. An absent projectTitle changes nothing and the current
  // team is still returned; a present one is trimmed and must be 1 to 120 characters.
  if (body.contains("projectTitle")) {
    title = trim(json_string(body, "projectTitle"));
    if (title->empty()) throw bad_request("Project title is required.", "projectTitle");
    if (utf8_length(*title) > kMaxProjectTitle)
      throw bad_request("Project titles must be 120 characters or fewer.", "projectTitle");
  }
  Reply r;
  r.body = ctx.service.db.write([&](Connection& db) {
    // The update runs before team_of, so for an unknown team it touches no row, and team_of then
    // throws 404.
    if (title) db.run("UPDATE teams SET project_title = ? WHERE id = ?", *title, ctx.param("teamId"));
    return Json{{"team", team_record(team_of(db, ctx.param("teamId")))}};
  });
  return r;
}

Reply list_members(RequestContext& ctx) {
  Reply r;
  r.body = ctx.service.db.read([&](Connection& db) {
    TeamRow team = team_of(db, ctx.param("teamId"));
    Json members = Json::array();
    // Ids are collected and the statement closed before find_member runs, so only one statement
    // steps on the connection at a time. Ordering by created_ms, then id, keeps same-millisecond
    // members in a stable order; revoked members are listed, deleted ones are not.
    std::vector<std::string> ids;
    {
      Statement st = db.query(
          "SELECT id FROM members WHERE team_id = ? AND deleted_ms IS NULL ORDER BY created_ms, id", team.id);
      while (st.step()) ids.push_back(st.text(0));
    }
    for (const auto& id : ids) members.push_back(member_record(*find_member(db, id)));
    return Json{{"members", members}, {"capacity", capacity_record(db, team)}};
  });
  return r;
}

Reply create_member(RequestContext& ctx) {
  const Json& body = ctx.body();
  const std::string name = checked_member_name(json_string(body, "displayName"));
  const std::string role = checked_role(json_string(body, "role"));
  const std::string category = checked_category(json_string(body, "memberCategory"));
  const Caller& caller = ctx.who();
  int status = 201;
  Reply r;
  r.body = ctx.service.db.write([&](Connection& db) {
    // The team comes from the caller, not from the route's teamId.
    TeamRow team = team_of(db, caller.team_id);
    // Names are matched by name_key, so 'Stage  Crew' and 'stage crew' collide. Example: a member
    // created at t by this caller with the same role and type is returned with 200 on a repeat at
    // t + 90 s, but gives 409 member_name_taken at t + 3 min.
    if (auto existing = find_member_by_name(db, team.id, name)) {
      bool replay = existing->role == role && existing->member_category == category &&
                    existing->created_by == caller.member_id &&
                    ctx.service.clock.now_ms() - existing->created_ms <= kMemberReplayWindowMs;
      if (!replay)
        throw ApiError(409, "member_name_taken",
                       "A team member named " + existing->display_name + " already exists.");
      // status is captured by reference and copied to the reply after the write returns.
      status = 200;
      return Json{{"member", member_record(*existing)}, {"capacity", capacity_record(db, team)}};
    }
    MemberRow m = insert_member(db, ctx.service.clock, team, name, role, category, "", caller.member_id);
    return Json{{"member", member_record(m)}, {"capacity", capacity_record(db, team)}};
  });
  r.status = status;
  return r;
}

Reply create_invite(RequestContext& ctx) {
  const Json& body = ctx.body();
  // Fields are checked before the write opens, in the order email, role, member type, name; the
  // first failure is the reply.
  const std::string email = normalise_email(json_string(body, "email"));
  if (!valid_email(email)) throw bad_request("Enter a valid email address.", "email");
  const std::string role = checked_role(json_string(body, "role"));
  const std::string category = checked_category(json_string(body, "memberCategory"));
  const std::string name = checked_member_name(json_string(body, "displayName"));
  const Caller& caller = ctx.who();
  Context& service = ctx.service;
  Reply r;
  r.status = 201;
  r.body = service.db.write([&](Connection& db) {
    TeamRow team = team_of(db, caller.team_id);
    std::optional<MemberRow> member;
    {
      Statement st = db.query("SELECT id FROM members WHERE team_id = ? AND email = ? AND deleted_ms IS NULL",
                              team.id, email);
      if (st.step()) member = find_member(db, st.text(0));
    }
    if (!member) {
      // Otherwise a member with the same name key is adopted if they have no email or this one,
      // and this email is stored on them; a different email is a name clash. An adopted member
      // keeps their own role and type; the body's role and type apply only to a new member.
      if (auto by_name = find_member_by_name(db, team.id, name)) {
        if (!by_name->email.empty() && by_name->email != email)
          throw ApiError(409, "member_name_taken",
                         "A team member named " + by_name->display_name + " already exists.");
        db.run("UPDATE members SET email = ? WHERE id = ?", email, by_name->id);
        member = find_member(db, by_name->id);
      }
    }
    // A revoked member found either way blocks the invite, so an invite cannot bring a removed
    // person back.
    if (member && member->status != "active")
      throw ApiError(409, "member_removed",
                     "This person was removed. Restore them before sending a new invite.");
    if (!member)
      member = insert_member(db, service.clock, team, name, role, category, email, caller.member_id);
    // The token is issued and the mail sent inside the same write, and the mail outcome record
    // goes into the reply beside the link.
    std::string token = issue_link_token(db, service.clock, LinkKind::invite, team.id, member->id, email);
    const std::string link = invite_link(token);
    MailOutcome mail = send_mail(
        db, service, team.id, email, "You're invited to " + team.name + " on Vellumark",
        "Hello " + member->display_name + ",\n\nYou have been invited to the production team " + team.name +
            " on Vellumark.\nOpen this link to choose your password (valid for 7 days):\n" + link + "\n");
    return Json{{"member", member_record(*member)},
                {"invite", Json{{"inviteLink", link},
                                {"expiresAt", iso_from_ms(service.clock.now_ms() + kInviteLifetimeMs)}}},
                {"email", mail.record()},
                {"capacity", capacity_record(db, team)}};
  });
  return r;
}

// Shared by revoke and permanent delete: revokes the member's tokens, drops their note locks and
// supersedes their links as of now.
void remove_member_access(Connection& db, const std::string& member_id, int64_t now) {
  revoke_member_tokens(db, member_id);
  db.run("DELETE FROM note_locks WHERE member_id = ?", member_id);
  supersede_member_links(db, member_id, now);
}

Reply update_member(RequestContext& ctx) {
  const Json& body = ctx.body();
  // Exactly one of the four fields may be present; a body with both role and status gets a 400.
  // The value is read as a string whichever field it is.
  const char* fields[] = {"role", "memberCategory", "email", "status"};
  std::vector<std::string> present;
  for (const char* f : fields)
    if (body.contains(f)) present.push_back(f);
  if (present.size() != 1) throw bad_request("Change one member field at a time.");
  const std::string field = present.front();
  const std::string value = json_string(body, field.c_str());
  const Caller& caller = ctx.who();
  Context& service = ctx.service;
  // now is taken once, before the write, and used for revoked_ms and for superseding links.
  const int64_t now = service.clock.now_ms();

  Reply r;
  r.body = service.db.write([&](Connection& db) {
    TeamRow team = team_of(db, caller.team_id);
    MemberRow target = member_in_team(db, team.id, ctx.param("memberId"));
    const bool self = target.id == caller.member_id;
    // Role changes never apply to yourself and never go to or from owner. checked_role is called
    // only for its throw.
    if (field == "role") {
      if (self) throw bad_request("You cannot change your own role.", "role");
      if (value == "owner" || target.role == "owner")
        throw bad_request("Owner can only be changed with Transfer Ownership.", "role");
      checked_role(value);
      db.run("UPDATE members SET role = ? WHERE id = ?", value, target.id);
    } else if (field == "memberCategory") {
      if (self || target.role == "owner")
        throw bad_request("Owner and current-user member type cannot be changed here.", "memberCategory");
      db.run("UPDATE members SET member_category = ? WHERE id = ?",
             checked_category(value.empty() ? "?" : value), target.id);
    } else if (field == "email") {
      // An empty email clears the stored one to NULL. A non-empty one must be valid and not used
      // by any other non-deleted member of the team, revoked members included.
      std::string email = normalise_email(value);
      if (!email.empty() && !valid_email(email)) throw bad_request("Enter a valid email address.", "email");
      if (!email.empty()) {
        Statement st = db.query(
            "SELECT 1 FROM members WHERE team_id = ? AND email = ? AND id != ? AND deleted_ms IS NULL",
            team.id, email, target.id);
        if (st.step())
          throw ApiError(409, "member_email_taken", "Another team member already uses this email.");
      }
      db.run("UPDATE members SET email = ? WHERE id = ?",
             email.empty() ? std::optional<std::string>() : std::optional<std::string>(email), target.id);
    } else {
      if (self) throw bad_request("You cannot remove yourself from the team.", "status");
      if (value != "active" && value != "revoked")
        throw bad_request("Choose a valid member status.", "status");
      // Setting the status a member already has does nothing and still returns the record.
      // Revoking stamps revoked_ms and removes access, and only an owner may revoke an owner.
      // Restoring clears revoked_ms but checks capacity first, because the member will count as
      // active again.
      if (value != target.status) {
        if (value == "revoked") {
          if (target.role == "owner" && caller.role != "owner")
            throw ApiError(403, "forbidden", "Only owners can remove owner members.");
          db.run("UPDATE members SET status = 'revoked', revoked_ms = ? WHERE id = ?", now, target.id);
          remove_member_access(db, target.id, now);
        } else {
          if (at_capacity(db, team)) throw capacity_reached(db, team);
          db.run("UPDATE members SET status = 'active', revoked_ms = NULL WHERE id = ?", target.id);
        }
      }
    }
    return Json{{"member", member_record(*find_member(db, target.id))},
                {"capacity", capacity_record(db, team)}};
  });
  return r;
}

Reply delete_member(RequestContext& ctx) {
  const Caller& caller = ctx.who();
  Context& service = ctx.service;
  const std::string& member_id = ctx.param("memberId");
  const int64_t now = service.clock.now_ms();
  service.db.write([&](Connection& db) {
    auto target = find_member(db, member_id);
    // Other teams' members look unknown. A repeat delete of an already deleted member returns
    // before the self and owner checks and still answers with deletedMemberId.
    if (!target || target->team_id != caller.team_id) throw not_found("Team member not found.");
    if (target->deleted_ms) return;  // a repeat
    if (target->id == caller.member_id)
      throw ApiError(403, "forbidden", "You cannot delete your own member record.");
    if (target->role == "owner")
      throw ApiError(403, "forbidden", "Owner records cannot be permanently deleted from this view.");
    if (target->status == "active")
      throw ApiError(409, "member_active", "Remove this member before permanently deleting them.");
    // The row is kept but stamped deleted_ms and its password is cleared, so lookups that skip
    // deleted rows no longer see it. Then access, invites and password tokens go, and any message
    // participation is marked removed if that table exists.
    db.run("UPDATE members SET deleted_ms = ?, password_hash = NULL, password_temporary = 0 WHERE id = ?",
           now, target->id);
    remove_member_access(db, target->id, now);
    db.run("DELETE FROM invites WHERE member_id = ?", target->id);
    db.run("DELETE FROM password_tokens WHERE member_id = ?", target->id);
    if (table_exists(db, "message_participants"))
      db.run("UPDATE message_participants SET status = 'removed', changed_ms = ? WHERE member_id = ?", now,
             target->id);
  });
  Reply r;
  r.body = Json{{"deletedMemberId", member_id}};
  return r;
}

Reply usage(RequestContext& ctx) {
  // day is 86,400,000 ms. today rounds now down to a multiple of day, and the double modulo keeps
  // this right for a negative now. Example: now = 90,000,000 gives now % day = 3,600,000 and today
  // = 86,400,000.
  const int64_t now = ctx.service.clock.now_ms();
  const int64_t day = 86400000;
  const int64_t today = now - ((now % day) + day) % day;
  // The default range is the 30 days ending today, both ends included.
  std::optional<int64_t> from = today - 29 * day, to = today;
  const char* kDates = "Use dates in the form YYYY-MM-DD.";
  // A from or to that is given but empty keeps the default.
  if (ctx.has_query("from") && !ctx.query("from").empty()) from = ms_from_date(ctx.query("from"));
  if (ctx.has_query("to") && !ctx.query("to").empty()) to = ms_from_date(ctx.query("to"));
  // A date ms_from_date cannot read, from after to, or a span over 366 days gives a 400; since
  // both ends count, up to 367 days can be returned.
  if (!from || !to || *from > *to || (*to - *from) / day > 366) throw bad_request(kDates);
  // Usage reads the route's teamId, while the member writes above use the caller's team.
  const std::string& team_id = ctx.param("teamId");
  Reply r;
  r.body = ctx.service.db.read([&](Connection& db) {
    Json days = Json::array();
    Json totals{{"notesCreated", 0},
                {"notesEdited", 0},
                {"clipsUploaded", 0},
                {"audioSeconds", 0},
                {"messagesSent", 0}};
    // audio_clips and messages may be absent, and their counts then stay 0; their existence is
    // checked once per request.
    const bool clips = table_exists(db, "audio_clips"), messages = table_exists(db, "messages");
    for (int64_t d = *from; d <= *to; d += day) {
      const std::string date = date_from_ms(d);
      int64_t created = 0, edited = 0, clip_count = 0, messages_sent = 0;
      double seconds = 0;
      {
        // Created notes are matched on the first 10 characters of created_at against the day's
        // date text, while edits, clips and messages use the millisecond range [d, d + day).
        Statement st = db.query(
            "SELECT COUNT(*) FROM notes WHERE team_id = ? AND substr(created_at, 1, 10) = ?", team_id, date);
        if (st.step()) created = st.int64(0);
      }
      {
        // A note counts as edited when version > 1 and its synced_ms falls within the day.
        Statement st = db.query(
            "SELECT COUNT(*) FROM notes WHERE team_id = ? AND version > 1 AND synced_ms >= ? AND synced_ms < "
            "?",
            team_id, d, d + day);
        if (st.step()) edited = st.int64(0);
      }
      if (clips) {
        Statement st = db.query(
            "SELECT COUNT(*), COALESCE(SUM(duration_seconds), 0) FROM audio_clips WHERE team_id = ? "
            "AND uploaded_ms >= ? AND uploaded_ms < ?",
            team_id, d, d + day);
        if (st.step()) clip_count = st.int64(0), seconds = st.real(1);
      }
      if (messages) {
        Statement st = db.query(
            "SELECT COUNT(*) FROM messages m JOIN message_threads t ON t.id = m.thread_id WHERE t.team_id = "
            "? "
            "AND m.created_ms >= ? AND m.created_ms < ?",
            team_id, d, d + day);
        if (st.step()) messages_sent = st.int64(0);
      }
      days.push_back(Json{{"date", date},
                          {"notesCreated", created},
                          {"notesEdited", edited},
                          {"clipsUploaded", clip_count},
                          {"audioSeconds", seconds},
                          {"messagesSent", messages_sent}});
      // Totals are summed as the days are built; audioSeconds stays a double, and the rest stay
      // int64.
      totals["notesCreated"] = totals["notesCreated"].get<int64_t>() + created;
      totals["notesEdited"] = totals["notesEdited"].get<int64_t>() + edited;
      totals["clipsUploaded"] = totals["clipsUploaded"].get<int64_t>() + clip_count;
      totals["audioSeconds"] = totals["audioSeconds"].get<double>() + seconds;
      totals["messagesSent"] = totals["messagesSent"].get<int64_t>() + messages_sent;
    }
    return Json{{"from", date_from_ms(*from)}, {"to", date_from_ms(*to)}, {"days", days}, {"totals", totals}};
  });
  return r;
}

}  // namespace

// Metadata reads use the default RouteAccess; every other route needs canManageTeam, and metadata
// writes carry their own denial text.
void register_team_routes(Server& server) {
  server.add(Route{"GET", "/teams/{teamId}/metadata", RouteAccess{}, ErrorFamily::team, get_metadata});
  server.add(Route{"PUT", "/teams/{teamId}/metadata",
                   RouteAccess{true, Capability::canManageTeam, "Your role cannot change project settings."},
                   ErrorFamily::team, put_metadata});
  server.add(Route{"GET", "/teams/{teamId}/members", manage_team(), ErrorFamily::team, list_members});
  server.add(Route{"POST", "/teams/{teamId}/members", manage_team(), ErrorFamily::team, create_member});
  server.add(Route{"POST", "/teams/{teamId}/invites", manage_team(), ErrorFamily::team, create_invite});
  server.add(
      Route{"PUT", "/teams/{teamId}/members/{memberId}", manage_team(), ErrorFamily::team, update_member});
  server.add(
      Route{"DELETE", "/teams/{teamId}/members/{memberId}", manage_team(), ErrorFamily::team, delete_member});
  server.add(Route{"GET", "/teams/{teamId}/usage", manage_team(), ErrorFamily::team, usage});
}

}  // namespace vms
