// Shared notes over HTTP: statuses per case, compare-and-swap under races, and
// paging that must neither miss nor repeat a change while others write.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "service_harness.h"

namespace vms::testing {
namespace {

// Builds a complete save body in which every list is empty and every optional field is null; base
// becomes baseVersion, and its default of null means the client holds no stored version of the
// note.
Json note_body(const std::string& text, Json base = nullptr) {
  return Json{{"rawText", text},
              {"body", text},
              {"baseVersion", base},
              {"tagIds", Json::array()},
              {"manualTagIds", Json::array()},
              {"suppressedTagIds", Json::array()},
              {"sceneRefs", Json::array()},
              {"createdAt", "2026-03-01T19:00:00.000Z"},
              {"contentRevision", 1},
              {"source", "desktop"},
              {"departmentCompletion", nullptr},
              {"completedAt", nullptr},
              {"completedBy", ""},
              {"primaryTagId", nullptr},
              {"audioClipId", nullptr},
              {"remoteClipStatus", nullptr},
              {"clientUpdatedAt", "2026-03-01T19:00:00.000Z"},
              {"tags", Json::array()}};
}

// Each test gets four sessions: an owner, a member and a viewer of one team, and the owner of a
// second team used to check access across teams.
class NotesHttp : public ::testing::Test {
 protected:
  TestService service;
  Session owner = service.owner_session();
  Session member = service.member_session(owner, "Morgan Member", "member");
  Session viewer = service.member_session(owner, "Vic Viewer", "viewer");
  Session other_team = service.owner_session("Autumn Play");

  Answer put_note(const Session& s, const std::string& id, const Json& body) {
    return service.call("PUT", service.team_path(s, "/notes/" + id), &s, body);
  }
  // A delete sends its base version in a JSON body; a null base makes the delete unconditional.
  Answer delete_note(const Session& s, const std::string& id, Json base) {
    return service.call("DELETE", service.team_path(s, "/notes/" + id), &s,
                        Json{{"baseVersion", base}, {"clientDeletedAt", "2026-03-01T19:10:00Z"}});
  }
};

// The steps share one team and run in order, and each relies on what the earlier steps stored.
TEST_F(NotesHttp, SaveAndDeleteFollowTheCompareAndSwapTable) {
  ASSERT_FALSE(owner.token.empty());
  ASSERT_FALSE(viewer.token.empty());
  struct Step {
    const char* what;
    std::function<Answer()> call;
    int status;
    std::function<void(const Answer&)> check;
  };
  // Version trace: n1 is created at 1 and the member's edit on base 1 makes it 2; a base of 4 for
  // the missing n2 creates it at 5, one above the base; deleting n1 on base 2 leaves a tombstone
  // at 3, which a repeat of the same delete gets back again; a note never seen, deleted with no
  // base, gets a tombstone at 1; and the unconditional delete of n2 moves it from 5 to 6.
  std::vector<Step> steps = {
      {"create with no base", [&] { return put_note(owner, "n1", note_body("Sound: mic 4 crackles")); }, 201,
       [](const Answer& a) {
         EXPECT_EQ(a.body["note"]["version"], 1);
         EXPECT_EQ(a.body["note"]["submitterName"], "Dana Director");
         // Twenty-four characters is the form YYYY-MM-DDTHH:MM:SS.mmmZ, with milliseconds and a
         // trailing Z.
         EXPECT_EQ(a.body["note"]["syncedAt"].get<std::string>().size(), 24u);
       }},
      {"update on the stored version",
       [&] { return put_note(member, "n1", note_body("Sound: mic 4 fixed", 1)); }, 200,
       [](const Answer& a) {
         EXPECT_EQ(a.body["note"]["version"], 2);
         // The member's edit leaves the submitter as the note's creator.
         EXPECT_EQ(a.body["note"]["submitterName"], "Dana Director");
       }},
      {"stale base", [&] { return put_note(owner, "n1", note_body("late edit", 1)); }, 409,
       [](const Answer& a) {
         EXPECT_EQ(a.body["error"], "This note changed on another device.");
         EXPECT_EQ(a.body["code"], "note_version_conflict");
         EXPECT_EQ(a.body["conflict"]["reason"], "stale-base-version");
         EXPECT_EQ(a.body["conflict"]["serverVersion"], 2);
         // A conflict answer carries the server's current note, here the member's text at version
         // 2.
         EXPECT_EQ(a.body["note"]["rawText"], "Sound: mic 4 fixed");
       }},
      {"null base on a stored note", [&] { return put_note(owner, "n1", note_body("again")); }, 409, nullptr},
      {"missing note with a base continues above it",
       [&] { return put_note(owner, "n2", note_body("lost row", 4)); }, 201,
       [](const Answer& a) { EXPECT_EQ(a.body["note"]["version"], 5); }},
      {"blank text", [&] { return put_note(owner, "n3", note_body("   ")); }, 400,
       [](const Answer& a) { EXPECT_EQ(a.body["message"], "Notes cannot be blank."); }},
      {"text too long", [&] { return put_note(owner, "n3", note_body(std::string(20001, 'x'))); }, 400,
       [](const Answer& a) { EXPECT_EQ(a.body["message"], "Note text is too long."); }},
      {"tag ids of the wrong type",
       [&] {
         Json b = note_body("x");
         // Numbers where tag id strings are expected.
         b["tagIds"] = Json::array({1, 2});
         return put_note(owner, "n3", b);
       },
       400, nullptr},
      {"completion that is not an object",
       [&] {
         Json b = note_body("x");
         b["departmentCompletion"] = "done";
         return put_note(owner, "n3", b);
       },
       400,
       [](const Answer& a) { EXPECT_EQ(a.body["message"], "Department completion must be an object."); }},
      {"base version that is no positive integer", [&] { return put_note(owner, "n3", note_body("x", "2")); },
       400, nullptr},
      {"base version beyond exact integers",
       [&] { return put_note(owner, "n3", note_body("x", int64_t{9223372036854775807})); }, 400, nullptr},
      {"viewer creating", [&] { return put_note(viewer, "n4", note_body("viewer note")); }, 403,
       [](const Answer& a) {
         EXPECT_EQ(a.body["requiredCapability"], "canCreateNotes");
         EXPECT_EQ(a.body["message"], "Your role cannot create notes.");
       }},
      {"viewer editing", [&] { return put_note(viewer, "n1", note_body("viewer edit", 2)); }, 403,
       [](const Answer& a) { EXPECT_EQ(a.body["requiredCapability"], "canEditNotes"); }},
      {"member deleting", [&] { return delete_note(member, "n1", 2); }, 403,
       [](const Answer& a) { EXPECT_EQ(a.body["requiredCapability"], "canDeleteNotes"); }},
      {"stale delete", [&] { return delete_note(owner, "n1", 1); }, 409,
       [](const Answer& a) { EXPECT_EQ(a.body["conflict"]["reason"], "stale-base-version"); }},
      {"delete", [&] { return delete_note(owner, "n1", 2); }, 200,
       [](const Answer& a) {
         EXPECT_EQ(a.body["note"]["version"], 3);
         EXPECT_FALSE(a.body["note"]["deletedAt"].is_null());
         // The tombstone answer carries no note text.
         EXPECT_FALSE(a.body["note"].contains("rawText"));
       }},
      {"delete repeated", [&] { return delete_note(owner, "n1", 2); }, 200,
       [](const Answer& a) { EXPECT_EQ(a.body["note"]["version"], 3); }},
      {"save onto the tombstone", [&] { return put_note(owner, "n1", note_body("resurrect", 3)); }, 409,
       [](const Answer& a) {
         EXPECT_EQ(a.body["error"], "This note was deleted on another device.");
         EXPECT_EQ(a.body["conflict"]["reason"], "note-deleted");
         EXPECT_FALSE(a.body["note"]["deletedAt"].is_null());
       }},
      {"delete of a note never seen", [&] { return delete_note(owner, "ghost", nullptr); }, 200,
       [](const Answer& a) { EXPECT_EQ(a.body["note"]["version"], 1); }},
      {"unconditional delete", [&] { return delete_note(owner, "n2", nullptr); }, 200,
       [](const Answer& a) { EXPECT_EQ(a.body["note"]["version"], 6); }},
  };
  for (auto& step : steps) {
    Answer a = step.call();
    EXPECT_EQ(a.status, step.status) << step.what << ": " << a.body.dump();
    // A check runs only when the status matched, so a wrong status is reported once and not again
    // as failures on a body of another shape.
    if (step.check && a.status == step.status) step.check(a);
  }
}

TEST_F(NotesHttp, RefusesBadRequestsWithoutLeakingOrCrashing) {
  // raw is sent as the request body unchanged, and a null session sends no credentials.
  struct Case {
    const char* what;
    std::string method, path;
    const Session* session;
    std::string raw;
    int status;
  } cases[] = {
      {"no token", "GET", service.team_path(owner, "/notes"), nullptr, "", 401},
      {"token of another team", "GET", service.team_path(owner, "/notes"), &other_team, "", 404},
      {"malformed JSON", "PUT", service.team_path(owner, "/notes/n9"), &owner, "{\"rawText\": ", 400},
      {"JSON that is not an object", "PUT", service.team_path(owner, "/notes/n9"), &owner, "[1,2]", 400},
      {"deeply nested JSON", "PUT", service.team_path(owner, "/notes/n9"), &owner, std::string(5000, '['),
       400},
      {"encoded slash in an id", "PUT", service.team_path(owner, "/notes/a%2Fb"), &owner, "{}", 404},
      {"encoded dot-dot as an id", "PUT", service.team_path(owner, "/notes/%2E%2E"), &owner, "{}", 404},
      {"broken escape", "PUT", service.team_path(owner, "/notes/a%zz"), &owner, "{}", 404},
      {"unknown route", "GET", service.team_path(owner, "/nothing"), &owner, "", 404},
      {"bad cursor time", "GET", service.team_path(owner, "/notes?cursorUpdatedAt=soon&cursorNoteId=a"),
       &owner, "", 400},
      {"half a cursor", "GET", service.team_path(owner, "/notes?cursorNoteId=a"), &owner, "", 400},
      {"bad limit", "GET", service.team_path(owner, "/notes?limit=ten"), &owner, "", 400},
  };
  for (const auto& c : cases) {
    Answer a = service.call(c.method, c.path, c.session, nullptr, {}, c.raw);
    EXPECT_EQ(a.status, c.status) << c.what;
    // Every refusal, whatever the route or the failure, is a JSON object with a string message,
    // and that message never mentions SQL.
    ASSERT_TRUE(a.body.is_object()) << c.what;
    EXPECT_TRUE(a.body["message"].is_string()) << c.what;
    EXPECT_EQ(a.body["message"].get<std::string>().find("SQL"), std::string::npos) << c.what;
  }
  // Without a session the code is session_expired; a session of another team gets 404 with "Team
  // not found." and not a permission answer.
  Answer expired = service.call("GET", service.team_path(owner, "/notes"), nullptr);
  EXPECT_EQ(expired.body["code"], "session_expired");
  EXPECT_EQ(expired.body["message"], "Session expired. Sign in again to resume syncing.");
  EXPECT_EQ(service.call("GET", service.team_path(owner, "/notes"), &other_team).body["message"],
            "Team not found.");
  // The health route still answers after all these refusals, so none of them stopped the server.
  EXPECT_EQ(service.call("GET", "/healthz", nullptr).status, 200);
}

TEST_F(NotesHttp, StoresSqlMetacharactersAsPlainText) {
  // Holds a quote, a statement separator, a comment start and both LIKE wildcards; it is used at
  // once as note id, note text and tag id.
  const std::string nasty = "x'); DROP TABLE notes; --\"%_";
  std::string encoded;
  // Every byte is percent-encoded as %XX in uppercase hex so the id reaches the route whole; the
  // buffer fits those three characters and the terminating NUL.
  for (unsigned char c : nasty) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%%%02X", c);
    encoded += buf;
  }
  Json body = note_body(nasty);
  body["tagIds"] = Json::array({nasty});
  body["tags"] = Json::array({Json{{"id", nasty}, {"name", "Odd ' name"}}});
  Answer saved = put_note(owner, encoded, body);
  ASSERT_EQ(saved.status, 201) << saved.body.dump();
  // The id comes back decoded to the exact original string.
  EXPECT_EQ(saved.body["note"]["noteId"], nasty);
  Answer list = service.call("GET", service.team_path(owner, "/notes"), &owner);
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.body["notes"].size(), 1u);
  EXPECT_EQ(list.body["notes"][0]["rawText"], nasty);
  bool tag_created = false;
  // Saving the note created the tag named in its body, under the same id.
  for (const auto& t : list.body["tags"]) tag_created = tag_created || t["id"] == nasty;
  EXPECT_TRUE(tag_created);
}

TEST_F(NotesHttp, NormalisesCompletionOnSave) {
  Json body = note_body("Props: table");
  body["tagIds"] = Json::array({"props", "sound"});
  // The sound entry carries a +01:00 offset and props a Z time; the answer gives both in UTC with
  // milliseconds, so the sound time comes back one hour lower on the clock face.
  body["departmentCompletion"] =
      Json{{"sound", {{"completedAt", "2026-03-01T20:00:00+01:00"}, {"completedBy", "Sam"}}},
           {"props", {{"completedAt", "2026-03-01T19:30:00Z"}, {"completedBy", "Pat"}}}};
  body["completedAt"] = nullptr;
  Answer a = put_note(owner, "done-note", body);
  ASSERT_EQ(a.status, 201) << a.body.dump();
  // completedAt was sent as null, and the answer fills it and completedBy from the props entry.
  EXPECT_EQ(a.body["note"]["completedAt"], "2026-03-01T19:30:00.000Z");
  EXPECT_EQ(a.body["note"]["completedBy"], "Pat");
  // Compared as dumped text, so both key order and the exact time form count.
  EXPECT_EQ(a.body["note"]["departmentCompletion"].dump(),
            R"({"props":{"completedAt":"2026-03-01T19:30:00.000Z","completedBy":"Pat"},)"
            R"("sound":{"completedAt":"2026-03-01T19:00:00.000Z","completedBy":"Sam"}})");
}

TEST_F(NotesHttp, ConcurrentSavesOfOneNoteHaveExactlyOneWinner) {
  ASSERT_EQ(put_note(owner, "race", note_body("start")).status, 201);
  int64_t version = 1;
  // In each round, four saves of one note start from the same base; exactly one may win, and the
  // other three must get 409.
  for (int round = 0; round < 10; ++round) {
    std::vector<int> statuses(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < statuses.size(); ++i) {
      threads.emplace_back([&, i] {
        statuses[i] =
            put_note(i % 2 ? member : owner, "race", note_body("edit " + std::to_string(i), version)).status;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1) << "round " << round;
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), 3) << "round " << round;
    // The winner raised the version by one, and that becomes the base for the next round.
    ++version;
  }
  Answer list = service.call("GET", service.team_path(owner, "/notes"), &owner);
  // Ten rounds on top of the create leave version 11.
  EXPECT_EQ(list.body["notes"][0]["version"], version);
}

// Pulls every page of one window, as the desktop does.
struct Pull {
  // Every note of every page, in the order the pages came.
  std::vector<Json> notes;
  // The serverTime of the last page read.
  std::string server_time;
};

// Requests pages of limit notes until hasMore is false, sending since as the notes-since header
// when it is set. Each page's syncWindowUpperBound and nextCursor go into the next request, so
// every page after the first repeats the window and position the server reported.
Pull pull_all(TestService& service, const Session& s, const std::string& since, int limit) {
  Pull pull;
  std::string bound, cursor_time, cursor_id;
  // The cap of 1000 pages ends the loop if the server never reports the last page.
  for (int page = 0; page < 1000; ++page) {
    std::string path = service.team_path(s, "/notes?limit=" + std::to_string(limit));
    if (!bound.empty()) path += "&syncWindowUpperBound=" + bound;
    // Both cursor parts are sent together, as a cursor with only one part is refused with 400.
    if (!cursor_id.empty()) path += "&cursorUpdatedAt=" + cursor_time + "&cursorNoteId=" + cursor_id;
    httplib::Headers headers;
    if (!since.empty()) headers.emplace("X-Vellumark-Notes-Since", since);
    Answer a = service.call("GET", path, &s, nullptr, headers);
    EXPECT_EQ(a.status, 200);
    if (a.status != 200) break;
    for (const auto& n : a.body["notes"]) pull.notes.push_back(n);
    bound = a.body["syncWindowUpperBound"];
    pull.server_time = a.body["serverTime"];
    if (!a.body["hasMore"].get<bool>()) break;
    cursor_time = a.body["nextCursor"]["updatedAt"];
    cursor_id = a.body["nextCursor"]["noteId"];
  }
  return pull;
}

TEST_F(NotesHttp, PagingWhileAnotherClientWritesMissesAndRepeatsNothing) {
  std::map<std::string, int64_t> versions;
  // Creates 300 seed notes at version 1; versions holds the latest version every note should
  // reach.
  for (int i = 0; i < 300; ++i) {
    std::string id = "seed-" + std::to_string(1000 + i);
    ASSERT_EQ(put_note(owner, id, note_body("note " + std::to_string(i))).status, 201);
    versions[id] = 1;
  }
  std::map<std::string, int64_t> seen;
  // Fails if one pull lists a note twice, and keeps for each note the highest version any pull has
  // shown so far.
  auto absorb = [&](const Pull& pull) {
    std::set<std::string> in_this_pull;
    for (const auto& n : pull.notes) {
      std::string id = n["noteId"];
      EXPECT_TRUE(in_this_pull.insert(id).second) << "note repeated within one pull: " << id;
      seen[id] = std::max(seen[id], n["version"].get<int64_t>());
    }
  };

  std::string since;
  // Three cycles, each pulling in pages of 25 while the member's writer edits seeds and creates
  // new notes.
  for (int cycle = 0; cycle < 3; ++cycle) {
    std::atomic<bool> writing{true};
    std::map<std::string, int64_t> written;
    std::thread writer([&] {
      int i = 0;
      // The writer runs at least 20 times even if the pull ends first, so every cycle writes
      // something.
      while (writing.load() || i < 20) {
        // Seeds step by 37 and start 11 further on in each cycle: in cycle 0 the first three are
        // seed-1000, seed-1037 and seed-1074, and cycle 1 starts at seed-1011.
        std::string id = "seed-" + std::to_string(1000 + (i * 37 + cycle * 11) % 300);
        // Only this thread touches versions during a cycle, and it records a new version only on
        // 200, so a refused edit leaves the expected version as it was.
        int64_t base = versions[id];
        Answer a = put_note(member, id, note_body("edited " + std::to_string(i), base));
        if (a.status == 200) versions[id] = a.body["note"]["version"];
        std::string fresh = "new-" + std::to_string(cycle) + "-" + std::to_string(i);
        if (put_note(member, fresh, note_body("fresh")).status == 201) versions[fresh] = 1;
        // Moves the service's test clock on by 7 after each pair of writes.
        service.clock.advance(7);
        ++i;
      }
    });
    Pull pull = pull_all(service, owner, since, 25);
    writing = false;
    writer.join();
    absorb(pull);
    // The desktop's next pull starts one minute before the last server time.
    since = iso_from_ms(*ms_from_iso(pull.server_time) - 60000);
  }
  // This last pull runs after every writer has stopped, and it must bring each note up to the
  // version recorded in versions; a change that every pull missed would leave seen below it.
  absorb(pull_all(service, owner, since, 25));
  for (const auto& [id, version] : versions) EXPECT_EQ(seen[id], version) << id;
}

}  // namespace
}  // namespace vms::testing

namespace vms::testing {
namespace {

TEST_F(NotesHttp, ClassifiesAgainstTheTeamsLiveTags) {
  auto classify = [&](const Session& s, Json body) {
    return service.call("POST", service.team_path(s, "/notes/classify"), &s, body);
  };
  // The member may classify; noteId and contentRevision come back as sent, and the tagging is
  // answered at once, not queued.
  Answer found = classify(
      member, Json{{"rawText", "Sound, lights: fix the spill"}, {"contentRevision", 7}, {"noteId", "n1"}});
  ASSERT_EQ(found.status, 200);
  EXPECT_EQ(found.body["contentRevision"], 7);
  EXPECT_EQ(found.body["noteId"], "n1");
  EXPECT_EQ(found.body["queued"], false);
  EXPECT_EQ(found.body["taggingStatus"], "done");
  // Two department tags are found; once the sound tag is deleted below, only lighting is left.
  EXPECT_EQ(found.body["aiTagging"]["departmentTags"].size(), 2u);

  // A deleted tag is never suggested.
  ASSERT_EQ(service.call("DELETE", service.team_path(owner, "/tags/sound"), &owner, Json{{"baseVersion", 1}})
                .status,
            200);
  Answer after = classify(member, Json{{"rawText", "Sound, lights: fix the spill"}});
  ASSERT_EQ(after.body["aiTagging"]["departmentTags"].size(), 1u);
  EXPECT_EQ(after.body["aiTagging"]["departmentTags"][0]["id"], "lighting");
  // Without contentRevision in the request, the answer gives 1.
  EXPECT_EQ(after.body["contentRevision"], 1);

  struct Case {
    const Session* who;
    Json body;
    int status;
    std::string message;
  } cases[] = {
      {&member, Json{{"rawText", "  "}}, 400, "Note text is required for classification."},
      {&member, Json{{"rawText", std::string(20001, 'a')}}, 400, "Note text is too long."},
      {&member, Json{{"rawText", 5}}, 400, ""},
      {&viewer, Json{{"rawText", "Props: chair"}}, 403, "This role cannot classify note edits."},
  };
  // An empty message in a case means only the status is checked.
  for (const auto& c : cases) {
    Answer a = classify(*c.who, c.body);
    EXPECT_EQ(a.status, c.status) << c.body.dump().substr(0, 60);
    if (!c.message.empty()) {
      EXPECT_EQ(a.body["message"], c.message);
    }
  }
}

TEST_F(NotesHttp, IncrementalPullsCarryTombstonesAndChangedTags) {
  ASSERT_EQ(put_note(owner, "keep", note_body("Props: cup")).status, 201);
  ASSERT_EQ(put_note(owner, "drop", note_body("Props: saucer")).status, 201);
  Answer first = service.call("GET", service.team_path(member, "/notes"), &member);
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body["notes"].size(), 2u);
  // The first pull, with no since, carries all 11 tags the team holds.
  EXPECT_EQ(first.body["tags"].size(), 11u);
  // With no cursor and no since, the window's upper bound is the server time.
  EXPECT_EQ(first.body["serverTime"], first.body["syncWindowUpperBound"]);
  const std::string since = first.body["serverTime"];

  // After the since point, drop is deleted and props renamed, while keep stays untouched.
  ASSERT_EQ(delete_note(owner, "drop", 1).status, 200);
  ASSERT_EQ(service
                .call("PUT", service.team_path(owner, "/tags/props"), &owner,
                      Json{{"id", "props"}, {"name", "Props & Set Dressing"}, {"baseVersion", 1}})
                .status,
            200);
  Answer next = service.call("GET", service.team_path(member, "/notes"), &member, nullptr,
                             {{"X-Vellumark-Notes-Since", since}});
  // The incremental pull carries only what changed: the tombstone of drop but not keep, and only
  // the renamed tag.
  ASSERT_EQ(next.body["notes"].size(), 1u);
  EXPECT_EQ(next.body["notes"][0]["noteId"], "drop");
  EXPECT_FALSE(next.body["notes"][0]["deletedAt"].is_null());
  ASSERT_EQ(next.body["tags"].size(), 1u);
  EXPECT_EQ(next.body["tags"][0]["name"], "Props & Set Dressing");
  // A since value that is not a time is refused with 400.
  EXPECT_EQ(service
                .call("GET", service.team_path(member, "/notes"), &member, nullptr,
                      {{"X-Vellumark-Notes-Since", "last tuesday"}})
                .status,
            400);
}

}  // namespace
}  // namespace vms::testing
