// Team management over HTTP: members, invites, capacity, project title, usage.

#include <gtest/gtest.h>

#include "service_harness.h"

namespace vms::testing {
namespace {

// Declared in this order because member_session needs owner's team; before any test the team has
// three active members: owner, admin and member.
class TeamHttp : public ::testing::Test {
 protected:
  TestService service;
  Session owner = service.owner_session();
  Session admin = service.member_session(owner, "Ada Admin", "admin");
  Session member = service.member_session(owner, "Morgan Member", "member");

  // Helpers for the /members routes; remove sends a DELETE with no body.
  Answer create(const Session& s, Json body) {
    return service.call("POST", service.team_path(s, "/members"), &s, body);
  }
  Answer update(const Session& s, const std::string& id, Json body) {
    return service.call("PUT", service.team_path(s, "/members/" + id), &s, body);
  }
  Answer remove(const Session& s, const std::string& id) {
    return service.call("DELETE", service.team_path(s, "/members/" + id), &s);
  }
};

// Cases share state and run in order: the first stores the name with its spaces trimmed and
// collapsed, so the admin's replay as Pat Props returns 200 and the owner's lowercase pat props
// conflicts.
TEST_F(TeamHttp, MemberCreationRules) {
  struct Case {
    const char* what;
    const Session* who;
    Json body;
    int status;
    std::string message;
  } cases[] = {
      {"create", &admin, Json{{"displayName", "  Pat   Props "}, {"role", "member"}}, 201, ""},
      {"replay within two minutes", &admin, Json{{"displayName", "Pat Props"}, {"role", "member"}}, 200, ""},
      {"same name by someone else", &owner, Json{{"displayName", "pat props"}, {"role", "member"}}, 409,
       "A team member named Pat Props already exists."},
      {"blank name", &owner, Json{{"displayName", "  "}, {"role", "member"}}, 400, "Enter a member name."},
      {"long name", &owner, Json{{"displayName", std::string(81, 'n')}, {"role", "member"}}, 400,
       "Member names must be 80 characters or fewer."},
      {"owner role", &owner, Json{{"displayName", "New Owner"}, {"role", "owner"}}, 400,
       "Owner can only be changed with Transfer Ownership."},
      {"unknown role", &owner, Json{{"displayName", "New Person"}, {"role", "boss"}}, 400,
       "Choose a valid role."},
      {"unknown category", &owner,
       Json{{"displayName", "New Person"}, {"role", "member"}, {"memberCategory", "kid"}}, 400,
       "Choose a valid member type."},
      {"member without canManageTeam", &member, Json{{"displayName", "New Person"}, {"role", "member"}}, 403,
       "Your role cannot manage the team."},
      {"name of the wrong type", &owner, Json{{"displayName", 12}, {"role", "member"}}, 400, ""},
  };
  for (const auto& c : cases) {
    Answer a = create(*c.who, c.body);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body.dump();
    // An empty expected message means only the status is checked, as for the wrong-type name.
    if (!c.message.empty()) {
      EXPECT_EQ(a.body["message"], c.message) << c.what;
    }
  }
  // Four: owner, admin, member and Pat, showing the replay added no one; maxMembers is null
  // because the team was created with no cap.
  Answer list = service.call("GET", service.team_path(owner, "/members"), &owner);
  EXPECT_EQ(list.body["members"].size(), 4u);
  EXPECT_EQ(list.body["capacity"]["activeMembers"], 4);
  EXPECT_TRUE(list.body["capacity"]["maxMembers"].is_null());
}

// Cases run in order against Pat: the two-field patch is refused, then role, category and email
// change one at a time before Pat is revoked twice, the second time also with 200.
TEST_F(TeamHttp, MemberUpdateAndDeleteRules) {
  const std::string pat =
      create(owner, Json{{"displayName", "Pat Props"}, {"role", "member"}}).body["member"]["id"];
  struct Case {
    const char* what;
    const Session* who;
    std::string target;
    Json patch;
    int status;
    std::string message;
  } cases[] = {
      {"two fields", &owner, pat, Json{{"role", "viewer"}, {"email", "a@b.co"}}, 400,
       "Change one member field at a time."},
      {"own role", &owner, owner.member_id, Json{{"role", "admin"}}, 400, "You cannot change your own role."},
      {"to owner", &owner, pat, Json{{"role", "owner"}}, 400,
       "Owner can only be changed with Transfer Ownership."},
      {"owner's role", &admin, owner.member_id, Json{{"role", "admin"}}, 400,
       "Owner can only be changed with Transfer Ownership."},
      {"role", &owner, pat, Json{{"role", "viewer"}}, 200, ""},
      {"category", &owner, pat, Json{{"memberCategory", "student_13_plus"}}, 200, ""},
      {"bad email", &owner, pat, Json{{"email", "pat@"}}, 400, "Enter a valid email address."},
      {"email", &owner, pat, Json{{"email", "Pat@Example.org"}}, 200, ""},
      {"email taken", &owner, member.member_id, Json{{"email", "pat@example.org"}}, 409,
       "Another team member already uses this email."},
      {"bad status", &owner, pat, Json{{"status", "gone"}}, 400, "Choose a valid member status."},
      {"admin removing the owner", &admin, owner.member_id, Json{{"status", "revoked"}}, 403,
       "Only owners can remove owner members."},
      {"remove self", &admin, admin.member_id, Json{{"status", "revoked"}}, 400,
       "You cannot remove yourself from the team."},
      {"unknown member", &owner, "mem-missing", Json{{"role", "viewer"}}, 404, "Team member not found."},
      {"revoke", &owner, pat, Json{{"status", "revoked"}}, 200, ""},
      {"revoke again", &owner, pat, Json{{"status", "revoked"}}, 200, ""},
  };
  for (const auto& c : cases) {
    Answer a = update(*c.who, c.target, c.patch);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body.dump();
    if (!c.message.empty()) {
      EXPECT_EQ(a.body["message"], c.message) << c.what;
    }
  }
  // Deleting needs the member revoked first; the fixture's member is still active.
  EXPECT_EQ(remove(owner, member.member_id).status, 409);  // still active
  // Admins cannot delete the owner, and the owner cannot delete itself.
  EXPECT_EQ(remove(admin, owner.member_id).status, 403);
  EXPECT_EQ(remove(owner, owner.member_id).status, 403);
  // Pat was revoked above, so deletion goes through.
  Answer gone = remove(owner, pat);
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body["deletedMemberId"], pat);
  EXPECT_EQ(remove(owner, pat).body["deletedMemberId"], pat);  // repeat-safe
  Answer list = service.call("GET", service.team_path(owner, "/members"), &owner);
  // The deleted member is gone from the listing.
  for (const auto& m : list.body["members"]) EXPECT_NE(m["id"], pat);
  // The name is free again once the member is gone for good.
  EXPECT_EQ(create(owner, Json{{"displayName", "Pat Props"}, {"role", "member"}}).status, 201);
}

// Uses a second service whose team is capped at 2; the fixture's own service keeps running but is
// not used here. Tess plus One fill the cap, so both a create and an invite for Two are refused.
TEST_F(TeamHttp, CapacityLimitsCreatesInvitesAndRestores) {
  TestService small;
  // create_team writes straight to the store with max_members 2 and a personal password, skipping
  // any setup step.
  small.create_team("Tiny Show", "Tess Owner", 2);
  Session tess = small.sign_in("Tiny Show", "Tess Owner");
  Answer first = small.call("POST", small.team_path(tess, "/members"), &tess,
                            Json{{"displayName", "One"}, {"role", "member"}});
  ASSERT_EQ(first.status, 201);
  Answer full = small.call("POST", small.team_path(tess, "/members"), &tess,
                           Json{{"displayName", "Two"}, {"role", "member"}});
  EXPECT_EQ(full.status, 409);
  // A full team answers with a machine-readable code and its capacity, besides the message naming
  // the limit.
  EXPECT_EQ(full.body["code"], "team_member_limit_reached");
  EXPECT_EQ(full.body["capacity"]["maxMembers"], 2);
  EXPECT_EQ(full.body["message"],
            "This team has reached its limit of 2 active members. Remove a member before adding or restoring "
            "another.");
  Answer invite = small.call("POST", small.team_path(tess, "/invites"), &tess,
                             Json{{"displayName", "Two"}, {"email", "two@example.org"}, {"role", "member"}});
  EXPECT_EQ(invite.status, 409);
  // One's id, kept for the revoke and restore steps below.
  const std::string one = first.body["member"]["id"];
  // Revoking One frees a slot, Two then fits, and restoring One would make three active members,
  // so the restore gets 409.
  ASSERT_EQ(
      small.call("PUT", small.team_path(tess, "/members/" + one), &tess, Json{{"status", "revoked"}}).status,
      200);
  ASSERT_EQ(small
                .call("POST", small.team_path(tess, "/members"), &tess,
                      Json{{"displayName", "Two"}, {"role", "member"}})
                .status,
            201);
  Answer restore =
      small.call("PUT", small.team_path(tess, "/members/" + one), &tess, Json{{"status", "active"}});
  EXPECT_EQ(restore.status, 409);
  EXPECT_EQ(restore.body["code"], "team_member_limit_reached");
}

// An invite whose display name matches an existing active member attaches the email to that member
// instead of creating a new one.
TEST_F(TeamHttp, InvitesFindOrCreateTheMember) {
  const std::string pat =
      create(owner, Json{{"displayName", "Pat Props"}, {"role", "member"}}).body["member"]["id"];
  Answer attach =
      service.call("POST", service.team_path(owner, "/invites"), &owner,
                   Json{{"displayName", "Pat Props"}, {"email", "pat@example.org"}, {"role", "member"}});
  ASSERT_EQ(attach.status, 201);
  EXPECT_EQ(attach.body["member"]["id"], pat);
  EXPECT_EQ(attach.body["member"]["email"], "pat@example.org");
  // With no mail switch set, the invite's mail goes to the log provider and reports logged.
  EXPECT_EQ(attach.body["email"], (Json{{"status", "logged"}, {"provider", "log"}, {"error", nullptr}}));
  // The same name with a different email is a name clash, not a second attach.
  Answer clash =
      service.call("POST", service.team_path(owner, "/invites"), &owner,
                   Json{{"displayName", "Pat Props"}, {"email", "other@example.org"}, {"role", "member"}});
  EXPECT_EQ(clash.status, 409);
  EXPECT_EQ(clash.body["message"], "A team member named Pat Props already exists.");
  // Once Pat is revoked, an invite for the same name and email is refused until Pat is restored.
  ASSERT_EQ(update(owner, pat, Json{{"status", "revoked"}}).status, 200);
  Answer removed =
      service.call("POST", service.team_path(owner, "/invites"), &owner,
                   Json{{"displayName", "Pat Props"}, {"email", "pat@example.org"}, {"role", "member"}});
  EXPECT_EQ(removed.status, 409);
  EXPECT_EQ(removed.body["message"], "This person was removed. Restore them before sending a new invite.");
  EXPECT_EQ(service
                .call("POST", service.team_path(owner, "/invites"), &owner,
                      Json{{"displayName", "Pat"}, {"email", "no at sign"}, {"role", "member"}})
                .body["message"],
            "Enter a valid email address.");
}

// Cases run in order: the member role is refused, a title blank after trimming and a 121-character
// title fail the 120 limit, and the admin's trimmed title is saved.
TEST_F(TeamHttp, ProjectTitleReachesEveryNotesPage) {
  struct Case {
    const Session* who;
    Json patch;
    int status;
    std::string message;
  } cases[] = {
      {&member, Json{{"projectTitle", "Into the Woods"}}, 403, "Your role cannot change project settings."},
      {&owner, Json{{"projectTitle", "   "}}, 400, "Project title is required."},
      {&owner, Json{{"projectTitle", std::string(121, 't')}}, 400,
       "Project titles must be 120 characters or fewer."},
      {&admin, Json{{"projectTitle", "  Into the Woods "}, {"name", "Renamed"}}, 200, ""},
  };
  for (const auto& c : cases) {
    Answer a = service.call("PUT", service.team_path(*c.who, "/metadata"), c.who, c.patch);
    EXPECT_EQ(a.status, c.status);
    if (!c.message.empty()) {
      EXPECT_EQ(a.body["message"], c.message);
    }
  }
  // The name sent with the title was not applied; a plain member can read the metadata and sees
  // the title on the notes listing too.
  Answer meta = service.call("GET", service.team_path(member, "/metadata"), &member);
  EXPECT_EQ(meta.body["team"]["projectTitle"], "Into the Woods");
  EXPECT_EQ(meta.body["team"]["name"], "Spring Musical");
  EXPECT_EQ(service.call("GET", service.team_path(member, "/notes"), &member).body["team"]["projectTitle"],
            "Into the Woods");
}

// The note's createdAt falls on the last day of the two-day range, so it appears at index 1 and in
// the totals.
TEST_F(TeamHttp, UsageCountsNotesPerDay) {
  ASSERT_EQ(service
                .call("PUT", service.team_path(owner, "/notes/u1"), &owner,
                      Json{{"rawText", "Props: cup"}, {"createdAt", "2026-03-01T19:00:00Z"}})
                .status,
            201);
  Answer usage =
      service.call("GET", service.team_path(owner, "/usage?from=2026-02-28&to=2026-03-01"), &owner);
  ASSERT_EQ(usage.status, 200);
  EXPECT_EQ(usage.body["days"].size(), 2u);
  EXPECT_EQ(usage.body["days"][1]["notesCreated"], 1);
  EXPECT_EQ(usage.body["totals"]["notesCreated"], 1);
  // A range whose start is after its end is rejected; so is a date not in YYYY-MM-DD form.
  EXPECT_EQ(
      service.call("GET", service.team_path(owner, "/usage?from=2026-03-02&to=2026-03-01"), &owner).status,
      400);
  EXPECT_EQ(service.call("GET", service.team_path(owner, "/usage?from=March"), &owner).body["message"],
            "Use dates in the form YYYY-MM-DD.");
  // The member role cannot read usage.
  EXPECT_EQ(service.call("GET", service.team_path(member, "/usage"), &member).status, 403);
}

}  // namespace
}  // namespace vms::testing
