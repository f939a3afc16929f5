// Sign-in, first-login setup, invites, resets and access-token lifetime.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "service_harness.h"

namespace vms::testing {
namespace {

// The deviceId is always "desktop-a", so a successful sign-in can be checked for echoing it back.
Json login(const std::string& team, const std::string& name, const std::string& password) {
  return Json{
      {"productionTeam", team}, {"deviceLabel", name}, {"password", password}, {"deviceId", "desktop-a"}};
}

// Returns the token from the last mail-log link that starts with prefix, or an empty string when
// there is none. An unreadable log reads as empty text. The prefix becomes part of the regex
// exactly as written.
std::string last_link(TestService& service, const std::string& prefix) {
  std::ifstream file(service.dir / "mail.log");
  std::string text((std::istreambuf_iterator<char>(file)), {}), found;
  std::regex pattern(prefix + "([A-Za-z0-9._-]+)");
  // Each match overwrites found, so the newest mail wins. This matters after resends.
  for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) found = (*it)[1];
  return found;
}

// The member is revoked first so that the revoked case has someone to sign in as. Each failing
// case must carry the same text under both "message" and "error".
TEST(AccountsHttp, SignInAnswersPerCase) {
  TestService service;
  Session owner = service.owner_session();
  Session gone = service.member_session(owner, "Riley Removed", "member");
  ASSERT_EQ(service
                .call("PUT", service.team_path(owner, "/members/" + gone.member_id), &owner,
                      Json{{"status", "revoked"}})
                .status,
            200);
  // An empty message marks a success case, whose body text is not checked.
  struct Case {
    const char* what;
    Json body;
    int status;
    std::string message;
  } cases[] = {
      {"blank fields", login("Spring Musical", " ", kPassword), 400,
       "Enter the production team, your name, and password."},
      {"wrong password", login("Spring Musical", "Dana Director", "not the password"), 401,
       "Production team, name, or password is incorrect."},
      {"unknown team", login("Nope", "Dana Director", kPassword), 401,
       "Production team, name, or password is incorrect."},
      {"unknown member", login("Spring Musical", "Nobody", kPassword), 401,
       "Production team, name, or password is incorrect."},
      {"revoked member", login("Spring Musical", "Riley Removed", kPassword), 403,
       "This team member was removed from the team. Ask a team admin to restore access."},
      {"names compare loosely", login("  spring   MUSICAL ", "dana  director", kPassword), 200, ""},
  };
  for (const auto& c : cases) {
    Answer a = service.call("POST", "/teams/login", nullptr, c.body);
    EXPECT_EQ(a.status, c.status) << c.what;
    if (!c.message.empty()) {
      EXPECT_EQ(a.body["message"], c.message) << c.what;
      EXPECT_EQ(a.body["error"], c.message) << c.what;
    }
  }
  // A clean sign-in after the cases checks the shape of the answer: the owner role brings 14
  // capabilities, and the session token is 64 characters long.
  Answer ok =
      service.call("POST", "/teams/login", nullptr, login("Spring Musical", "Dana Director", kPassword));
  EXPECT_EQ(ok.body["deviceId"], "desktop-a");
  EXPECT_EQ(ok.body["member"]["role"], "owner");
  EXPECT_EQ(ok.body["capabilities"].size(), 14u);
  EXPECT_EQ(ok.body["team"]["name"], "Spring Musical");
  EXPECT_EQ(ok.body["sessionToken"].get<std::string>().size(), 64u);
}

// Ten wrong passwords in a row lock the name out, and then even the right password gets 429 with
// Retry-After 60.
TEST(AccountsHttp, RepeatedFailuresAreRateLimited) {
  TestService service;
  service.create_team();
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(service.call("POST", "/teams/login", nullptr, login("Spring Musical", "Dana Director", "wrong"))
                  .status,
              401);
  }
  Answer limited =
      service.call("POST", "/teams/login", nullptr, login("Spring Musical", "Dana Director", kPassword));
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.header("Retry-After"), "60");
  // 15 × 60 × 1000 + 1 = 900001 ms is one millisecond past fifteen minutes, which is long enough
  // for the limit to have lifted.
  service.clock.advance(15 * 60 * 1000 + 1);
  EXPECT_EQ(service.call("POST", "/teams/login", nullptr, login("Spring Musical", "Dana Director", kPassword))
                .status,
            200);
}

// The team is written straight to the database with a temporary password, so signing in returns
// password_setup_required and a setup token instead of a session.
TEST(AccountsHttp, TemporaryPasswordLeadsThroughSetupToASession) {
  TestService service;
  service.db->write([&](Connection& c) {
    create_team(c, service.clock, "Spring Musical", "Dana Director", hash_password("temporary-pass"),
                std::nullopt);
  });
  Answer setup = service.call("POST", "/teams/login", nullptr,
                              login("Spring Musical", "Dana Director", "temporary-pass"));
  ASSERT_EQ(setup.status, 200);
  EXPECT_EQ(setup.body["status"], "password_setup_required");
  EXPECT_FALSE(setup.body.contains("sessionToken"));
  const std::string token = setup.body["passwordSetup"]["token"];
  // The cases run in order. The short and long passwords use the valid token without spending it,
  // "good" spends it, and "used token" must come after "good" to be refused.
  struct Case {
    const char* what;
    Json body;
    int status;
    std::string message;
  } cases[] = {
      {"short password", Json{{"token", token}, {"password", "short"}, {"deviceId", "d"}}, 400,
       "Password must be at least 12 characters."},
      {"long password", Json{{"token", token}, {"password", std::string(129, 'p')}, {"deviceId", "d"}}, 400,
       "Password must be 128 characters or fewer."},
      {"unknown token", Json{{"token", "abc"}, {"password", "a fine new password"}, {"deviceId", "d"}}, 400,
       "This password reset link is no longer valid. Request a new one."},
      {"good", Json{{"token", token}, {"password", "a fine new password"}, {"deviceId", "d"}}, 200, ""},
      {"used token", Json{{"token", token}, {"password", "another new password"}, {"deviceId", "d"}}, 400,
       "This password reset link is no longer valid. Request a new one."},
  };
  for (const auto& c : cases) {
    Answer a = service.call("POST", "/password-resets/activate", nullptr, c.body);
    EXPECT_EQ(a.status, c.status) << c.what;
    if (!c.message.empty()) {
      EXPECT_EQ(a.body["error"], c.message) << c.what;
    }
    if (a.status == 200) {
      EXPECT_EQ(a.body["passwordReset"]["displayName"], "Dana Director");
    }
  }
  // Signing in with the new password shows that activation stored it.
  EXPECT_EQ(service
                .call("POST", "/teams/login", nullptr,
                      login("Spring Musical", "Dana Director", "a fine new password"))
                .status,
            200);
}

// The invite's email is expected back trimmed and lowercased. The token in the returned link must
// match the one in the logged mail.
TEST(AccountsHttp, InviteLinkActivatesOnceAndExpires) {
  TestService service;
  Session owner = service.owner_session();
  Json invite{{"displayName", "Sam Sound"},
              {"email", " Sam@Example.org "},
              {"role", "member"},
              {"memberCategory", "adult_staff"}};
  Answer created = service.call("POST", service.team_path(owner, "/invites"), &owner, invite);
  ASSERT_EQ(created.status, 201) << created.body.dump();
  EXPECT_EQ(created.body["email"]["status"], "logged");
  EXPECT_EQ(created.body["member"]["email"], "sam@example.org");
  const std::string link = created.body["invite"]["inviteLink"];
  const std::string token = link.substr(std::string("vellumark://invite/").size());
  EXPECT_EQ(last_link(service, "vellumark://invite/"), token);

  // Accepting without a password is refused with 409, and the token stays usable for the
  // activation below.
  Answer accept_without_password =
      service.call("POST", "/invites/accept", nullptr, Json{{"token", token}, {"deviceId", "d"}});
  EXPECT_EQ(accept_without_password.status, 409);
  EXPECT_EQ(accept_without_password.body["error"], "Choose a password to accept this invite.");

  Answer activated =
      service.call("POST", "/invites/activate", nullptr,
                   Json{{"token", token}, {"password", "sound check one two"}, {"deviceId", "d"}});
  ASSERT_EQ(activated.status, 200) << activated.body.dump();
  EXPECT_EQ(activated.body["invite"]["displayName"], "Sam Sound");
  EXPECT_EQ(activated.body["member"]["role"], "member");
  // A second activation of the same token answers 400, so a link activates at most once.
  EXPECT_EQ(service
                .call("POST", "/invites/activate", nullptr,
                      Json{{"token", token}, {"password", "sound check one two"}, {"deviceId", "d"}})
                .status,
            400);

  // A resend supersedes; a link past its seven days answers 410.
  Answer second = service.call("POST", service.team_path(owner, "/invites"), &owner, invite);
  ASSERT_EQ(second.status, 201);
  Answer third = service.call("POST", service.team_path(owner, "/invites"), &owner, invite);
  std::string old_token = second.body["invite"]["inviteLink"].get<std::string>().substr(19);
  std::string new_token = third.body["invite"]["inviteLink"].get<std::string>().substr(19);
  EXPECT_EQ(service
                .call("POST", "/invites/activate", nullptr,
                      Json{{"token", old_token}, {"password", "sound check one two"}, {"deviceId", "d"}})
                .status,
            400);
  // Seven days plus one millisecond moves past the invite's lifetime. An expired link answers 410,
  // unlike the 400 for a superseded or used one.
  service.clock.advance(7LL * 24 * 3600 * 1000 + 1);
  Answer expired =
      service.call("POST", "/invites/activate", nullptr,
                   Json{{"token", new_token}, {"password", "sound check one two"}, {"deviceId", "d"}});
  EXPECT_EQ(expired.status, 410);
  EXPECT_EQ(expired.body["error"],
            "This invite link is no longer valid. Ask your team admin for a new invite.");
}

// A malformed address gets 400, but an unknown one gets the same {"ok": true} as a known one. A
// known address matches regardless of case and receives a 64-character reset token that activates
// normally.
TEST(AccountsHttp, RecoveryIsNeutralAndMailsKnownAddresses) {
  TestService service;
  Session owner = service.owner_session();
  ASSERT_EQ(service
                .call("PUT", service.team_path(owner, "/members/" + owner.member_id), &owner,
                      Json{{"email", "dana@example.org"}})
                .status,
            200);
  EXPECT_EQ(
      service.call("POST", "/account-recovery/identity", nullptr, Json{{"email", "not an address"}}).status,
      400);
  EXPECT_EQ(
      service.call("POST", "/account-recovery/identity", nullptr, Json{{"email", "nobody@example.org"}}).body,
      (Json{{"ok", true}}));
  EXPECT_EQ(
      service.call("POST", "/account-recovery/password", nullptr, Json{{"email", "DANA@example.org"}}).status,
      200);
  const std::string token = last_link(service, "vellumark://password-reset/");
  ASSERT_EQ(token.size(), 64u);
  Answer reset = service.call("POST", "/password-resets/activate", nullptr,
                              Json{{"token", token}, {"password", "a brand new secret"}, {"deviceId", "d"}});
  EXPECT_EQ(reset.status, 200);
  EXPECT_EQ(reset.body["passwordReset"]["displayName"], "Dana Director");
}

// Access tokens expire after 12 idle hours, and each use restarts that window. Two 11-hour gaps
// stay alive, while a gap of 12 hours and 1 ms answers 401.
TEST(AccountsHttp, AccessTokensSlideAndExpire) {
  TestService service;
  Session owner = service.owner_session();
  auto status = [&] { return service.call("GET", service.team_path(owner, "/note-locks"), &owner).status; };
  const int64_t hour = 3600 * 1000;
  EXPECT_EQ(status(), 200);
  service.clock.advance(11 * hour);
  EXPECT_EQ(status(), 200);  // used within 12 hours: the window slides
  service.clock.advance(11 * hour);
  EXPECT_EQ(status(), 200);
  service.clock.advance(12 * hour + 1);
  EXPECT_EQ(status(), 401);  // idle too long

  Session again = service.sign_in("Spring Musical", "Dana Director");
  // Eight rounds of two 11-hour gaps come to 176 hours, past the 168 of seven days, without any
  // gap reaching 12 hours. The statuses inside the loop are not checked.
  for (int day = 0; day < 8; ++day) {
    service.clock.advance(11 * hour);
    service.call("GET", service.team_path(again, "/note-locks"), &again);
    service.clock.advance(11 * hour);
    service.call("GET", service.team_path(again, "/note-locks"), &again);
  }
  // 7 days and more since sign-in, though never idle: the absolute limit holds.
  EXPECT_EQ(service.call("GET", service.team_path(again, "/note-locks"), &again).status, 401);
}

// The member's existing session picks up the role change: as a viewer it gets 403 on a note lock,
// and once revoked it gets 401 even on a read.
TEST(AccountsHttp, RevokedMembersLoseTheirSessionsAtOnce) {
  TestService service;
  Session owner = service.owner_session();
  Session member = service.member_session(owner, "Morgan Member", "member");
  EXPECT_EQ(service.call("GET", service.team_path(member, "/notes"), &member).status, 200);
  // Role changes take effect on the next request.
  ASSERT_EQ(service
                .call("PUT", service.team_path(owner, "/members/" + member.member_id), &owner,
                      Json{{"role", "viewer"}})
                .status,
            200);
  EXPECT_EQ(service.call("PUT", service.team_path(member, "/notes/n1/lock"), &member, Json::object()).status,
            403);
  ASSERT_EQ(service
                .call("PUT", service.team_path(owner, "/members/" + member.member_id), &owner,
                      Json{{"status", "revoked"}})
                .status,
            200);
  EXPECT_EQ(service.call("GET", service.team_path(member, "/notes"), &member).status, 401);
}

}  // namespace
}  // namespace vms::testing
