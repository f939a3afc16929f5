// Note locks: who is editing which note. A lock lives 30 seconds from its
// last grant or renewal; the desktop renews every 10, so one lost heartbeat
// is survived and a vanished desktop's lock lapses quickly.

#include "note_store.h"
#include "server.h"

namespace vms {
namespace {

// Each successful acquire moves the expiry to now plus this value, whether it grants a new lock or
// renews one.
constexpr int64_t kLockLifetimeMs = 30 * 1000;

// One note_locks row; field names the locked part of a note, and "note" means the whole note.
struct LockRow {
  std::string note_id, field, device_id, device_label, member_id;
  int64_t acquired_ms = 0, expires_ms = 0;
};

Json lock_json(const LockRow& l) {
  return Json{{"noteId", l.note_id},
              {"field", l.field},
              {"deviceId", l.device_id},
              {"deviceLabel", l.device_label},
              {"memberId", l.member_id},
              {"acquiredAt", iso_from_ms(l.acquired_ms)},
              {"expiresAt", iso_from_ms(l.expires_ms)}};
}

// A blank or white-space-only field maps to "note", so leaving the field out locks the whole note;
// anything longer than 100 bytes is a 400.
std::string lock_field(std::string field) {
  field = trim(field);
  if (field.empty()) return "note";
  if (field.size() > 100) throw bad_request("Invalid field.", "field");
  return field;
}

Reply list_locks(RequestContext& ctx) {
  Context& service = ctx.service;
  const std::string& team_id = ctx.param("teamId");
  const int64_t now = service.clock.now_ms();
  bool stale = false;
  Reply reply;
  reply.body = service.db.read([&](Connection& db) {
    Json locks = Json::array();
    Statement st = db.query(
        "SELECT note_id, field, device_id, device_label, member_id, acquired_ms, expires_ms FROM note_locks "
        "WHERE team_id = ? ORDER BY note_id, field",
        team_id);
    while (st.step()) {
      LockRow l{st.text(0), st.text(1), st.text(2), st.text(3), st.text(4), st.int64(5), st.int64(6)};
      // Expired rows are filtered out while reading, so a lapsed lock never appears in the reply
      // even before it is deleted.
      if (l.expires_ms <= now) {
        stale = true;
        continue;
      }
      locks.push_back(lock_json(l));
    }
    return Json{{"locks", locks}, {"serverTime", iso_from_ms(now)}};
  });
  // A separate write runs only when an expired row was seen, so an ordinary listing stays a read.
  // A lock renewed in the meantime has an expiry past now and survives the delete.
  if (stale) {
    service.db.write([&](Connection& db) {
      db.run("DELETE FROM note_locks WHERE team_id = ? AND expires_ms <= ?", team_id, now);
    });
  }
  return reply;
}

Reply acquire_lock(RequestContext& ctx) {
  Context& service = ctx.service;
  const Caller& caller = ctx.who();
  const std::string& team_id = ctx.param("teamId");
  const std::string note_id = trim(ctx.param("noteId"));
  if (note_id.empty() || note_id.size() > 200) throw bad_request("Invalid note id.", "noteId");
  const std::string field = lock_field(json_string(ctx.body(), "field"));
  const int64_t now = service.clock.now_ms();

  LockRow granted = service.db.write([&](Connection& db) {
    // A tombstoned note refuses locks with 409, but a note that cannot be found at all can still
    // be locked.
    if (auto note = load_note(db, team_id, note_id); note && note->tombstone())
      throw ApiError(409, "note_deleted", "This note was deleted on another device.");
    Statement st = db.query(
        "SELECT note_id, field, device_id, device_label, member_id, acquired_ms, expires_ms FROM note_locks "
        "WHERE team_id = ? AND note_id = ? AND field = ?",
        team_id, note_id, field);
    std::optional<LockRow> held;
    if (st.step())
      held = LockRow{st.text(0), st.text(1), st.text(2), st.text(3), st.text(4), st.int64(5), st.int64(6)};
    // A lock belongs to the member who took it, on the desktop whose session
    // took it; the device id alone is public in the lock list and chosen by
    // the client at sign-in, so it proves nothing by itself.
    const bool own = held && held->member_id == caller.member_id && held->device_id == caller.device_id;
    // A live lock held by anyone else gives 423 with that lock in the body. An expired lock, or
    // the caller's own, is overwritten below.
    if (held && held->expires_ms > now && !own) {
      throw ApiError(423, "note_locked", "This note is being edited on another desktop.",
                     Json{{"lock", lock_json(*held)}});
    }
    // Only the caller's own live lock reaches here as a renewal, and it keeps its first acquired
    // time, so acquiredAt shows when editing began. For example, a lock held since 1000 and
    // renewed at 20000 keeps acquiredAt 1000 and gets an expiry of 50000. Taking over an expired
    // lock starts again at now.
    bool renew = held && held->expires_ms > now;
    LockRow lock{note_id,
                 field,
                 caller.device_id,
                 caller.device_label,
                 caller.member_id,
                 renew ? held->acquired_ms : now,
                 now + kLockLifetimeMs};
    // Writes the lock whether or not a row was found above, covering grant, renewal and takeover
    // with one statement.
    db.run(
        "INSERT OR REPLACE INTO note_locks (team_id, note_id, field, device_id, device_label, member_id, "
        "acquired_ms, expires_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        team_id, lock.note_id, lock.field, lock.device_id, lock.device_label, lock.member_id,
        lock.acquired_ms, lock.expires_ms);
    return lock;
  });
  Reply reply;
  reply.body = Json{{"lock", lock_json(granted)}};
  return reply;
}

Reply release_lock(RequestContext& ctx) {
  Context& service = ctx.service;
  const Caller& caller = ctx.who();
  const std::string& team_id = ctx.param("teamId");
  const std::string note_id = trim(ctx.param("noteId"));
  // The field comes from the query string here, not the body, but it is normalised the same way,
  // so an empty value matches a lock taken with no field.
  const std::string field = lock_field(ctx.query("field"));
  bool released = service.db.write([&](Connection& db) {
    // Only the caller's own member and device pair matches. Someone else's lock, or no lock at
    // all, gives released false instead of an error.
    db.run(
        "DELETE FROM note_locks WHERE team_id = ? AND note_id = ? AND field = ? AND member_id = ? AND "
        "device_id = ?",
        team_id, note_id, field, caller.member_id, caller.device_id);
    return db.changes() > 0;
  });
  Reply reply;
  reply.body = Json{{"released", released}};
  return reply;
}

}  // namespace

void register_lock_routes(Server& server) {
  server.add(Route{"GET", "/teams/{teamId}/note-locks", RouteAccess{}, ErrorFamily::team, list_locks});
  // Only acquiring a lock demands canEditNotes.
  server.add(Route{"PUT", "/teams/{teamId}/notes/{noteId}/lock",
                   RouteAccess{true, Capability::canEditNotes, "Your role cannot edit notes."},
                   ErrorFamily::team, acquire_lock});
  server.add(
      Route{"DELETE", "/teams/{teamId}/notes/{noteId}/lock", RouteAccess{}, ErrorFamily::team, release_lock});
}

}  // namespace vms
