// Messages between team members: channels and note conversations, replies,
// read state, status, typing presence, participants. Every create is
// repeat-safe through the caller's client mutation id.

#include <algorithm>
#include <set>

#include "api_error.h"
#include "capabilities.h"
#include "clock.h"
#include "credentials.h"
#include "note_store.h"
#include "server.h"
#include "teams.h"

namespace vms {
namespace {

// Serves the message routes. Each handler validates its request input first, then does all reads
// and writes inside one db.read or db.write callback. Inside that callback it first checks that
// the team has messages enabled and, for routes on an existing thread, that the caller is an
// active participant. Creates look up the caller's client mutation id before anything else and
// answer an earlier match with 200 instead of inserting again. Thread change times only move
// forward through next_after, and appending a message also bumps history_version, which
// thread_detail compares with a client header to skip resending the message list.
constexpr int64_t kTypingMs = 8000;
// Lengths are counted with utf8_length after trimming; the 4000 and 80 limits also appear in the
// error texts, so both must change together.
constexpr size_t kMaxMessageChars = 4000;
// kMaxNotes is checked against the request's notes array before duplicate ids are skipped, while
// kMaxParticipants is checked after participant_ids has removed duplicates.
constexpr size_t kMaxNotes = 20;
constexpr size_t kMaxParticipants = 50;
constexpr size_t kMaxTitleChars = 80;

// Shared 409 text for creates whose selected notes or members no longer match what the client saw.
const char* const kSourcesChanged =
    "A selected note or team member changed. Review the message and try again.";
// Shared 409 text for when the client's baseUpdatedAtMs does not equal the thread's current
// updated_ms.
const char* const kThreadChanged = "This message thread changed. Review it and try again.";

// In-memory copy of a message_threads row; handlers change updated_ms, title, status or
// history_version on it and write them back, so JSON built later from the same struct shows the
// change.
struct Thread {
  std::string id, team_id, kind, title, status, created_by, created_by_name;
  int64_t created_ms = 0, updated_ms = 0, history_version = 0;
};

ApiError thread_not_found() { return ApiError(404, "message_thread_not_found", "Message thread not found."); }

// Filters by team_id as well as id, so a thread id from another team yields nullopt just like a
// missing one.
std::optional<Thread> load_thread(Connection& db, const std::string& team_id, const std::string& id) {
  Statement st = db.query(
      "SELECT id, team_id, kind, title, status, created_by, created_by_name, created_ms, updated_ms, "
      "history_version "
      "FROM message_threads WHERE id = ? AND team_id = ?",
      id, team_id);
  if (!st.step()) return std::nullopt;
  return Thread{st.text(0), st.text(1), st.text(2),  st.text(3),  st.text(4),
                st.text(5), st.text(6), st.int64(7), st.int64(8), st.int64(9)};
}

// True only for a row with status 'active'; a participant marked 'removed' counts as absent.
bool active_participant(Connection& db, const std::string& thread_id, const std::string& member_id) {
  return db
      .query("SELECT 1 FROM message_participants WHERE thread_id = ? AND member_id = ? AND status = 'active'",
             thread_id, member_id)
      .step();
}

// Threads a member is not an active participant of do not exist for them.
Thread visible_thread(Connection& db, const Caller& caller, const std::string& thread_id) {
  auto thread = load_thread(db, caller.team_id, thread_id);
  if (!thread || !active_participant(db, thread->id, caller.member_id)) throw thread_not_found();
  return *thread;
}

// Every handler calls this first inside its callback; a missing team or one with messages off gets
// 404.
void require_messages_enabled(Connection& db, const std::string& team_id) {
  auto team = find_team(db, team_id);
  if (!team || !team->messages_enabled)
    throw ApiError(404, "messages_unavailable", "Messages are unavailable.");
}

// Accepts 1 to 128 characters: the first must be a letter, digit or underscore, and later ones may
// also be '.', ':' or '-'. For example "a1:b-2" passes and "-a" fails. Handlers call it before the
// db.write callback, so a malformed id is rejected even on a retry.
std::string checked_mutation_id(const Json& body) {
  std::string id = json_string(body, "clientMutationId");
  auto allowed = [](char c, bool first) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' ||
           (!first && (c == '.' || c == ':' || c == '-'));
  };
  bool ok = !id.empty() && id.size() <= 128 && allowed(id[0], true);
  for (size_t i = 1; ok && i < id.size(); ++i) ok = allowed(id[i], false);
  if (!ok)
    throw ApiError(400, "invalid_mutation_id", "The message request could not be prepared. Try again.");
  return id;
}

// Trims surrounding whitespace before counting, so a body of only spaces has length 0 and is
// rejected; the trimmed text is what gets stored.
std::string checked_message(const Json& body) {
  std::string text = trim(json_string(body, "message"));
  const size_t n = utf8_length(text);
  if (n < 1 || n > kMaxMessageChars)
    throw ApiError(400, "invalid_message", "The message must be between 1 and 4000 characters.");
  return text;
}

// Same trim-then-count rule as checked_message, with the 80 character channel limit.
std::string checked_title(const Json& body) {
  std::string title = trim(json_string(body, "title"));
  const size_t n = utf8_length(title);
  if (n < 1 || n > kMaxTitleChars)
    throw ApiError(400, "invalid_title", "Channel names must be between 1 and 80 characters.");
  return title;
}

// A member who can take part: active, of this team, with a role that sees messages.
std::optional<MemberRow> receiving_member(Connection& db, const std::string& team_id, const std::string& id) {
  // A member with deleted_ms set is rejected even if their status is still 'active'.
  auto m = find_member(db, id);
  if (!m || m->team_id != team_id || m->deleted_ms || m->status != "active" ||
      !role_has(m->role, Capability::canViewMessages))
    return std::nullopt;
  return m;
}

// A missing or null participantMemberIds yields an empty list, while a non-array value or any
// non-string entry is a 400. Entries are trimmed, blanks dropped and duplicates removed in
// first-seen order, so [" m1 ", "m1", ""] becomes ["m1"]. Callers apply the count limits to the
// result.
std::vector<std::string> participant_ids(const Json& body) {
  const Json* list = body.contains("participantMemberIds") ? &body["participantMemberIds"] : nullptr;
  if (list && !list->is_null() && !list->is_array())
    throw ApiError(400, "invalid_participants", "Choose between 1 and 50 message participants.");
  std::vector<std::string> ids;
  std::set<std::string> seen;
  if (list && list->is_array())
    for (const auto& v : *list) {
      if (!v.is_string())
        throw ApiError(400, "invalid_participants", "Choose between 1 and 50 message participants.");
      std::string id = trim(v.get<std::string>());
      if (!id.empty() && seen.insert(id).second) ids.push_back(id);
    }
  return ids;
}

// Returns a time strictly after previous, using now when the clock is ahead. For previous 1000:
// now 1005 gives 1005, while now 1000 or 990 gives 1001. This keeps updated_ms and message times
// increasing even when the clock stalls or steps back.
int64_t next_after(int64_t now, int64_t previous) { return now > previous ? now : previous + 1; }

// Both fields are empty when the member has no read-state row yet.
struct ReadState {
  std::optional<int64_t> ms;
  std::optional<std::string> message_id;
};

ReadState read_state(Connection& db, const std::string& thread_id, const std::string& member_id) {
  Statement st = db.query(
      "SELECT last_read_ms, last_read_message_id FROM message_read_states WHERE thread_id = ? AND member_id "
      "= ?",
      thread_id, member_id);
  if (!st.step()) return {};
  return {st.int64(0), st.text(1)};
}

// Counts messages by other members that sort after the read position in (created_ms, id) order, so
// the caller's own messages never count. With no read state the first parameter is NULL and every
// other member's message is unread. Example: with a read position of (1000, "msg-b"), (1000,
// "msg-c") and (1001, any id) count, but (1000, "msg-a") does not.
int64_t unread_count(Connection& db, const std::string& thread_id, const std::string& member_id) {
  ReadState rs = read_state(db, thread_id, member_id);
  Statement st = db.query(
      "SELECT COUNT(*) FROM messages WHERE thread_id = ? AND author_member_id <> ? AND "
      "(CAST(? AS BIGINT) IS NULL OR created_ms > ? OR (created_ms = ? AND id > ?))",
      thread_id, member_id, rs.ms, rs.ms, rs.ms, rs.message_id.value_or(""));
  st.step();
  return st.int64(0);
}

// Expects the columns id, author_member_id, author_name, body, created_ms in that order; every
// query passed here selects them that way.
Json message_json(Statement& st) {
  return Json{{"id", st.text(0)},
              {"authorMemberId", st.text(1)},
              {"authorName", st.text(2)},
              {"body", st.text(3)},
              {"createdAtMs", st.int64(4)}};
}

// Builds the list-level view: totals, the caller's unread count and the newest message by
// (created_ms, id). latestMessage is null for a thread with no messages and leaves out
// authorMemberId, and the title is blanked for anything but a channel.
Json summary_json(Connection& db, const Thread& t, const std::string& member_id) {
  Statement count = db.query("SELECT COUNT(*) FROM messages WHERE thread_id = ?", t.id);
  count.step();
  const int64_t messages = count.int64(0);
  Statement notes = db.query("SELECT COUNT(*) FROM message_thread_notes WHERE thread_id = ?", t.id);
  notes.step();
  const int64_t note_count = notes.int64(0);
  Json latest = nullptr;
  Statement last = db.query(
      "SELECT id, author_member_id, author_name, body, created_ms FROM messages WHERE thread_id = ? "
      "ORDER BY created_ms DESC, id DESC LIMIT 1",
      t.id);
  if (last.step())
    latest = Json{{"id", last.text(0)},
                  {"authorName", last.text(2)},
                  {"body", last.text(3)},
                  {"createdAtMs", last.int64(4)}};
  return Json{{"id", t.id},
              {"kind", t.kind},
              {"title", t.kind == "channel" ? t.title : ""},
              {"status", t.status},
              {"createdAtMs", t.created_ms},
              {"updatedAtMs", t.updated_ms},
              {"messageCount", messages},
              {"unreadCount", unread_count(db, t.id, member_id)},
              {"noteCount", note_count},
              {"latestMessage", latest}};
}

// Includes removed participants along with their status, ordered by when their row last changed
// and then by member id.
Json participants_json(Connection& db, const std::string& thread_id) {
  Json list = Json::array();
  Statement st = db.query(
      "SELECT member_id, name, status FROM message_participants WHERE thread_id = ? ORDER BY changed_ms, "
      "member_id",
      thread_id);
  while (st.step())
    list.push_back(Json{{"memberId", st.text(0)}, {"name", st.text(1)}, {"status", st.text(2)}});
  return list;
}

Json read_state_json(Connection& db, const std::string& thread_id, const std::string& member_id) {
  ReadState rs = read_state(db, thread_id, member_id);
  return Json{{"lastReadAtMs", rs.ms ? Json(*rs.ms) : Json(nullptr)},
              {"lastReadMessageId", rs.message_id ? Json(*rs.message_id) : Json(nullptr)},
              {"unreadCount", unread_count(db, thread_id, member_id)}};
}

// Starts from summary_json and adds the full history. When messages_unchanged is true the messages
// key is left out entirely, so the client keeps its cached list. Notes come from the snapshot rows
// in position order; available reports whether the live note still exists and is not a tombstone,
// while text always stays the snapshot.
Json detail_json(Connection& db, const Thread& t, const Caller& caller, int64_t now,
                 bool messages_unchanged) {
  Json j = summary_json(db, t, caller.member_id);
  if (!messages_unchanged) {
    Json messages = Json::array();
    Statement st = db.query(
        "SELECT id, author_member_id, author_name, body, created_ms FROM messages WHERE thread_id = ? "
        "ORDER BY created_ms, id",
        t.id);
    while (st.step()) messages.push_back(message_json(st));
    j["messages"] = messages;
  }
  Json notes = Json::array();
  {
    Statement st = db.query(
        "SELECT note_id, version, text, submitter_name FROM message_thread_notes WHERE thread_id = ? ORDER "
        "BY position",
        t.id);
    while (st.step()) {
      auto note = load_note(db, t.team_id, st.text(0));
      notes.push_back(Json{{"noteId", st.text(0)},
                           {"version", st.int64(1)},
                           {"text", st.text(2)},
                           {"submitterName", st.text(3)},
                           {"available", note && !note->tombstone()}});
    }
  }
  j["notes"] = notes;
  j["participants"] = participants_json(db, t.id);
  // Typing rows are filtered by expiry time here rather than deleted, and the caller's own row is
  // never returned.
  Json typing = Json::array();
  {
    Statement st = db.query(
        "SELECT member_id, name FROM message_typing WHERE thread_id = ? AND member_id <> ? AND expires_ms > "
        "? "
        "ORDER BY member_id",
        t.id, caller.member_id, now);
    while (st.step()) typing.push_back(Json{{"memberId", st.text(0)}, {"name", st.text(1)}});
  }
  j["typingParticipants"] = typing;
  j["createdByName"] = t.created_by_name;
  // Sent as a string because thread_detail compares it as text with the
  // X-Vellumark-Messages-Version header.
  j["historyVersion"] = std::to_string(t.history_version);
  j["messagesUnchanged"] = messages_unchanged;
  j["readState"] = read_state_json(db, t.id, caller.member_id);
  return j;
}

// Overwrites without comparing; mark_thread_read does its own never-backwards check, and
// append_message writes a message that sorts after every earlier one.
void mark_read(Connection& db, const std::string& thread_id, const std::string& member_id, int64_t ms,
               const std::string& message_id) {
  db.run(
      "INSERT INTO message_read_states (thread_id, member_id, last_read_ms, last_read_message_id) VALUES (?, "
      "?, ?, ?) "
      "ON CONFLICT (thread_id, member_id) DO UPDATE SET last_read_ms = excluded.last_read_ms, "
      "last_read_message_id = excluded.last_read_message_id",
      thread_id, member_id, ms, message_id);
}

// Re-adding a removed participant switches them back to active and refreshes their stored name and
// changed_ms.
void add_participant(Connection& db, const std::string& thread_id, const MemberRow& m, int64_t now) {
  db.run(
      "INSERT INTO message_participants (thread_id, member_id, name, status, changed_ms) VALUES (?, ?, ?, "
      "'active', ?) "
      "ON CONFLICT (thread_id, member_id) DO UPDATE SET status = 'active', name = excluded.name, "
      "changed_ms = excluded.changed_ms",
      thread_id, m.id, m.display_name, now);
}

// Appends a message: strictly later than every earlier message and every
// earlier change of the thread, which also becomes the thread's change time.
std::pair<std::string, int64_t> append_message(Connection& db, Thread& t, const Caller& caller,
                                               const std::string& body,
                                               std::optional<std::string> mutation_id, int64_t now) {
  // updated_ms is never earlier than the thread's latest message time, so next_after against it
  // gives the ordering described above.
  const int64_t at = next_after(now, t.updated_ms);
  const std::string id = "msg-" + random_hex(16);
  db.run(
      "INSERT INTO messages (id, thread_id, author_member_id, author_name, body, created_ms, "
      "client_mutation_id) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      id, t.id, caller.member_id, caller.display_name, body, at, mutation_id);
  t.updated_ms = at;
  // history_version changes only here, so renames and status changes never invalidate a client's
  // cached message list.
  t.history_version += 1;
  db.run("UPDATE message_threads SET updated_ms = ?, history_version = ? WHERE id = ?", t.updated_ms,
         t.history_version, t.id);
  // The author has read their own message, and sending it ends their typing indicator.
  mark_read(db, t.id, caller.member_id, at, id);
  db.run("DELETE FROM message_typing WHERE thread_id = ? AND member_id = ?", t.id, caller.member_id);
  return {id, at};
}

// Matches creates by team, creator and mutation id across both thread kinds, so a mutation id
// first used for a conversation and then sent to create_channel returns the earlier conversation.
std::optional<Thread> thread_by_mutation(Connection& db, const Caller& caller,
                                         const std::string& mutation_id) {
  Statement st = db.query(
      "SELECT id FROM message_threads WHERE team_id = ? AND created_by = ? AND client_mutation_id = ?",
      caller.team_id, caller.member_id, mutation_id);
  if (!st.step()) return std::nullopt;
  return load_thread(db, caller.team_id, st.text(0));
}

// Status and participant changes: channels are managed, conversations belong to their repliers.
void require_thread_control(const RequestContext& ctx, const Thread& t) {
  // Checked inside the handler because update_status and update_participant are registered with
  // only canViewMessages.
  if (t.kind == "channel")
    ctx.require(Capability::canManageMessages, "Your role cannot manage channels.");
  else
    ctx.require(Capability::canReplyToMessages, "Your role cannot reply to messages.");
}

// A missing or malformed baseUpdatedAtMs becomes nullopt, which never equals a thread's
// updated_ms, so such a request fails the comparison with 409.
std::optional<int64_t> base_updated(const Json& body) {
  try {
    return json_optional_int(body, "baseUpdatedAtMs");
  } catch (const ApiError&) {
    return std::nullopt;
  }
}

// ---- handlers --------------------------------------------------------------

Reply list_threads(RequestContext& ctx) {
  const Caller& caller = ctx.who();
  // limit defaults to 50 and is clamped to 1..100; text that is not a number gives 400.
  int64_t limit = 50;
  if (ctx.has_query("limit")) {
    try {
      limit = std::clamp<int64_t>(std::stoll(ctx.query("limit")), 1, 100);
    } catch (...) {
      throw ApiError(400, "invalid_request", "The thread list request is malformed.");
    }
  }
  std::optional<int64_t> before_ms;
  std::string before_id;
  int before_rank = 0;
  // Supplying either cursor field requires a numeric beforeUpdatedAtMs. beforeStatus sets the
  // rank: 1 for 'resolved', 0 for anything else.
  if (ctx.has_query("beforeUpdatedAtMs") || ctx.has_query("beforeThreadId")) {
    try {
      before_ms = std::stoll(ctx.query("beforeUpdatedAtMs"));
    } catch (...) {
      throw ApiError(400, "invalid_request", "The thread list request is malformed.");
    }
    before_id = ctx.query("beforeThreadId");
    before_rank = ctx.query("beforeStatus") == "resolved" ? 1 : 0;
  }
  return ctx.service.db.read([&](Connection& db) {
    require_messages_enabled(db, caller.team_id);
    auto team = find_team(db, caller.team_id);
    std::vector<std::string> ids;
    {
      // Keyset pagination: open threads (rank 0) come before resolved ones (rank 1), each group
      // newest updated_ms first with ties broken by id descending. Past a cursor, it keeps rows of
      // a later rank, or of the same rank that sort after the cursor's (updated_ms, id). It
      // fetches one extra row to learn whether another page exists.
      Statement st = db.query(
          "SELECT t.id FROM message_threads t JOIN message_participants p ON p.thread_id = t.id "
          "AND p.member_id = ? AND p.status = 'active' WHERE t.team_id = ? AND (CAST(? AS BIGINT) IS NULL OR "
          "(CASE WHEN t.status = 'resolved' THEN 1 ELSE 0 END) > ? OR "
          "((CASE WHEN t.status = 'resolved' THEN 1 ELSE 0 END) = ? AND (t.updated_ms < ? OR "
          "(t.updated_ms = ? AND t.id < ?)))) "
          "ORDER BY (CASE WHEN t.status = 'resolved' THEN 1 ELSE 0 END), t.updated_ms DESC, t.id DESC "
          "LIMIT ?",
          caller.member_id, caller.team_id, before_ms, before_rank, before_rank, before_ms, before_ms,
          before_id, limit + 1);
      while (st.step()) ids.push_back(st.text(0));
    }
    // For example, with limit 2 and three rows fetched, more is true, the third id is dropped and
    // the second thread becomes the cursor.
    const bool more = static_cast<int64_t>(ids.size()) > limit;
    if (more) ids.resize(limit);
    Json threads = Json::array();
    Json cursor = nullptr;
    for (const auto& id : ids) {
      auto t = load_thread(db, caller.team_id, id);
      threads.push_back(summary_json(db, *t, caller.member_id));
      // The cursor copies the last returned thread's updated_ms, id and status, which is exactly
      // what the next request sends back.
      if (more && id == ids.back())
        cursor = Json{
            {"beforeUpdatedAtMs", t->updated_ms}, {"beforeThreadId", t->id}, {"beforeStatus", t->status}};
    }
    return Reply{
        200, Json{{"threads", threads}, {"nextCursor", cursor}, {"channelsEnabled", team->channels_enabled}}};
  });
}

Reply thread_detail(RequestContext& ctx) {
  const Caller& caller = ctx.who();
  // An empty or missing header never matches, so in that case the full message list is sent.
  const std::string cached = trim(ctx.header("X-Vellumark-Messages-Version"));
  const int64_t now = ctx.service.clock.now_ms();
  return ctx.service.db.read([&](Connection& db) {
    require_messages_enabled(db, caller.team_id);
    Thread t = visible_thread(db, caller, ctx.param("threadId"));
    const bool unchanged = !cached.empty() && cached == std::to_string(t.history_version);
    return Reply{200, Json{{"thread", detail_json(db, t, caller, now, unchanged)}}};
  });
}

// Lists active, undeleted team members whose role can view messages, sorted by display name then
// id; the role test runs per row through role_has.
Reply participant_candidates(RequestContext& ctx) {
  const Caller& caller = ctx.who();
  return ctx.service.db.read([&](Connection& db) {
    require_messages_enabled(db, caller.team_id);
    Json members = Json::array();
    Statement st = db.query(
        "SELECT id, display_name, role FROM members WHERE team_id = ? AND status = 'active' AND deleted_ms "
        "IS NULL "
        "ORDER BY display_name, id",
        caller.team_id);
    while (st.step())
      if (role_has(st.text(2), Capability::canViewMessages))
        members.push_back(Json{{"id", st.text(0)}, {"displayName", st.text(1)}, {"role", st.text(2)}});
    return Reply{200, Json{{"members", members}}};
  });
}

Reply create_conversation(RequestContext& ctx) {
  const Caller& caller = ctx.who();
  const Json& body = ctx.body();
  const std::string mutation_id = checked_mutation_id(body);
  const int64_t now = ctx.service.clock.now_ms();
  return ctx.service.db.write([&](Connection& db) {
    require_messages_enabled(db, caller.team_id);
    // The replay lookup comes before every other check, so a retry succeeds even if its notes or
    // participants have since changed.
    if (auto earlier = thread_by_mutation(db, caller, mutation_id))
      return Reply{200, Json{{"thread", detail_json(db, *earlier, caller, now, false)}}};
    const std::string message = checked_message(body);

    // Each note entry needs a string id and an integer version, and the version must equal the
    // live note's version or the request is a 409. Repeated ids are skipped after their first
    // appearance.
    const Json* notes = body.contains("notes") ? &body["notes"] : nullptr;
    if (!notes || !notes->is_array() || notes->empty())
      throw ApiError(400, "invalid_notes", "Select at least one note.");
    if (notes->size() > kMaxNotes) throw ApiError(400, "invalid_notes", "Choose no more than 20 notes.");
    std::vector<NoteRow> linked;
    std::set<std::string> seen_notes;
    for (const auto& n : *notes) {
      if (!n.is_object() || !n.contains("id") || !n["id"].is_string() || !n.contains("version") ||
          !n["version"].is_number_integer())
        throw ApiError(400, "invalid_notes", "Select at least one note.");
      const std::string id = n["id"].get<std::string>();
      if (!seen_notes.insert(id).second) continue;
      auto note = load_note(db, caller.team_id, id);
      if (!note || note->tombstone() || note->version != n["version"].get<int64_t>())
        throw ApiError(409, "message_thread_sources_changed", kSourcesChanged);
      linked.push_back(*note);
    }

    // Unlike create_channel, the caller is not removed from this list; if present, their second
    // add_participant just updates the same row.
    auto ids = participant_ids(body);
    if (ids.empty() || ids.size() > kMaxParticipants)
      throw ApiError(400, "invalid_participants", "Choose between 1 and 50 message participants.");
    std::vector<MemberRow> members;
    for (const auto& id : ids) {
      auto m = receiving_member(db, caller.team_id, id);
      if (!m) throw ApiError(409, "message_thread_sources_changed", kSourcesChanged);
      members.push_back(*m);
    }

    Thread t{"thread-" + random_hex(16), caller.team_id,      "note", "",  "open",
             caller.member_id,           caller.display_name, now,    now, 0};
    db.run(
        "INSERT INTO message_threads (id, team_id, kind, title, status, created_by, created_by_name, "
        "created_ms, "
        "updated_ms, history_version, client_mutation_id) VALUES (?, ?, 'note', '', 'open', ?, ?, ?, ?, 0, "
        "?)",
        t.id, t.team_id, t.created_by, t.created_by_name, now, now, mutation_id);
    // The creator is added first and does not go through the receiving_member checks applied to
    // the other participants.
    auto creator = find_member(db, caller.member_id);
    add_participant(db, t.id, *creator, now);
    for (const auto& m : members) add_participant(db, t.id, m, now);
    int position = 0;
    // Each note is snapshotted with its current text (body, or raw_text when body is empty) and
    // its position in the request.
    for (const auto& n : linked)
      db.run(
          "INSERT INTO message_thread_notes (thread_id, note_id, version, text, submitter_name, position) "
          "VALUES (?, ?, ?, ?, ?, ?)",
          t.id, n.note_id, n.version, n.body.empty() ? n.raw_text : n.body, n.submitter_name, position++);
    t.updated_ms = now - 1;  // the first message carries the creation time
    // With updated_ms at now - 1, next_after returns now, so the first message's time equals
    // created_ms, updated_ms ends at now and history_version becomes 1. The message gets no
    // mutation id; the thread row holds it.
    append_message(db, t, caller, message, std::nullopt, now);
    return Reply{201, Json{{"thread", detail_json(db, t, caller, now, false)}}};
  });
}

Reply create_channel(RequestContext& ctx) {
  const Caller& caller = ctx.who();
  const Json& body = ctx.body();
  const std::string mutation_id = checked_mutation_id(body);
  const int64_t now = ctx.service.clock.now_ms();
  return ctx.service.db.write([&](Connection& db) {
    require_messages_enabled(db, caller.team_id);
    // The channels_enabled check runs before the replay lookup, so retrying a create after
    // channels are turned off gets 403.
    auto team = find_team(db, caller.team_id);
    if (!team->channels_enabled)
      throw ApiError(403, "channels_disabled", "Channels are not enabled for this team.");
    if (auto earlier = thread_by_mutation(db, caller, mutation_id))
      return Reply{200, Json{{"thread", detail_json(db, *earlier, caller, now, false)}}};
    const std::string title = checked_title(body);
    auto ids = participant_ids(body);
    // The caller is always added separately as creator, so their own id is dropped before
    // counting; a channel needs at least one other member.
    ids.erase(std::remove(ids.begin(), ids.end(), caller.member_id), ids.end());
    if (ids.empty())
      throw ApiError(400, "invalid_participants", "Choose at least one team member for this channel.");
    if (ids.size() > kMaxParticipants)
      throw ApiError(400, "invalid_participants", "Choose between 1 and 50 message participants.");
    std::vector<MemberRow> members;
    for (const auto& id : ids) {
      auto m = receiving_member(db, caller.team_id, id);
      if (!m) throw ApiError(409, "message_thread_sources_changed", kSourcesChanged);
      members.push_back(*m);
    }
    // A channel starts with no message, so its history_version stays 0 and updated_ms equals
    // created_ms.
    Thread t{"thread-" + random_hex(16), caller.team_id,      "channel", title, "open",
             caller.member_id,           caller.display_name, now,       now,   0};
    db.run(
        "INSERT INTO message_threads (id, team_id, kind, title, status, created_by, created_by_name, "
        "created_ms, "
        "updated_ms, history_version, client_mutation_id) VALUES (?, ?, 'channel', ?, 'open', ?, ?, ?, ?, 0, "
        "?)",
        t.id, t.team_id, title, t.created_by, t.created_by_name, now, now, mutation_id);
    auto creator = find_member(db, caller.member_id);
    add_participant(db, t.id, *creator, now);
    for (const auto& m : members) add_participant(db, t.id, m, now);
    return Reply{201, Json{{"thread", detail_json(db, t, caller, now, false)}}};
  });
}

Reply rename_channel(RequestContext& ctx) {
  const Caller& caller = ctx.who();
  const Json& body = ctx.body();
  const int64_t now = ctx.service.clock.now_ms();
  return ctx.service.db.write([&](Connection& db) {
    require_messages_enabled(db, caller.team_id);
    Thread t = visible_thread(db, caller, ctx.param("threadId"));
    if (t.kind != "channel") throw ApiError(400, "not_a_channel", "Only channels can be renamed.");
    // baseUpdatedAtMs must match even when the title is unchanged; an identical title writes
    // nothing and keeps updated_ms. The reply is a summary plus participants, without messages.
    if (base_updated(body) != t.updated_ms) throw ApiError(409, "message_thread_changed", kThreadChanged);
    const std::string title = checked_title(body);
    if (title != t.title) {
      t.title = title;
      t.updated_ms = next_after(now, t.updated_ms);
      db.run("UPDATE message_threads SET title = ?, updated_ms = ? WHERE id = ?", title, t.updated_ms, t.id);
    }
    Json thread = summary_json(db, t, caller.member_id);
    thread["participants"] = participants_json(db, t.id);
    return Reply{200, Json{{"thread", thread}}};
  });
}

Reply reply_to_thread(RequestContext& ctx) {
  const Caller& caller = ctx.who();
  const Json& body = ctx.body();
  const std::string mutation_id = checked_mutation_id(body);
  const int64_t now = ctx.service.clock.now_ms();
  return ctx.service.db.write([&](Connection& db) {
    require_messages_enabled(db, caller.team_id);
    Thread t = visible_thread(db, caller, ctx.param("threadId"));
    {
      // The replay lookup comes before the message and resolved checks, so retrying a reply that
      // was stored before the thread was resolved still returns 200 with the original message.
      Statement st = db.query(
          "SELECT id, author_member_id, author_name, body, created_ms FROM messages WHERE thread_id = ? "
          "AND author_member_id = ? AND client_mutation_id = ?",
          t.id, caller.member_id, mutation_id);
      if (st.step()) {
        Json message = message_json(st);
        return Reply{200, Json{{"message", message}, {"thread", summary_json(db, t, caller.member_id)}}};
      }
    }
    const std::string text = checked_message(body);
    if (t.status == "resolved")
      throw ApiError(409, "message_thread_resolved", "Reopen this thread to add another reply.");
    auto [id, at] = append_message(db, t, caller, text, mutation_id, now);
    Json message{{"id", id},
                 {"authorMemberId", caller.member_id},
                 {"authorName", caller.display_name},
                 {"body", text},
                 {"createdAtMs", at}};
    return Reply{201, Json{{"message", message}, {"thread", summary_json(db, t, caller.member_id)}}};
  });
}

Reply mark_thread_read(RequestContext& ctx) {
  const Caller& caller = ctx.who();
  const std::string message_id = trim(json_string(ctx.body(), "messageId"));
  return ctx.service.db.write([&](Connection& db) {
    require_messages_enabled(db, caller.team_id);
    Thread t = visible_thread(db, caller, ctx.param("threadId"));
    // The message must belong to this thread; its (created_ms, id) becomes the candidate read
    // position, compared in the same order unread_count uses.
    Statement st =
        db.query("SELECT created_ms FROM messages WHERE id = ? AND thread_id = ?", message_id, t.id);
    if (!st.step()) throw ApiError(404, "message_not_found", "Message not found.");
    const int64_t at = st.int64(0);
    ReadState rs = read_state(db, t.id, caller.member_id);
    // Read state never moves backwards (a late answer of an older mark).
    if (!rs.ms || at > *rs.ms || (at == *rs.ms && message_id > rs.message_id.value_or("")))
      mark_read(db, t.id, caller.member_id, at, message_id);
    return Reply{200, Json{{"readState", read_state_json(db, t.id, caller.member_id)}}};
  });
}

Reply update_status(RequestContext& ctx) {
  const Caller& caller = ctx.who();
  const Json& body = ctx.body();
  const std::string status = json_string(body, "status");
  if (status != "open" && status != "resolved")
    throw ApiError(400, "invalid_status", "Choose open or archived.");
  const int64_t now = ctx.service.clock.now_ms();
  return ctx.service.db.write([&](Connection& db) {
    require_messages_enabled(db, caller.team_id);
    Thread t = visible_thread(db, caller, ctx.param("threadId"));
    require_thread_control(ctx, t);
    // Only a real change is checked against baseUpdatedAtMs and written; asking for the current
    // status returns 200 without a write.
    if (t.status != status) {
      if (base_updated(body) != t.updated_ms) throw ApiError(409, "message_thread_changed", kThreadChanged);
      t.status = status;
      t.updated_ms = next_after(now, t.updated_ms);
      db.run("UPDATE message_threads SET status = ?, updated_ms = ? WHERE id = ?", status, t.updated_ms,
             t.id);
    }
    return Reply{200, Json{{"thread", summary_json(db, t, caller.member_id)}}};
  });
}

Reply update_typing(RequestContext& ctx) {
  const Caller& caller = ctx.who();
  const bool typing = json_bool(ctx.body(), "isTyping", false);
  const int64_t now = ctx.service.clock.now_ms();
  return ctx.service.db.write([&](Connection& db) {
    require_messages_enabled(db, caller.team_id);
    Thread t = visible_thread(db, caller, ctx.param("threadId"));
    // Sending true upserts a row expiring kTypingMs (8 seconds) from now, so a client must repeat
    // it to stay shown; sending false deletes the row.
    if (typing)
      db.run(
          "INSERT INTO message_typing (thread_id, member_id, name, expires_ms) VALUES (?, ?, ?, ?) "
          "ON CONFLICT (thread_id, member_id) DO UPDATE SET expires_ms = excluded.expires_ms, name = "
          "excluded.name",
          t.id, caller.member_id, caller.display_name, now + kTypingMs);
    else
      db.run("DELETE FROM message_typing WHERE thread_id = ? AND member_id = ?", t.id, caller.member_id);
    return Reply{200, Json{{"ok", true}}};
  });
}

Reply delete_thread(RequestContext& ctx) {
  const Caller& caller = ctx.who();
  const Json& body = ctx.body();
  return ctx.service.db.write([&](Connection& db) {
    require_messages_enabled(db, caller.team_id);
    Thread t = visible_thread(db, caller, ctx.param("threadId"));
    // Only a resolved thread whose updated_ms matches baseUpdatedAtMs can be deleted. Child rows
    // are removed table by table and the thread row last, since the schema has no cascading keys.
    if (t.status != "resolved")
      throw ApiError(409, "message_thread_not_archived", "Archive this thread before deleting it.");
    if (base_updated(body) != t.updated_ms) throw ApiError(409, "message_thread_changed", kThreadChanged);
    for (const char* table : {"messages", "message_thread_notes", "message_participants",
                              "message_read_states", "message_typing"})
      db.run(std::string("DELETE FROM ") + table + " WHERE thread_id = ?", t.id);
    db.run("DELETE FROM message_threads WHERE id = ?", t.id);
    return Reply{200, Json{{"deletedThreadId", t.id}}};
  });
}

Reply update_participant(RequestContext& ctx) {
  const Caller& caller = ctx.who();
  const std::string status = json_string(ctx.body(), "status");
  if (status != "active" && status != "removed")
    throw ApiError(400, "invalid_status", "Choose active or removed.");
  const std::string member_id = ctx.param("memberId");
  const int64_t now = ctx.service.clock.now_ms();
  return ctx.service.db.write([&](Connection& db) {
    require_messages_enabled(db, caller.team_id);
    Thread t = visible_thread(db, caller, ctx.param("threadId"));
    require_thread_control(ctx, t);
    if (member_id == caller.member_id && status == "removed")
      throw ApiError(400, "cannot_remove_self", "You cannot remove yourself from this conversation.");
    // The target must belong to the caller's team and not be deleted; for activation,
    // receiving_member also requires an active status and a role that can view messages.
    auto member = find_member(db, member_id);
    if (!member || member->team_id != caller.team_id || member->deleted_ms)
      throw ApiError(404, "member_not_found", "Team member not found.");
    if (status == "active") {
      if (!receiving_member(db, caller.team_id, member_id))
        throw ApiError(409, "message_thread_sources_changed",
                       "This team member cannot receive messages with their current role.");
      add_participant(db, t.id, *member, now);
    } else {
      // Removal upserts, so a member who never joined is still recorded as 'removed'; on conflict
      // only status and changed_ms change and the stored name is kept.
      db.run(
          "INSERT INTO message_participants (thread_id, member_id, name, status, changed_ms) "
          "VALUES (?, ?, ?, 'removed', ?) ON CONFLICT (thread_id, member_id) DO UPDATE SET status = "
          "'removed', "
          "changed_ms = excluded.changed_ms",
          t.id, member->id, member->display_name, now);
      // Deleting the removed member's typing row takes them out of typingParticipants at once.
      db.run("DELETE FROM message_typing WHERE thread_id = ? AND member_id = ?", t.id, member->id);
    }
    return Reply{200,
                 Json{{"participant",
                       Json{{"memberId", member->id}, {"name", member->display_name}, {"status", status}}}}};
  });
}

}  // namespace

// Route access is a capability check per route; update_status and update_participant need only
// canViewMessages here and apply the kind-specific check inside the handler.
void register_messages_routes(Server& server) {
  const RouteAccess view{true, Capability::canViewMessages, "Your role cannot view messages."};
  const RouteAccess start{true, Capability::canCreateMessageThreads,
                          "Your role cannot start message threads."};
  const RouteAccess manage{true, Capability::canManageMessages, "Your role cannot manage channels."};
  const RouteAccess reply{true, Capability::canReplyToMessages, "Your role cannot reply to messages."};
  const auto m = ErrorFamily::messages;
  server.add(Route{"GET", "/teams/{teamId}/message-threads", view, m, list_threads});
  server.add(Route{"GET", "/teams/{teamId}/message-threads/{threadId}", view, m, thread_detail});
  server.add(Route{"GET", "/teams/{teamId}/message-participant-candidates", view, m, participant_candidates});
  server.add(Route{"POST", "/teams/{teamId}/message-threads", start, m, create_conversation});
  server.add(Route{"POST", "/teams/{teamId}/message-channels", manage, m, create_channel});
  server.add(Route{"PUT", "/teams/{teamId}/message-threads/{threadId}/channel", manage, m, rename_channel});
  server.add(Route{"POST", "/teams/{teamId}/message-threads/{threadId}/messages", reply, m, reply_to_thread});
  server.add(Route{"PUT", "/teams/{teamId}/message-threads/{threadId}/read", view, m, mark_thread_read});
  server.add(Route{"PUT", "/teams/{teamId}/message-threads/{threadId}/status", view, m, update_status});
  server.add(Route{"PUT", "/teams/{teamId}/message-threads/{threadId}/typing", reply, m, update_typing});
  server.add(Route{"DELETE", "/teams/{teamId}/message-threads/{threadId}", manage, m, delete_thread});
  server.add(Route{"PUT", "/teams/{teamId}/message-threads/{threadId}/participants/{memberId}", view, m,
                   update_participant});
}

}  // namespace vms
