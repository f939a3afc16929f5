// Every team call checks its capability against the caller's stored role: a
// role without it gets 403 naming the capability, with the call's own text,
// and the calls open to any member answer every role.

#include <gtest/gtest.h>

#include "service_harness.h"

namespace vms::testing {
namespace {

// Sets baseVersion on a copy. A null baseVersion makes the body a create, while a number makes it
// an edit of that version.
Json with_base(Json note, int64_t version) {
  note["baseVersion"] = version;
  return note;
}

// The sessions are built in declaration order, and each non-owner is made through owner, so owner
// must stay declared first.
class CapabilitiesHttp : public ::testing::Test {
 protected:
  TestService service;
  Session owner = service.owner_session();
  Session member = service.member_session(owner, "Morgan Member", "member");
  Session viewer = service.member_session(owner, "Vic Viewer", "viewer");
  Session mobile = service.member_session(owner, "Mo Mobile", "mobile");
  Session recorder = service.member_session(owner, "Rae Recorder", "recorder");
};

// Note n1 is created first so that the edit, lock and delete cases have a target. Each refusal
// must name its capability and carry the call's own text under both "message" and "error".
TEST_F(CapabilitiesHttp, EachCallRefusesTheRolesWithoutItsCapability) {
  const Json note{{"rawText", "Props: chair"}, {"body", "chair"}, {"baseVersion", nullptr}};
  ASSERT_EQ(service.call("PUT", service.team_path(owner, "/notes/n1"), &owner, note).status, 201);
  const Json tag{{"id", "rail"}, {"name", "Rail"}, {"color", "teal"}};
  const std::string manage = "Your role cannot manage the team.";
  struct Case {
    const Session* who;
    std::string method, path;
    Json body;
    std::string capability, text;
  } cases[] = {
      {&viewer, "POST", "/notes/classify", Json{{"rawText", "Props: chair"}}, "canEditNotes",
       "This role cannot classify note edits."},
      {&viewer, "PUT", "/notes/n1/lock", Json{{"field", "note"}}, "canEditNotes",
       "Your role cannot edit notes."},
      {&viewer, "PUT", "/notes/n2", note, "canCreateNotes", "Your role cannot create notes."},
      {&recorder, "PUT", "/notes/n1", with_base(note, 1), "canEditNotes", "Your role cannot edit notes."},
      {&member, "DELETE", "/notes/n1", Json{{"baseVersion", 1}}, "canDeleteNotes",
       "Your role cannot delete notes."},
      {&viewer, "POST", "/audio-clips", nullptr, "canUploadAudio", "Recording is not enabled for this role."},
      {&mobile, "GET", "/audio-clips", nullptr, "canDownloadClips",
       "Phone clip downloads are not enabled for this role."},
      {&recorder, "GET", "/audio-clips/clip-1/content", nullptr, "canDownloadClips",
       "Phone clip downloads are not enabled for this role."},
      {&member, "DELETE", "/audio-clips/clip-1", Json::object(), "canDeleteNotes",
       "This role cannot delete note audio."},
      {&viewer, "PUT", "/tags/rail", tag, "canEditNotes", "Your role cannot edit tags."},
      {&mobile, "DELETE", "/tags/lighting", Json{{"deletedAt", "2026-03-01T19:00:00.000Z"}}, "canEditNotes",
       "Your role cannot edit tags."},
      {&member, "PUT", "/metadata", Json{{"projectTitle", "Into the Woods"}}, "canManageTeam",
       "Your role cannot change project settings."},
      {&member, "GET", "/members", nullptr, "canManageTeam", manage},
      {&viewer, "POST", "/members", Json{{"displayName", "Pat"}, {"role", "member"}}, "canManageTeam",
       manage},
      {&member, "POST", "/invites",
       Json{{"displayName", "Pat"}, {"email", "pat@example.org"}, {"role", "member"}}, "canManageTeam",
       manage},
      {&member, "PUT", "/members/" + viewer.member_id, Json{{"role", "member"}}, "canManageTeam", manage},
      {&member, "DELETE", "/members/" + viewer.member_id, nullptr, "canManageTeam", manage},
      {&member, "GET", "/usage", nullptr, "canManageTeam", manage},
  };
  // The label names the method, path and role so that a failing case can be identified.
  for (const auto& c : cases) {
    Answer a = service.call(c.method, service.team_path(*c.who, c.path), c.who, c.body);
    const std::string what = c.method + " " + c.path + " as " + c.who->name;
    EXPECT_EQ(a.status, 403) << what << " " << a.body.dump();
    EXPECT_EQ(a.body["requiredCapability"], c.capability) << what;
    EXPECT_EQ(a.body["message"], c.text) << what;
    EXPECT_EQ(a.body["error"], c.text) << what;
  }
}

// Every role gets 200 on the four shared reads and on releasing a lock, even though this test
// creates no note n1.
TEST_F(CapabilitiesHttp, CallsOpenToAnyMemberAnswerEveryRole) {
  for (const Session* who : {&owner, &member, &viewer, &mobile, &recorder}) {
    for (const char* path : {"/notes", "/note-locks", "/tags", "/metadata"})
      EXPECT_EQ(service.call("GET", service.team_path(*who, path), who).status, 200)
          << path << " as " << who->name;
    EXPECT_EQ(service.call("DELETE", service.team_path(*who, "/notes/n1/lock?field=note"), who).status, 200)
        << who->name;
  }
}

// Capabilities come from the role stored now, not the one at sign-in.
TEST_F(CapabilitiesHttp, ARoleChangeTakesEffectOnTheNextRequest) {
  // A new note is at version 1 after creation, so the last edit uses base 1.
  const Json note{{"rawText", "Props: chair"}, {"body", "chair"}, {"baseVersion", nullptr}};
  // The viewer's same session is refused, then allowed once promoted to member, then refused again
  // after being demoted. Each answer follows the role stored at that moment.
  EXPECT_EQ(service.call("PUT", service.team_path(viewer, "/notes/n3"), &viewer, note).status, 403);
  ASSERT_EQ(service
                .call("PUT", service.team_path(owner, "/members/" + viewer.member_id), &owner,
                      Json{{"role", "member"}})
                .status,
            200);
  EXPECT_EQ(service.call("PUT", service.team_path(viewer, "/notes/n3"), &viewer, note).status, 201);
  ASSERT_EQ(service
                .call("PUT", service.team_path(owner, "/members/" + viewer.member_id), &owner,
                      Json{{"role", "viewer"}})
                .status,
            200);
  EXPECT_EQ(service.call("PUT", service.team_path(viewer, "/notes/n3"), &viewer, with_base(note, 1)).status,
            403);
}

}  // namespace
}  // namespace vms::testing
