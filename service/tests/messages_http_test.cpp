// Messages between members over HTTP against the real service: conversations
// about notes, channels, replies with read state and unread counts, history
// revalidation, paging, status and deletion, typing, participants, and the
// refusals that keep it consistent.

#include <gtest/gtest.h>

#include "service_harness.h"

namespace vms::testing {
namespace {

// Three sessions share one team; viewer is never added as a participant, so it stands for an
// outsider until a test adds it.
class MessagesHttp : public ::testing::Test {
 protected:
  TestService service;
  Session owner = service.owner_session();
  Session member = service.member_session(owner, "Morgan Member", "member");
  Session viewer = service.member_session(owner, "Val Viewer", "viewer");
  // Counter behind next_mutation, so tests that create several items get a distinct
  // clientMutationId for each.
  int mutation = 0;

  std::string next_mutation() { return "m-" + std::to_string(++mutation); }

  // Scopes the path under the session's own team and sends the call as that session.
  Answer call(const std::string& method, const Session& s, const std::string& path,
              const Json& body = nullptr, httplib::Headers headers = {}) {
    return service.call(method, service.team_path(s, path), &s, body, headers);
  }

  // A pushed note to talk about.
  Json push_note(const std::string& id, const std::string& text) {
    // A null baseVersion makes this a creation; the returned note object gives callers the version
    // to cite.
    Json body{{"rawText", text},
              {"body", text},
              {"baseVersion", nullptr},
              {"createdAt", "2026-03-01T19:00:00.000Z"}};
    return call("PUT", owner, "/notes/" + id, body).body["note"];
  }

  // Starts a note-kind thread: the cited notes with their versions, an opening message and the
  // other participants.
  Answer start_conversation(const Session& s, const std::string& mutation_id, const std::string& text,
                            const Json& notes, const Json& participants) {
    return call("POST", s, "/message-threads",
                Json{{"clientMutationId", mutation_id},
                     {"message", text},
                     {"notes", notes},
                     {"participantMemberIds", participants}});
  }

  Json thread(const Session& s, const std::string& id) {
    return call("GET", s, "/message-threads/" + id).body["thread"];
  }
  Json threads(const Session& s, const std::string& query = "") {
    // Every listing asks for order=status, so an extra query must begin with "&".
    return call("GET", s, "/message-threads?order=status" + query).body;
  }
};

// Read state is tracked per member: a sender has no unread messages, and a recipient has one per
// message from others until they read or reply.
TEST_F(MessagesHttp, TwoMembersExchangeMessagesAndReadStatesFollow) {
  Json note = push_note("1772391600000-aaaa", "Lighting: follow spot late in scene 3");
  Answer created =
      start_conversation(owner, "c-1", "Can we fix this tonight?",
                         Json::array({{{"id", "1772391600000-aaaa"}, {"version", note["version"]}}}),
                         Json::array({member.member_id}));
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = created.body["thread"]["id"];
  EXPECT_EQ(created.body["thread"]["kind"], "note");
  // historyVersion is a string and counts messages, here "1" for the opening message.
  EXPECT_EQ(created.body["thread"]["historyVersion"], "1");
  EXPECT_EQ(created.body["thread"]["notes"][0]["text"], "Lighting: follow spot late in scene 3");
  EXPECT_EQ(created.body["thread"]["notes"][0]["available"], true);

  // The recipient sees one unread message; the sender none.
  EXPECT_EQ(threads(member)["threads"][0]["unreadCount"], 1);
  EXPECT_EQ(threads(owner)["threads"][0]["unreadCount"], 0);
  EXPECT_EQ(threads(member)["threads"][0]["latestMessage"]["authorName"], "Dana Director");

  Answer reply = call("POST", member, "/message-threads/" + id + "/messages",
                      Json{{"clientMutationId", "r-1"}, {"message", "  Yes, after the dinner break.  "}});
  ASSERT_EQ(reply.status, 201) << reply.body;
  // The padded reply is stored trimmed.
  EXPECT_EQ(reply.body["message"]["body"], "Yes, after the dinner break.");
  // The clock is not advanced, yet the reply's time is later than the thread's, so times within a
  // thread keep increasing.
  EXPECT_GT(reply.body["message"]["createdAtMs"].get<int64_t>(),
            created.body["thread"]["updatedAtMs"].get<int64_t>());
  // Replying reads everything before the reply.
  EXPECT_EQ(threads(member)["threads"][0]["unreadCount"], 0);
  EXPECT_EQ(threads(owner)["threads"][0]["unreadCount"], 1);

  Json detail = thread(owner, id);
  ASSERT_EQ(detail["messages"].size(), 2u);
  const std::string reply_id = detail["messages"][1]["id"];
  Answer read = call("PUT", owner, "/message-threads/" + id + "/read", Json{{"messageId", reply_id}});
  EXPECT_EQ(read.status, 200);
  // Marking the reply as read clears the owner's count and records that message as the read point.
  EXPECT_EQ(read.body["readState"]["unreadCount"], 0);
  EXPECT_EQ(read.body["readState"]["lastReadMessageId"], reply_id);
  // Marking an older message never moves the read state back.
  const std::string first_id = detail["messages"][0]["id"];
  // The read point only moves forward: marking the first message leaves it at the reply.
  EXPECT_EQ(call("PUT", owner, "/message-threads/" + id + "/read", Json{{"messageId", first_id}})
                .body["readState"]["lastReadMessageId"],
            reply_id);
  // An unknown message id gives 404 rather than resetting read state.
  EXPECT_EQ(call("PUT", owner, "/message-threads/" + id + "/read", Json{{"messageId", "msg-nope"}}).status,
            404);

  // Deleting the linked note keeps the snapshot but marks it unavailable.
  call("DELETE", owner, "/notes/1772391600000-aaaa", Json{{"baseVersion", nullptr}});
  // The thread keeps its snapshot of the note text but reports the note unavailable; participants
  // are still owner and member.
  EXPECT_EQ(thread(member, id)["notes"][0]["available"], false);
  EXPECT_EQ(thread(member, id)["participants"].size(), 2u);
  // Someone outside the conversation cannot see it.
  EXPECT_EQ(call("GET", viewer, "/message-threads/" + id).status, 404);
  EXPECT_TRUE(threads(viewer)["threads"].empty());
}

// A channel starts at historyVersion "0" and moves to "1" after one message. A client sending the
// current version in X-Vellumark-Messages-Version gets messagesUnchanged and no message list, but
// read state is still current; after another message the same header gets the full list at version
// "2".
TEST_F(MessagesHttp, CachedHistoryIsRevalidatedByVersion) {
  Answer channel = call(
      "POST", owner, "/message-channels",
      Json{{"clientMutationId", "ch-1"}, {"title", "Crew"}, {"participantMemberIds", {member.member_id}}});
  ASSERT_EQ(channel.status, 201) << channel.body;
  const std::string id = channel.body["thread"]["id"];
  EXPECT_EQ(channel.body["thread"]["historyVersion"], "0");
  call("POST", owner, "/message-threads/" + id + "/messages",
       Json{{"clientMutationId", "r-1"}, {"message", "Hi"}});

  Json same = call("GET", member, "/message-threads/" + id, nullptr, {{"X-Vellumark-Messages-Version", "1"}})
                  .body["thread"];
  EXPECT_EQ(same["messagesUnchanged"], true);
  EXPECT_FALSE(same.contains("messages"));
  EXPECT_EQ(same["id"], id);
  EXPECT_EQ(same["historyVersion"], "1");
  EXPECT_EQ(same["readState"]["unreadCount"], 1) << "everything but the messages is current";

  call("POST", owner, "/message-threads/" + id + "/messages",
       Json{{"clientMutationId", "r-2"}, {"message", "Again"}});
  Json changed =
      call("GET", member, "/message-threads/" + id, nullptr, {{"X-Vellumark-Messages-Version", "1"}})
          .body["thread"];
  EXPECT_EQ(changed["messagesUnchanged"], false);
  EXPECT_EQ(changed["historyVersion"], "2");
  EXPECT_EQ(changed["messages"].size(), 2u);
}

// Replaying a create with the same clientMutationId answers 200 with the original item instead of
// 201 with a new one, for conversations, replies and channels alike; the listing ends with two
// threads, not four.
TEST_F(MessagesHttp, EveryCreateIsRepeatSafe) {
  push_note("1772391600000-aaaa", "Props: second umbrella");
  Json notes = Json::array({{{"id", "1772391600000-aaaa"}, {"version", 1}}});
  Answer first = start_conversation(owner, "same", "Umbrella?", notes, Json::array({member.member_id}));
  Answer again = start_conversation(owner, "same", "Umbrella?", notes, Json::array({member.member_id}));
  EXPECT_EQ(first.status, 201);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body["thread"]["id"], first.body["thread"]["id"]);
  const std::string id = first.body["thread"]["id"];

  Json reply{{"clientMutationId", "reply-1"}, {"message", "On it"}};
  Answer r1 = call("POST", member, "/message-threads/" + id + "/messages", reply);
  Answer r2 = call("POST", member, "/message-threads/" + id + "/messages", reply);
  EXPECT_EQ(r1.status, 201);
  EXPECT_EQ(r2.status, 200);
  EXPECT_EQ(r2.body["message"]["id"], r1.body["message"]["id"]);
  EXPECT_EQ(thread(owner, id)["messages"].size(), 2u);

  Json channel{{"clientMutationId", "ch"}, {"title", "Crew"}, {"participantMemberIds", {member.member_id}}};
  EXPECT_EQ(call("POST", owner, "/message-channels", channel).status, 201);
  EXPECT_EQ(call("POST", owner, "/message-channels", channel).status, 200);
  EXPECT_EQ(threads(owner)["threads"].size(), 2u);
}

// Each case uses its own mutation id so none is answered as a replay of an earlier one; where a
// code is expected it appears in both the error and code fields.
TEST_F(MessagesHttp, RefusesBadRequests) {
  push_note("1772391600000-aaaa", "Sound: hum in the monitors");
  Json good_notes = Json::array({{{"id", "1772391600000-aaaa"}, {"version", 1}}});
  Json participants = Json::array({member.member_id});
  Json too_many_notes = Json::array();
  for (int i = 0; i < 21; ++i) too_many_notes.push_back({{"id", "n" + std::to_string(i)}, {"version", 1}});
  // A recorder is active in the team but its role does not read messages, so naming it as a
  // participant is refused.
  Session recorder = service.member_session(owner, "Rae Recorder", "recorder");
  struct Case {
    const char* what;
    const Session* who;
    std::string mutation;
    std::string message;
    Json notes, participants;
    int status;
    std::string code;
  } cases[] = {
      {"mutation id with a space", &owner, "bad id", "Hi", good_notes, participants, 400,
       "invalid_mutation_id"},
      {"mutation id starting with a dash", &owner, "-x", "Hi", good_notes, participants, 400,
       "invalid_mutation_id"},
      {"mutation id too long", &owner, std::string(129, 'a'), "Hi", good_notes, participants, 400,
       "invalid_mutation_id"},
      {"blank message", &owner, "a1", "   ", good_notes, participants, 400, "invalid_message"},
      {"message over the limit", &owner, "a2", std::string(4001, 'x'), good_notes, participants, 400,
       "invalid_message"},
      {"no notes", &owner, "a3", "Hi", Json::array(), participants, 400, "invalid_notes"},
      {"too many notes", &owner, "a4", "Hi", too_many_notes, participants, 400, "invalid_notes"},
      {"stale note", &owner, "a5", "Hi", Json::array({{{"id", "1772391600000-aaaa"}, {"version", 7}}}),
       participants, 409, "message_thread_sources_changed"},
      {"unknown note", &owner, "a6", "Hi", Json::array({{{"id", "nope"}, {"version", 1}}}), participants, 409,
       "message_thread_sources_changed"},
      {"no participants", &owner, "a7", "Hi", good_notes, Json::array(), 400, "invalid_participants"},
      {"participant who cannot read messages", &owner, "a8", "Hi", good_notes,
       Json::array({recorder.member_id}), 409, "message_thread_sources_changed"},
      {"viewer cannot start threads", &viewer, "a9", "Hi", good_notes, participants, 403, ""},
  };
  for (const auto& c : cases) {
    Answer a = start_conversation(*c.who, c.mutation, c.message, c.notes, c.participants);
    EXPECT_EQ(a.status, c.status) << c.what << " " << a.body;
    if (!c.code.empty()) {
      EXPECT_EQ(a.body["error"], c.code) << c.what;
      EXPECT_EQ(a.body["code"], c.code) << c.what;
    }
  }
  // Exactly 4000 characters is accepted, so 4000 is the message limit.
  EXPECT_EQ(start_conversation(owner, "a10", std::string(4000, 'x'), good_notes, participants).status, 201);

  // Another team's thread does not exist here, even with a valid token there.
  TestService& s = service;
  // A second team with its own member and channel shows that thread ids do not cross teams.
  s.create_team("Autumn Play", "Other Owner");
  Session other = s.sign_in("Autumn Play", "Other Owner");
  Session other_member = s.member_session(other, "Olly Other", "member");
  Answer foreign = call("POST", other, "/message-channels",
                        Json{{"clientMutationId", "x"},
                             {"title", "Theirs"},
                             {"participantMemberIds", {other_member.member_id}}});
  const std::string foreign_id = foreign.body["thread"]["id"];
  Answer peek = call("GET", owner, "/message-threads/" + foreign_id);
  EXPECT_EQ(peek.status, 404);
  EXPECT_EQ(peek.body["error"], "message_thread_not_found");
  EXPECT_EQ(peek.body["message"], "Message thread not found.");
  // Even naming the other team in the path with the owner's token returns 404.
  EXPECT_EQ(service.call("GET", "/teams/" + other.team_id + "/message-threads/" + foreign_id, &owner).status,
            404);
  // Nor can a member of another team be added.
  Answer channel = call(
      "POST", owner, "/message-channels",
      Json{
          {"clientMutationId", "y"}, {"title", "Mixed"}, {"participantMemberIds", {other_member.member_id}}});
  // A member of another team cannot be added to a channel here; the request gets 409.
  EXPECT_EQ(channel.status, 409);
}

// Status changes and deletes carry baseUpdatedAtMs, and any base other than the thread's current
// updatedAtMs is refused as message_thread_changed. Deleting needs a resolved thread.
TEST_F(MessagesHttp, ArchivingChecksTheBaseTimeAndGuardsReplyAndDelete) {
  Answer created =
      call("POST", owner, "/message-channels",
           Json{{"clientMutationId", "ch"}, {"title", "Crew"}, {"participantMemberIds", {member.member_id}}});
  const std::string id = created.body["thread"]["id"];
  const int64_t base = created.body["thread"]["updatedAtMs"];
  Json del_open = call("DELETE", owner, "/message-threads/" + id, Json{{"baseUpdatedAtMs", base}}).body;
  EXPECT_EQ(del_open["error"], "message_thread_not_archived");

  Answer stale = call("PUT", owner, "/message-threads/" + id + "/status",
                      Json{{"baseUpdatedAtMs", base - 1}, {"status", "resolved"}});
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body["error"], "message_thread_changed");
  EXPECT_EQ(call("PUT", owner, "/message-threads/" + id + "/status",
                 Json{{"baseUpdatedAtMs", base}, {"status", "done"}})
                .body["error"],
            "invalid_status");
  // Resolving succeeds on the current base and raises updatedAtMs, so the old base becomes stale
  // for later deletes.
  Answer archived = call("PUT", owner, "/message-threads/" + id + "/status",
                         Json{{"baseUpdatedAtMs", base}, {"status", "resolved"}});
  ASSERT_EQ(archived.status, 200);
  EXPECT_EQ(archived.body["thread"]["status"], "resolved");
  const int64_t after = archived.body["thread"]["updatedAtMs"];
  EXPECT_GT(after, base);
  // A repeat of the same change is not a conflict.
  EXPECT_EQ(call("PUT", owner, "/message-threads/" + id + "/status",
                 Json{{"baseUpdatedAtMs", base}, {"status", "resolved"}})
                .status,
            200);
  // Only channel managers archive channels.
  EXPECT_EQ(call("PUT", member, "/message-threads/" + id + "/status",
                 Json{{"baseUpdatedAtMs", after}, {"status", "open"}})
                .status,
            403);

  // A resolved thread refuses new replies.
  EXPECT_EQ(call("POST", member, "/message-threads/" + id + "/messages",
                 Json{{"clientMutationId", "r"}, {"message", "Hi"}})
                .body["error"],
            "message_thread_resolved");
  EXPECT_EQ(call("DELETE", owner, "/message-threads/" + id, Json{{"baseUpdatedAtMs", base}}).body["error"],
            "message_thread_changed");
  Answer deleted = call("DELETE", owner, "/message-threads/" + id, Json{{"baseUpdatedAtMs", after}});
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body["deletedThreadId"], id);
  EXPECT_EQ(call("GET", member, "/message-threads/" + id).status, 404);
  // Once deleted, the thread is 404 both for reading and for a repeat delete.
  EXPECT_EQ(call("DELETE", owner, "/message-threads/" + id, Json{{"baseUpdatedAtMs", after}}).status, 404);
}

// Four channels are created 1 s apart, and the newest is then resolved. With a limit of 3, the
// first page holds the three open channels newest first, and the second page, reached through the
// cursor, holds the resolved one. Resolving raised its updatedAtMs, yet it still comes last, so
// status outranks time.
TEST_F(MessagesHttp, ListPagesInTheDesktopsOrder) {
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    service.clock.advance(1000);
    ids.push_back(call("POST", owner, "/message-channels",
                       Json{{"clientMutationId", next_mutation()},
                            {"title", "Channel " + std::to_string(i)},
                            {"participantMemberIds", {member.member_id}}})
                      .body["thread"]["id"]);
  }
  // Archive the newest: archived threads come after every open one.
  Json newest = thread(owner, ids[3]);
  call("PUT", owner, "/message-threads/" + ids[3] + "/status",
       Json{{"baseUpdatedAtMs", newest["updatedAtMs"]}, {"status", "resolved"}});

  std::vector<std::string> seen;
  std::string query = "&limit=3";
  Json page = threads(member, query);
  for (const auto& t : page["threads"]) seen.push_back(t["id"]);
  ASSERT_FALSE(page["nextCursor"].is_null());
  EXPECT_EQ(page["channelsEnabled"], true);
  // The cursor has three parts, the time, thread id and status of the last item, and all three go
  // back as before-parameters.
  const Json& c = page["nextCursor"];
  page =
      threads(member, query + "&beforeUpdatedAtMs=" + std::to_string(c["beforeUpdatedAtMs"].get<int64_t>()) +
                          "&beforeThreadId=" + c["beforeThreadId"].get<std::string>() +
                          "&beforeStatus=" + c["beforeStatus"].get<std::string>());
  for (const auto& t : page["threads"]) seen.push_back(t["id"]);
  EXPECT_TRUE(page["nextCursor"].is_null());
  EXPECT_EQ(seen, (std::vector<std::string>{ids[2], ids[1], ids[0], ids[3]}));
}

// Typing presence is shown to other participants only and lapses 8000 ms after it was set.
TEST_F(MessagesHttp, TypingParticipantsAndCandidates) {
  Answer created =
      call("POST", owner, "/message-channels",
           Json{{"clientMutationId", "ch"}, {"title", "Crew"}, {"participantMemberIds", {member.member_id}}});
  const std::string id = created.body["thread"]["id"];
  const int64_t base = created.body["thread"]["updatedAtMs"];
  EXPECT_EQ(call("PUT", member, "/message-threads/" + id + "/typing", Json{{"isTyping", true}}).body["ok"],
            true);
  EXPECT_EQ(thread(owner, id)["typingParticipants"],
            Json::array({{{"memberId", member.member_id}, {"name", "Morgan Member"}}}));
  EXPECT_TRUE(thread(member, id)["typingParticipants"].empty()) << "never the caller";
  service.clock.advance(8000);
  EXPECT_TRUE(thread(owner, id)["typingParticipants"].empty()) << "presence lapses after 8 s";

  // Candidates: active members whose role reads messages, the caller included.
  Session recorder = service.member_session(owner, "Rae Recorder", "recorder");
  Json candidates = call("GET", owner, "/message-participant-candidates").body["members"];
  std::vector<std::string> names;
  for (const auto& m : candidates) names.push_back(m["displayName"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Dana Director", "Morgan Member", "Val Viewer"}));

  // Cases run in order on the same channel: the viewer is added before the member is removed, and
  // the checks after the loop depend on both.
  struct Case {
    const char* what;
    std::string member_id;
    std::string status;
    int code;
    std::string error;
  } cases[] = {
      {"add a viewer", viewer.member_id, "active", 200, ""},
      {"remove a member", member.member_id, "removed", 200, ""},
      {"remove oneself", owner.member_id, "removed", 400, "cannot_remove_self"},
      {"role without messages", recorder.member_id, "active", 409, "message_thread_sources_changed"},
      {"unknown member", "mem-nope", "active", 404, "member_not_found"},
      {"bad status", viewer.member_id, "gone", 400, "invalid_status"},
  };
  for (const auto& c : cases) {
    Answer a = call("PUT", owner, "/message-threads/" + id + "/participants/" + c.member_id,
                    Json{{"status", c.status}});
    EXPECT_EQ(a.status, c.code) << c.what << " " << a.body;
    if (!c.error.empty()) EXPECT_EQ(a.body["error"], c.error) << c.what;
  }
  EXPECT_EQ(call("GET", member, "/message-threads/" + id).status, 404)
      << "removed participants lose the thread";
  EXPECT_EQ(call("GET", viewer, "/message-threads/" + id).status, 200);
  // Neither the typing signal nor any participant change moved updatedAtMs from its creation
  // value.
  EXPECT_EQ(thread(owner, id)["updatedAtMs"], base) << "participant changes leave the change time alone";
}

TEST_F(MessagesHttp, TeamWithMessagesSwitchedOff) {
  // Team switches are set directly in the database, the only way shown to turn messages or
  // channels off.
  service.db->write(
      [&](Connection& db) { db.run("UPDATE teams SET messages_enabled = 0 WHERE id = ?", owner.team_id); });
  // With messages off, even listing is refused with 404 messages_unavailable.
  Answer a = call("GET", owner, "/message-threads?order=status");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body["error"], "messages_unavailable");
  EXPECT_EQ(a.body["message"], "Messages are unavailable.");

  service.db->write([&](Connection& db) {
    db.run("UPDATE teams SET messages_enabled = 1, channels_enabled = 0 WHERE id = ?", owner.team_id);
  });
  // With messages on but channels off, listing works and reports channelsEnabled false, while
  // creating a channel is refused with 403.
  EXPECT_EQ(threads(owner)["channelsEnabled"], false);
  Answer channel =
      call("POST", owner, "/message-channels",
           Json{{"clientMutationId", "c"}, {"title", "Crew"}, {"participantMemberIds", {member.member_id}}});
  EXPECT_EQ(channel.status, 403);
  EXPECT_EQ(channel.body["error"], "channels_disabled");
}

}  // namespace
}  // namespace vms::testing
