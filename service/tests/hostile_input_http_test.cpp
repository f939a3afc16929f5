// Every account, note, lock, tag and team call meets bodies of the wrong shape:
// each must be refused or handled, never answered with a server failure, and
// the service must keep answering.

#include <gtest/gtest.h>

#include "service_harness.h"

namespace vms::testing {
namespace {

// The test passes only if every pairing of a route with a malformed body gets a status from 1 to
// 499 and an object body, and the service still answers afterward.
TEST(HostileInput, WrongShapesNeverFailTheService) {
  TestService service;
  Session owner = service.owner_session();
  // A real member id is needed so the member update and delete routes address an existing record
  // rather than failing on an unknown id.
  const std::string member = service.add_member(owner.team_id, "Pat Props", "member");
  // Note n1 is created first so the note and lock routes on n1 reach an existing note, while n2
  // and n3 are never created.
  ASSERT_EQ(
      service.call("PUT", service.team_path(owner, "/notes/n1"), &owner, Json{{"rawText", "Props: cup"}})
          .status,
      201);

  // Six routes are account and invite calls with no team path; the other twenty sit under the
  // owner's team, some naming tags or notes that exist and some that do not.
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"POST", "/teams/login"},
      {"POST", "/account-recovery/identity"},
      {"POST", "/account-recovery/password"},
      {"POST", "/invites/activate"},
      {"POST", "/invites/accept"},
      {"POST", "/password-resets/activate"},
      {"GET", service.team_path(owner, "/notes")},
      {"POST", service.team_path(owner, "/notes/classify")},
      {"PUT", service.team_path(owner, "/notes/n1")},
      {"PUT", service.team_path(owner, "/notes/n2")},
      {"DELETE", service.team_path(owner, "/notes/n3")},
      {"PUT", service.team_path(owner, "/notes/n1/lock")},
      {"DELETE", service.team_path(owner, "/notes/n1/lock")},
      {"GET", service.team_path(owner, "/note-locks")},
      {"GET", service.team_path(owner, "/tags")},
      {"PUT", service.team_path(owner, "/tags/sound")},
      {"PUT", service.team_path(owner, "/tags/new-tag")},
      {"DELETE", service.team_path(owner, "/tags/props")},
      {"GET", service.team_path(owner, "/metadata")},
      {"PUT", service.team_path(owner, "/metadata")},
      {"GET", service.team_path(owner, "/members")},
      {"POST", service.team_path(owner, "/members")},
      {"POST", service.team_path(owner, "/invites")},
      {"PUT", service.team_path(owner, "/members/" + member)},
      {"DELETE", service.team_path(owner, "/members/" + member)},
      {"GET", service.team_path(owner, "/usage")},
  };
  // The fifteen bodies cover an empty body, JSON that is not an object, known keys with wrong
  // types, numbers beyond 64-bit integer and double range, a NUL escape, a lone surrogate escape,
  // a truncated UTF-8 sequence and 200 nested arrays.
  const std::vector<std::string> bodies = {
      "",
      "null",
      "\"text\"",
      "{\"rawText\": {}, \"body\": [], \"tagIds\": \"sound\", \"baseVersion\": 1.5}",
      "{\"rawText\": \"x\", \"departmentCompletion\": {\"sound\": {\"completedAt\": 5, \"completedBy\": "
      "null}}}",
      "{\"rawText\": \"x\", \"tags\": [1, null, {\"id\": 5}, {\"id\": \"a/b\", \"name\": \"\"}], "
      "\"aiTagging\": 3}",
      "{\"rawText\": \"x\", \"sceneRefs\": [\"scene-1\"], \"pageRefs\": {}, \"contentRevision\": -4}",
      "{\"baseVersion\": 18446744073709551615, \"contentRevision\": 1e308, \"deletedAt\": 7}",
      "{\"name\": null, \"aliases\": [null], \"assignedTeamMembers\": 3, \"prefixOnly\": \"yes\", \"color\": "
      "[]}",
      "{\"productionTeam\": [], \"deviceLabel\": {}, \"password\": 12345678901234, \"deviceId\": true}",
      "{\"token\": 5, \"password\": [\"a\"], \"email\": {\"a\": 1}}",
      "{\"displayName\": \"\\u0000\", \"role\": null, \"memberCategory\": 4, \"email\": \"@\", \"status\": "
      "[]}",
      "{\"projectTitle\": 12, \"field\": {}, \"rawText\": \"\\ud800\"}",
      "{\"rawText\": \"caf\xc3\", \"id\": \"sound\"}",
      "{\"a\":" + std::string(200, '[') + std::string(200, ']') + "}",
  };
  for (const auto& [method, path] : calls) {
    for (const auto& body : bodies) {
      // Each body goes in as the final argument with no JSON value, and every call carries the
      // owner's session, so team routes are reached as a signed-in owner.
      Answer a = service.call(method, path, &owner, nullptr, {}, body);
      EXPECT_GT(a.status, 0) << method << " " << path << " " << body;
      // Any refusal below 500 counts as handled; only a 5xx answer counts as a server failure.
      EXPECT_LT(a.status, 500) << method << " " << path << " " << body << " -> " << a.body.dump();
      EXPECT_TRUE(a.body.is_object()) << method << " " << path << " " << body;
    }
  }
  // After all 390 calls, the health check and a note listing must still succeed, so the service is
  // still answering.
  EXPECT_EQ(service.call("GET", "/healthz", nullptr).status, 200);
  Answer notes = service.call("GET", service.team_path(owner, "/notes"), &owner);
  EXPECT_EQ(notes.status, 200);
}

}  // namespace
}  // namespace vms::testing
