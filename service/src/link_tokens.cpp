/*
 * Issues, looks up and retires single-use link tokens for invites, password resets and first-login
 * setup. issue_link_token returns the raw token, but only token_digest of it is stored, so lookups
 * digest the presented token and match on the hash column. Issuing a token first marks the
 * member's open tokens of that kind as superseded. consume_link sets used_ms, and
 * supersede_member_links retires every open link a member has. The find functions return the row
 * as stored and leave checks of expiry, use and supersession to their callers.
 */
#include "link_tokens.h"

#include "credentials.h"
#include "json.h"

namespace vms {

std::string issue_link_token(Connection& db, const Clock& clock, LinkKind kind, const std::string& team_id,
                             const std::string& member_id, const std::string& email) {
  const int64_t now = clock.now_ms();
  std::string token = new_token();
  if (kind == LinkKind::invite) {
    // The update runs before the insert, so the new row is not caught by it.
    db.run(
        "UPDATE invites SET superseded_ms = ? WHERE member_id = ? AND used_ms IS NULL AND superseded_ms IS "
        "NULL",
        now, member_id);
    db.run(
        "INSERT INTO invites (token_hash, team_id, member_id, email, created_ms, expires_ms) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        token_digest(token), team_id, member_id, email, now, now + kInviteLifetimeMs);
  } else {
    // Reset and first-login tokens share one table and are told apart by this kind text, so
    // issuing a reset supersedes only older resets and leaves a pending first-login token open.
    const char* name = kind == LinkKind::reset ? "reset" : "first-login";
    db.run(
        "UPDATE password_tokens SET superseded_ms = ? WHERE member_id = ? AND kind = ? AND used_ms IS NULL "
        "AND superseded_ms IS NULL",
        now, member_id, name);
    db.run(
        "INSERT INTO password_tokens (token_hash, team_id, member_id, kind, created_ms, expires_ms) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        token_digest(token), team_id, member_id, name, now,
        now + (kind == LinkKind::reset ? kResetLifetimeMs : kFirstLoginLifetimeMs));
  }
  return token;
}

namespace {
std::optional<LinkToken> find_link(Connection& db, const std::string& sql, const std::string& token) {
  // An empty token is never looked up, so it cannot match any row.
  if (token.empty()) return std::nullopt;
  Statement st = db.query(sql, token_digest(token));
  if (!st.step()) return std::nullopt;
  // Both SELECTs must list their columns in this order: hash, team, member, expiry, then the
  // nullable used and superseded times.
  return LinkToken{st.text(0), st.text(1), st.text(2), st.int64(3), st.int64_or_null(4), st.int64_or_null(5)};
}
}  // namespace

std::optional<LinkToken> find_invite(Connection& db, const std::string& token) {
  return find_link(db,
                   "SELECT token_hash, team_id, member_id, expires_ms, used_ms, superseded_ms FROM invites "
                   "WHERE token_hash = ?",
                   token);
}

std::optional<LinkToken> find_password_token(Connection& db, const std::string& token) {
  return find_link(
      db,
      "SELECT token_hash, team_id, member_id, expires_ms, used_ms, superseded_ms FROM password_tokens "
      "WHERE token_hash = ?",
      token);
}

// Keyed by the stored hash taken from a found LinkToken, not by the raw token; it checks neither
// expiry nor earlier use.
void consume_link(Connection& db, bool invite, const std::string& token_hash, int64_t now) {
  if (invite) {
    db.run("UPDATE invites SET used_ms = ? WHERE token_hash = ?", now, token_hash);
  } else {
    db.run("UPDATE password_tokens SET used_ms = ? WHERE token_hash = ?", now, token_hash);
  }
}

void supersede_member_links(Connection& db, const std::string& member_id, int64_t now) {
  db.run(
      "UPDATE invites SET superseded_ms = ? WHERE member_id = ? AND used_ms IS NULL AND superseded_ms IS "
      "NULL",
      now, member_id);
  // Unlike issuing, this update ignores kind, so reset and first-login tokens are retired
  // together.
  db.run(
      "UPDATE password_tokens SET superseded_ms = ? WHERE member_id = ? AND used_ms IS NULL "
      "AND superseded_ms IS NULL",
      now, member_id);
}

std::string invite_link(const std::string& token) { return "vellumark://invite/" + token; }
std::string reset_link(const std::string& token) { return "vellumark://password-reset/" + token; }

std::string normalise_email(const std::string& email) { return ascii_lower(trim(email)); }

bool valid_email(const std::string& email) {
  if (email.empty() || email.size() > 320) return false;
  for (char c : email)
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') return false;
  size_t at = email.find('@');
  if (at == std::string::npos || at == 0 || email.find('@', at + 1) != std::string::npos) return false;
  std::string domain = email.substr(at + 1);
  size_t dot = domain.find('.');
  if (dot == std::string::npos || dot == 0) return false;
  // Needs some non-dot character at or after the first dot of the domain, and no trailing dot.
  return domain.find_first_not_of('.', dot) != std::string::npos && domain.back() != '.';
}

}  // namespace vms
