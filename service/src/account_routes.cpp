// Sign-in, recovery mail, invite and password-reset activation: the calls
// made before a member holds an access token.

#include "capabilities.h"
#include "credentials.h"
#include "link_tokens.h"
#include "mail.h"
#include "retention.h"
#include "server.h"
#include "sessions.h"
#include "teams.h"

namespace vms {
namespace {

constexpr int64_t kSignInWindowMs = 15 * 60 * 1000;
constexpr int kSignInFailuresAllowed = 10;
constexpr int64_t kRecoveryWindowMs = 60 * 60 * 1000;
constexpr int kRecoveryMailsAllowed = 5;

const char* kWrongCredentials = "Production team, name, or password is incorrect.";

RouteAccess open_access() { return RouteAccess{false, std::nullopt, ""}; }

Json access_answer(Connection& db, const TeamRow& team, const MemberRow& member, const IssuedToken& token) {
  (void)db;
  return Json{{"sessionToken", token.token},
              {"deviceId", token.device_id},
              {"team", team_brief(team)},
              {"member", Json{{"id", member.id},
                              {"displayName", member.display_name},
                              {"role", member.role},
                              {"email", member.email},
                              {"memberCategory", member.member_category},
                              {"status", member.status}}},
              {"capabilities", capability_map(member.role)},
              {"expiresAt", iso_from_ms(token.expires_ms)}};
}

int count_rate_events(Connection& db, const std::string& kind, const std::string& key, int64_t since_ms) {
  Statement st = db.query("SELECT COUNT(*) FROM rate_events WHERE kind = ? AND key = ? AND at_ms > ?", kind,
                          key, since_ms);
  return st.step() ? static_cast<int>(st.int64(0)) : 0;
}

void record_rate_event(Connection& db, const std::string& kind, const std::string& key, int64_t now) {
  db.run("INSERT INTO rate_events (kind, key, at_ms) VALUES (?, ?, ?)", kind, key, now);
  prune_rate_events(db, now);
}

// Longer than any team or member name the service accepts (80 characters
// of up to four bytes), so a longer one can name no one.
constexpr size_t kMaxSignInNameBytes = 4 * 200;
// Longer than any password the service stores (128 characters).
constexpr size_t kMaxSignInPasswordBytes = 4 * 128;

Reply sign_in(RequestContext& ctx) {
  Context& service = ctx.service;
  const Json& body = ctx.body();
  const std::string team_name = collapse_spaces(json_string(body, "productionTeam"));
  const std::string display_name = collapse_spaces(json_string(body, "deviceLabel"));
  const std::string password = json_string(body, "password");
  const std::string device_id = json_string(body, "deviceId");
  if (team_name.empty() || display_name.empty() || password.empty())
    throw ApiError(400, "missing_credentials", "Enter the production team, your name, and password.");

  const int64_t now = service.clock.now_ms();
  // Keyed by a digest: a failed attempt stores a fixed-size key whatever the
  // caller typed.
  const std::string rate_key = token_digest(name_key(team_name) + "\n" + name_key(display_name));
  const bool plausible = team_name.size() <= kMaxSignInNameBytes &&
                         display_name.size() <= kMaxSignInNameBytes &&
                         password.size() <= kMaxSignInPasswordBytes;

  // The attempt is counted before the password is checked, in the same
  // transaction that reads the count: however many arrive at once, no more
  // than the allowed number are ever checked in one window.
  struct Found {
    std::optional<TeamRow> team;
    std::optional<MemberRow> member;
    int64_t attempt_id = 0;
  };
  Found found = service.db.write([&](Connection& db) {
    Found f;
    if (count_rate_events(db, "sign-in", rate_key, now - kSignInWindowMs) >= kSignInFailuresAllowed) {
      throw ApiError(429, "rate_limited", "Too many sign-in attempts. Wait a few minutes and try again.",
                     Json{{"retryAfterSeconds", 60}});
    }
    {
      Statement st = db.query(
          "INSERT INTO rate_events (kind, key, at_ms) VALUES ('sign-in', ?, ?) RETURNING id", rate_key, now);
      if (st.step()) f.attempt_id = st.int64(0);
    }
    prune_rate_events(db, now);
    if (plausible) {
      f.team = find_team_by_name(db, team_name);
      if (f.team) f.member = find_member_by_name(db, f.team->id, display_name);
    }
    return f;
  });
  // Hashing runs outside the writer lock: it is deliberately slow. Unknown
  // teams and names are checked against a stand-in hash, so the time taken
  // does not tell which accounts exist.
  const std::string no_hash;
  bool good = verify_password(found.member ? found.member->password_hash : no_hash, password) && found.member;
  if (!good) throw ApiError(401, "invalid_credentials", kWrongCredentials);
  // A right password is no failure: its attempt no longer counts.
  service.db.write([&](Connection& db) { db.run("DELETE FROM rate_events WHERE id = ?", found.attempt_id); });
  const MemberRow& member = *found.member;
  if (member.status != "active") {
    throw ApiError(403, "member_removed",
                   "This team member was removed from the team. Ask a team admin to restore access.");
  }
  Reply reply;
  if (member.password_temporary) {
    std::string token = service.db.write([&](Connection& db) {
      return issue_link_token(db, service.clock, LinkKind::first_login, member.team_id, member.id, "");
    });
    reply.body =
        Json{{"status", "password_setup_required"},
             {"message", "Set a personal password to finish signing in."},
             {"passwordSetup", Json{{"token", token}}},
             {"member", Json{{"id", member.id}, {"displayName", member.display_name}, {"role", member.role}}},
             {"team", team_brief(*found.team)}};
    return reply;
  }
  reply.body = service.db.write([&](Connection& db) {
    IssuedToken issued =
        issue_access_token(db, service.clock, member.team_id, member.id, device_id, display_name);
    return access_answer(db, *found.team, member, issued);
  });
  return reply;
}

// Recovery answers are neutral: nothing tells the caller whether the address
// is known.
Reply recovery(RequestContext& ctx, bool password_reset) {
  Context& service = ctx.service;
  const std::string email = normalise_email(json_string(ctx.body(), "email"));
  if (!valid_email(email))
    throw ApiError(400, "invalid_email", "Enter a valid email address.", Json{{"field", "email"}});
  const std::string kind = password_reset ? "reset-mail" : "identity-mail";
  // Looking the address up and writing the mail happen after the answer has
  // gone, so a known address answers as fast as an unknown one.
  ctx.after_answer([&service, email, kind, password_reset] {
    const int64_t now = service.clock.now_ms();
    service.db.write([&](Connection& db) {
      if (count_rate_events(db, kind, email, now - kRecoveryWindowMs) >= kRecoveryMailsAllowed) return;
      struct Match {
        std::string team_id, team_name, member_id, display_name;
      };
      std::vector<Match> matches;
      {
        Statement st = db.query(
            "SELECT t.id, t.name, m.id, m.display_name FROM members m JOIN teams t ON t.id = m.team_id "
            "WHERE m.email = ? AND m.status = 'active' AND m.deleted_ms IS NULL ORDER BY t.name, "
            "m.display_name",
            email);
        while (st.step()) matches.push_back({st.text(0), st.text(1), st.text(2), st.text(3)});
      }
      if (matches.empty()) return;
      record_rate_event(db, kind, email, now);
      if (!password_reset) {
        std::string text = "You are a member of these Vellumark production teams:\n";
        for (const auto& m : matches)
          text += "- Production team: " + m.team_name + "; name: " + m.display_name + "\n";
        send_mail(db, service, matches.front().team_id, email, "Your Vellumark sign-in", text);
        return;
      }
      for (const auto& m : matches) {
        std::string token =
            issue_link_token(db, service.clock, LinkKind::reset, m.team_id, m.member_id, email);
        send_mail(db, service, m.team_id, email, "Reset your Vellumark password",
                  "Production team: " + m.team_name + "\nName: " + m.display_name +
                      "\n\nChoose a new password with this link (valid for 60 minutes):\n" +
                      reset_link(token) + "\n");
      }
    });
  });
  Reply reply;
  reply.body = Json{{"ok", true}};
  return reply;
}

struct LinkTexts {
  const char* invalid;
  const char* removed;
};

void check_password_length(const std::string& password) {
  size_t length = utf8_length(password);
  if (length < 12) throw ApiError(400, "password_too_short", "Password must be at least 12 characters.");
  if (length > 128) throw ApiError(400, "password_too_long", "Password must be 128 characters or fewer.");
}

// Invite and reset activation share one shape: check the link, set the
// password, consume the link, sign the member in.
Reply activate(RequestContext& ctx, bool invite, bool needs_password) {
  Context& service = ctx.service;
  const Json& body = ctx.body();
  const std::string token = trim(json_string(body, "token"));
  const std::string password = json_string(body, "password");
  const std::string device_id = json_string(body, "deviceId");
  const LinkTexts texts =
      invite ? LinkTexts{"This invite link is no longer valid. Ask your team admin for a new invite.",
                         "This invite was cancelled because the member was removed from the team."}
             : LinkTexts{"This password reset link is no longer valid. Request a new one.",
                         "This password reset link is no longer valid. Request a new one."};
  const int64_t now = service.clock.now_ms();

  auto check_link = [&](Connection& db) {
    auto link = invite ? find_invite(db, token) : find_password_token(db, token);
    if (!link || link->used_ms || link->superseded_ms) throw ApiError(400, "link_invalid", texts.invalid);
    if (now >= link->expires_ms) throw ApiError(410, "link_expired", texts.invalid);
    auto member = find_member(db, link->member_id);
    if (!member || member->deleted_ms || member->status != "active")
      throw ApiError(403, "member_removed", texts.removed);
    return std::make_pair(*link, *member);
  };

  auto [link, member] = service.db.read(check_link);
  std::string hash;
  if (needs_password) {
    check_password_length(password);
    hash = hash_password(password);
  } else if (member.password_hash.empty() || member.password_temporary) {
    throw ApiError(409, "password_required", "Choose a password to accept this invite.");
  }

  Reply reply;
  reply.body = service.db.write([&](Connection& db) {
    auto [fresh_link, fresh_member] = check_link(db);  // the link may have been used meanwhile
    if (needs_password) {
      db.run("UPDATE members SET password_hash = ?, password_temporary = 0 WHERE id = ?", hash,
             fresh_member.id);
      // Whoever knew the old password signed in with it; a new password ends
      // those sessions.
      revoke_member_tokens(db, fresh_member.id);
    }
    db.run("UPDATE members SET activated_ms = COALESCE(activated_ms, ?) WHERE id = ?", now, fresh_member.id);
    consume_link(db, invite, fresh_link.token_hash, now);
    auto team = find_team(db, fresh_member.team_id);
    auto current = find_member(db, fresh_member.id);
    IssuedToken issued = issue_access_token(db, service.clock, current->team_id, current->id, device_id,
                                            current->display_name);
    Json answer = access_answer(db, *team, *current, issued);
    answer[invite ? "invite" : "passwordReset"] = Json{{"displayName", current->display_name}};
    return answer;
  });
  return reply;
}

// Ends the caller's own session and lets go of the note locks it held.
Reply sign_out(RequestContext& ctx) {
  const Caller& caller = ctx.who();
  ctx.service.db.write([&](Connection& db) {
    db.run("DELETE FROM note_locks WHERE team_id = ? AND member_id = ? AND device_id = ?", caller.team_id,
           caller.member_id, caller.device_id);
    db.run("DELETE FROM access_tokens WHERE token_hash = ?", caller.token_hash);
  });
  Reply reply;
  reply.body = Json{{"signedOut", true}};
  return reply;
}

}  // namespace

void register_account_routes(Server& server) {
  server.add(Route{"POST", "/teams/{teamId}/sign-out", RouteAccess{}, ErrorFamily::team, sign_out});
  server.add(Route{"POST", "/teams/login", open_access(), ErrorFamily::account, sign_in});
  server.add(Route{"POST", "/account-recovery/identity", open_access(), ErrorFamily::account,
                   [](RequestContext& ctx) { return recovery(ctx, false); }});
  server.add(Route{"POST", "/account-recovery/password", open_access(), ErrorFamily::account,
                   [](RequestContext& ctx) { return recovery(ctx, true); }});
  server.add(Route{"POST", "/invites/activate", open_access(), ErrorFamily::account,
                   [](RequestContext& ctx) { return activate(ctx, true, true); }});
  server.add(Route{"POST", "/invites/accept", open_access(), ErrorFamily::account,
                   [](RequestContext& ctx) { return activate(ctx, true, false); }});
  server.add(Route{"POST", "/password-resets/activate", open_access(), ErrorFamily::account,
                   [](RequestContext& ctx) { return activate(ctx, false, true); }});
}

}  // namespace vms
