/*
 * Issues, checks and revokes access tokens, storing only a digest of each token, so the bearer
 * value itself exists only in what issue_access_token returns. authenticate parses the Bearer
 * header and reads the token row joined with its member in a read transaction. It throws the 401
 * session_expired for a malformed header, an unknown token, an expired token, a deleted member or
 * a member that is not active, and deletes the row only in the expired case. A valid token's use
 * is written back at most once per touch interval, unless the client or its version changed.
 */
#include "sessions.h"

#include "credentials.h"

namespace vms {
namespace {

ApiError session_expired() {
  return ApiError(401, "session_expired", "Session expired. Sign in again to resume syncing.");
}

}  // namespace

IssuedToken issue_access_token(Connection& db, const Clock& clock, const std::string& team_id,
                               const std::string& member_id, std::string device_id,
                               const std::string& device_label) {
  int64_t now = clock.now_ms();
  device_id = trim(device_id);
  // A blank id or one over 200 characters is replaced with "device-" plus random_hex(8); the id
  // actually stored is returned so the caller can hand it to the device.
  if (device_id.empty() || device_id.size() > 200) device_id = "device-" + random_hex(8);
  std::string token = new_token();
  db.run(
      "INSERT INTO access_tokens (token_hash, team_id, member_id, device_id, device_label, created_ms, "
      "last_used_ms, expires_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      token_digest(token), team_id, member_id, device_id, device_label, now, now, now + kTokenLifetimeMs);
  // The returned expiry is the absolute lifetime only; the idle limit is enforced later, in
  // authenticate.
  return {token, device_id, now + kTokenLifetimeMs};
}

Caller authenticate(Context& context, const std::string& authorization, const std::string& client,
                    const std::string& client_version) {
  static const std::string kPrefix = "Bearer ";
  // The header must be longer than "Bearer " and start with exactly that case-sensitive prefix, so
  // "Bearer " alone or "bearer x" is refused.
  if (authorization.size() <= kPrefix.size() || authorization.compare(0, kPrefix.size(), kPrefix) != 0)
    throw session_expired();
  std::string token = trim(std::string_view(authorization).substr(kPrefix.size()));
  if (token.empty()) throw session_expired();
  const std::string hash = token_digest(token);
  const int64_t now = context.clock.now_ms();

  struct Row {
    Caller caller;
    int64_t last_used_ms = 0, expires_ms = 0;
    std::string status;
    bool deleted = false;
    std::string stored_client, stored_version;
  };
  std::optional<Row> row = context.db.read([&](Connection& db) -> std::optional<Row> {
    Statement st = db.query(
        "SELECT t.team_id, t.member_id, m.display_name, m.role, t.device_id, t.device_label, t.last_used_ms, "
        "t.expires_ms, m.status, m.deleted_ms IS NOT NULL, t.client, t.client_version "
        "FROM access_tokens t JOIN members m ON m.id = t.member_id WHERE t.token_hash = ?",
        hash);
    if (!st.step()) return std::nullopt;
    Row r;
    // Field order follows Caller: token_hash holds the digest, and client is the one sent with
    // this request, not the stored one.
    r.caller = Caller{hash, st.text(0), st.text(1), st.text(2), st.text(3), st.text(4), st.text(5), client};
    r.last_used_ms = st.int64(6);
    r.expires_ms = st.int64(7);
    r.status = st.text(8);
    r.deleted = st.int64(9) != 0;
    r.stored_client = st.text(10);
    r.stored_version = st.text(11);
    return r;
  });
  if (!row) throw session_expired();
  // Both limits apply: a token used every hour still dies 7 days after issue, while one left
  // unused 12 hours after its last recorded use dies sooner.
  const bool expired = now >= row->expires_ms || now >= row->last_used_ms + kTokenIdleMs;
  if (expired || row->deleted || row->status != "active") {
    if (expired)
      context.db.write(
          [&](Connection& db) { db.run("DELETE FROM access_tokens WHERE token_hash = ?", hash); });
    throw session_expired();
  }
  // Example: last recorded use 30 s ago with the same client and version means no write; 61 s ago
  // means one write. MAX keeps a concurrent, later touch from being moved back.
  if (now - row->last_used_ms >= kTokenTouchIntervalMs || row->stored_client != client ||
      row->stored_version != client_version) {
    context.db.write([&](Connection& db) {
      db.run(
          "UPDATE access_tokens SET last_used_ms = MAX(last_used_ms, ?), client = ?, client_version = ? "
          "WHERE token_hash = ?",
          now, client, client_version, hash);
    });
  }
  return row->caller;
}

void revoke_member_tokens(Connection& db, const std::string& member_id) {
  db.run("DELETE FROM access_tokens WHERE member_id = ?", member_id);
}

}  // namespace vms
