// Note locks and team tags over HTTP.

#include <gtest/gtest.h>

#include "service_harness.h"

namespace vms::testing {
namespace {

// Three sessions share one team: owner, member and viewer, each on its own device, so locks held
// by one can be seen to block another.
class LocksAndTags : public ::testing::Test {
 protected:
  TestService service;
  Session owner = service.owner_session();
  Session member = service.member_session(owner, "Morgan Member", "member");
  Session viewer = service.member_session(owner, "Vic Viewer", "viewer");

  // The same PUT both takes a free lock and renews one already held by the calling device.
  Answer lock(const Session& s, const std::string& note) {
    return service.call("PUT", service.team_path(s, "/notes/" + note + "/lock"), &s, Json{{"field", "note"}});
  }
  Answer release(const Session& s, const std::string& note) {
    // The field travels in the query string because this DELETE sends no body.
    return service.call("DELETE", service.team_path(s, "/notes/" + note + "/lock?field=note"), &s);
  }
  Json locks(const Session& s) {
    return service.call("GET", service.team_path(s, "/note-locks"), &s).body["locks"];
  }
  Answer save_tag(const Session& s, const std::string& id, Json body) {
    return service.call("PUT", service.team_path(s, "/tags/" + id), &s, body);
  }
};

// Trace: owner locks at 0 and renews at 20000 ms; at 40000 the lock still holds, and at 50001,
// 30001 ms after the renewal, it is gone. Without the renewal it would have lapsed at 30000,
// before the check at 40000.
TEST_F(LocksAndTags, LocksBlockOtherDevicesUntilTheyLapse) {
  Answer mine = lock(owner, "n1");
  ASSERT_EQ(mine.status, 200);
  EXPECT_EQ(mine.body["lock"]["deviceId"], owner.device_id);
  Answer blocked = lock(member, "n1");
  EXPECT_EQ(blocked.status, 423);
  EXPECT_EQ(blocked.body["code"], "note_locked");
  // The refusal names the holder by the owner's display name, not by device id.
  EXPECT_EQ(blocked.body["lock"]["deviceLabel"], "Dana Director");
  // A viewer gets 403 rather than 423, so the role refusal shows even while another device holds
  // the lock.
  EXPECT_EQ(lock(viewer, "n1").status, 403);
  // Releasing someone else's lock is not an error; it answers released false, and the owner's lock
  // still holds, as the 423 at 40000 ms shows.
  EXPECT_EQ(release(member, "n1").body["released"], false);

  service.clock.advance(20000);
  ASSERT_EQ(lock(owner, "n1").status, 200);  // heartbeat renews
  service.clock.advance(20000);
  EXPECT_EQ(lock(member, "n1").status, 423);
  EXPECT_EQ(locks(viewer).size(), 1u);
  service.clock.advance(10001);
  EXPECT_EQ(locks(viewer).size(), 0u);  // lapsed 30 s after the last renewal
  Answer taken = lock(member, "n1");
  EXPECT_EQ(taken.status, 200);
  EXPECT_EQ(locks(owner)[0]["deviceId"], member.device_id);
  EXPECT_EQ(release(member, "n1").body["released"], true);
  EXPECT_EQ(locks(owner).size(), 0u);
}

// Deleting a note drops any lock on it, even one held by another member, and later attempts to
// lock it get 409 rather than a fresh lock.
TEST_F(LocksAndTags, DeletedNotesCannotBeLockedAndLoseTheirLocks) {
  ASSERT_EQ(
      service.call("PUT", service.team_path(owner, "/notes/n2"), &owner, Json{{"rawText", "Props: chair"}})
          .status,
      201);
  ASSERT_EQ(lock(member, "n2").status, 200);
  // baseVersion 1 matches the version of the note just created, so the delete is accepted.
  ASSERT_EQ(
      service.call("DELETE", service.team_path(owner, "/notes/n2"), &owner, Json{{"baseVersion", 1}}).status,
      200);
  EXPECT_EQ(locks(owner).size(), 0u);
  Answer refused = lock(member, "n2");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body["message"], "This note was deleted on another device.");
}

// A fresh team lists eleven default tags in a fixed order, each starting at version 1.
TEST_F(LocksAndTags, NewTeamsStartWithTheDefaultCatalog) {
  Answer list = service.call("GET", service.team_path(owner, "/tags"), &owner);
  ASSERT_EQ(list.status, 200);
  std::vector<std::string> ids;
  for (const auto& t : list.body["tags"]) ids.push_back(t["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"lighting", "projection-video", "sound", "props", "costumes",
                                           "choreography", "set-design", "director", "stage-manager",
                                           "vocal-direction", "orchestra-pit"}));
  EXPECT_EQ(list.body["tags"][0]["color"], "gold");
  EXPECT_EQ(list.body["tags"][1]["prefixOnly"], true);
  EXPECT_EQ(list.body["tags"][0]["version"], 1);
}

// Steps run in order against the same stored tag, so each expected status depends on the versions
// left by the steps before it.
TEST_F(LocksAndTags, TagSavesFollowTheCompareAndSwapTable) {
  // The body carries values the server must normalize: a padded alias, a blank alias, an empty
  // color, and two member names that differ only in spacing and case.
  Json fly{{"id", "fly-rail"},
           {"name", "Fly Rail"},
           {"aliases", {" fly ", ""}},
           {"color", ""},
           {"assignedTeamMembers", {"Ann  Lee", "ann lee"}},
           {"prefixOnly", false},
           {"updatedAt", "2026-03-01T19:00:00Z"}};
  // Returns a changed copy, so fly itself stays the same for every step.
  auto with = [](Json body, const char* key, Json value) {
    body[key] = value;
    return body;
  };
  // Twenty-one names, one more than the limit of twenty.
  Json twenty_one = Json::array();
  for (int i = 0; i < 21; ++i) twenty_one.push_back("Person " + std::to_string(i));
  struct Step {
    const char* what;
    const Session* who;
    std::string id;
    Json body;
    int status;
    std::function<void(const Answer&)> check;
  };
  std::vector<Step> steps = {
      {"create", &member, "fly-rail", fly, 201,
       [](const Answer& a) {
         EXPECT_EQ(a.body["tag"]["version"], 1);
         // The padded alias is trimmed and the blank one dropped.
         EXPECT_EQ(a.body["tag"]["aliases"], Json::array({"fly"}));
         // An empty color is replaced by graphite.
         EXPECT_EQ(a.body["tag"]["color"], "graphite");
         // "Ann  Lee" and "ann lee" collapse into one entry with single spacing.
         EXPECT_EQ(a.body["tag"]["assignedTeamMembers"], Json::array({"Ann Lee"}));
       }},
      {"replay of the create", &member, "fly-rail", fly, 200,
       [](const Answer& a) { EXPECT_EQ(a.body["tag"]["version"], 1); }},
      {"update on version 1", &owner, "fly-rail", with(with(fly, "name", "Fly System"), "baseVersion", 1),
       200, [](const Answer& a) { EXPECT_EQ(a.body["tag"]["version"], 2); }},
      {"replay of the update", &owner, "fly-rail", with(with(fly, "name", "Fly System"), "baseVersion", 1),
       200, [](const Answer& a) { EXPECT_EQ(a.body["tag"]["version"], 2); }},
      {"stale update", &owner, "fly-rail", with(with(fly, "name", "Rail"), "baseVersion", 1), 409,
       [](const Answer& a) {
         EXPECT_EQ(a.body["error"], "This tag changed on another desktop.");
         EXPECT_EQ(a.body["conflict"]["reason"], "stale-base-version");
         EXPECT_EQ(a.body["tag"]["name"], "Fly System");
       }},
      {"base for a tag the server never had", &owner, "ghost",
       with(with(fly, "id", "ghost"), "baseVersion", 3), 409,
       [](const Answer& a) {
         EXPECT_EQ(a.body["conflict"]["reason"], "server-tag-missing");
         EXPECT_TRUE(a.body["tag"].is_null());
       }},
      {"retired id", &owner, "blocking", with(fly, "id", "blocking"), 400,
       [](const Answer& a) { EXPECT_EQ(a.body["message"], "This tag id is retired."); }},
      {"id mismatch", &owner, "other", fly, 400,
       [](const Answer& a) { EXPECT_EQ(a.body["message"], "Tag id does not match."); }},
      {"blank name", &owner, "fly-rail", with(fly, "name", " "), 400, nullptr},
      {"long name", &owner, "fly-rail", with(fly, "name", std::string(61, 'n')), 400, nullptr},
      {"too many people", &owner, "fly-rail", with(fly, "assignedTeamMembers", twenty_one), 400,
       [](const Answer& a) { EXPECT_EQ(a.body["message"], "A tag can list at most 20 team members."); }},
      {"viewer", &viewer, "fly-rail", with(fly, "baseVersion", 2), 403,
       [](const Answer& a) {
         EXPECT_EQ(a.body["requiredCapability"], "canEditNotes");
         EXPECT_EQ(a.body["message"], "Your role cannot edit tags.");
       }},
  };
  // The check runs only when the status matched, so one wrong status does not also fail body
  // assertions written for a different answer.
  for (auto& s : steps) {
    Answer a = save_tag(*s.who, s.id, s.body);
    EXPECT_EQ(a.status, s.status) << s.what << ": " << a.body.dump();
    if (s.check && a.status == s.status) s.check(a);
  }

  // Deletion leaves a tombstone that a based save meets and an unbased save revives.
  Answer deleted = service.call("DELETE", service.team_path(owner, "/tags/fly-rail"), &owner,
                                Json{{"deletedAt", "2026-03-01T19:05:00Z"}, {"baseVersion", 2}});
  // Deleting on base 2 raises the version to 3, leaving a tombstone.
  ASSERT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body["tag"]["version"], 3);
  // Repeating the delete with an empty body returns the same tombstone, still at version 3.
  EXPECT_EQ(service.call("DELETE", service.team_path(owner, "/tags/fly-rail"), &owner, Json::object())
                .body["tag"]["version"],
            3);
  // A save based on version 2 meets the tombstone and is refused as server-tag-deleted, while a
  // save with no base revives the tag at version 4 with deletedAt cleared.
  Answer based = save_tag(owner, "fly-rail", with(fly, "baseVersion", 2));
  EXPECT_EQ(based.status, 409);
  EXPECT_EQ(based.body["conflict"]["reason"], "server-tag-deleted");
  Answer revived = save_tag(owner, "fly-rail", fly);
  EXPECT_EQ(revived.status, 200);
  EXPECT_EQ(revived.body["tag"]["version"], 4);
  EXPECT_TRUE(revived.body["tag"]["deletedAt"].is_null());
}

// serverTime from one listing is used as since in the next, which must return only tags changed
// after that point.
TEST_F(LocksAndTags, IncrementalTagListingMissesNothingAfterServerTime) {
  Answer first = service.call("GET", service.team_path(owner, "/tags"), &owner);
  const std::string since = first.body["serverTime"];
  Answer none = service.call("GET", service.team_path(owner, "/tags?since=" + since), &owner);
  EXPECT_EQ(none.body["tags"].size(), 0u);
  // Same millisecond on the wall clock: the change clock still moves on.
  ASSERT_EQ(
      save_tag(owner, "sound", Json{{"id", "sound"}, {"name", "Sound & Music"}, {"baseVersion", 1}}).status,
      200);
  Answer changed = service.call("GET", service.team_path(owner, "/tags?since=" + since), &owner);
  ASSERT_EQ(changed.body["tags"].size(), 1u);
  EXPECT_EQ(changed.body["tags"][0]["name"], "Sound & Music");
  EXPECT_GT(changed.body["serverTime"].get<std::string>(), since);
  // A since value that cannot be parsed is refused with 400.
  EXPECT_EQ(service.call("GET", service.team_path(owner, "/tags?since=garbage"), &owner).status, 400);
}

// Preflight is answered 204 with the origin echoed, the notes-since header allowed and a
// 600-second cache age.
TEST_F(LocksAndTags, CrossOriginHeadersOnPreflightAndErrors) {
  Answer pre =
      service.call("OPTIONS", service.team_path(owner, "/notes/n1"), nullptr, nullptr,
                   {{"Origin", "vellumark-app://notebook"}, {"Access-Control-Request-Method", "PUT"}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.header("Access-Control-Allow-Origin"), "vellumark-app://notebook");
  EXPECT_NE(pre.header("Access-Control-Allow-Headers").find("X-Vellumark-Notes-Since"), std::string::npos);
  EXPECT_EQ(pre.header("Access-Control-Max-Age"), "600");
  // A 401 still carries cross-origin headers, so the app can read errors and their Retry-After.
  Answer refused = service.call("GET", service.team_path(owner, "/notes"), nullptr, nullptr,
                                {{"Origin", "vellumark-app://notebook"}});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.header("Access-Control-Allow-Origin"), "vellumark-app://notebook");
  EXPECT_NE(refused.header("Access-Control-Expose-Headers").find("Retry-After"), std::string::npos);
  // A note body of about 1.1 million characters is refused with 413.
  Answer big = service.call("PUT", service.team_path(owner, "/notes/n1"), &owner, nullptr, {},
                            "{\"rawText\": \"" + std::string(1100000, 'x') + "\"}");
  EXPECT_EQ(big.status, 413);
}

}  // namespace
}  // namespace vms::testing
