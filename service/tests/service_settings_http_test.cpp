// The serve command's switches (--mail none, --tags-need-manage-team) and the
// 30-day retention of the mail log and rate events, over HTTP.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "retention.h"
#include "service_harness.h"

namespace vms::testing {
namespace {

// One day in milliseconds, 24 × 3600 × 1000 = 86,400,000.
constexpr int64_t kDayMs = 24LL * 3600 * 1000;

// service is declared before owner, so the server is already listening when owner signs in.
class ServiceSettings : public ::testing::Test {
 protected:
  TestService service;
  Session owner = service.owner_session();

  Answer invite(const std::string& name, const std::string& email) {
    return service.call("POST", service.team_path(owner, "/invites"), &owner,
                        Json{{"displayName", name}, {"email", email}, {"role", "member"}});
  }
  // Row count of a table, or -1 if the query returns no row, which no assertion accepts as zero.
  int64_t count(const std::string& table) {
    return service.db->read([&](Connection& c) {
      Statement st = c.query("SELECT COUNT(*) FROM " + table);  // table names are the test's own
      return st.step() ? st.int64(0) : -1;
    });
  }
  // Whole text of mail.log in the data directory; empty when the file is missing or has no lines.
  std::string mail_file() {
    std::ifstream file(service.dir / "mail.log");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  // Access tokens lapse after 12 idle hours; the owner signs in again.
  void advance_days(int64_t days) {
    service.clock.advance(days * kDayMs);
    owner = service.sign_in("Spring Musical", "Dana Director");
  }
  // A wrong password: it answers 401 and is what adds rows to rate_events in the retention test.
  Answer failed_sign_in() {
    return service.call("POST", "/teams/login", nullptr,
                        Json{{"productionTeam", "Spring Musical"},
                             {"deviceLabel", "Dana Director"},
                             {"password", "not the password"},
                             {"deviceId", "d"}});
  }
};

TEST_F(ServiceSettings, MailNoneSkipsDeliveryAndWritesNoLog) {
  // Changed on the live Context; the next request reads it without a restart.
  service.context->settings.mail_provider = "none";
  Answer invited = invite("Pat Props", "pat@example.org");
  ASSERT_EQ(invited.status, 201);
  EXPECT_EQ(invited.body["email"], (Json{{"status", "skipped"}, {"provider", "none"}, {"error", nullptr}}));
  // The link is still made: an admin hands it over some other way.
  EXPECT_EQ(invited.body["invite"]["inviteLink"].get<std::string>().rfind("vellumark://invite/", 0), 0u);
  // Gives the owner an address so both recovery requests have someone to mail; each still answers
  // 200.
  service.db->write([&](Connection& c) {
    c.run("UPDATE members SET email = 'dana@example.org' WHERE id = ?", owner.member_id);
  });
  EXPECT_EQ(
      service.call("POST", "/account-recovery/password", nullptr, Json{{"email", "dana@example.org"}}).status,
      200);
  EXPECT_EQ(
      service.call("POST", "/account-recovery/identity", nullptr, Json{{"email", "dana@example.org"}}).status,
      200);
  // Neither the mail_log table nor the mail.log file is written under the none provider.
  EXPECT_EQ(count("mail_log"), 0);
  EXPECT_FALSE(std::filesystem::exists(service.dir / "mail.log"));
}

TEST_F(ServiceSettings, TagsNeedManageTeamTightensEveryCatalogWrite) {
  Session member = service.member_session(owner, "Morgan Member", "member");
  Session admin = service.member_session(owner, "Ari Admin", "admin");
  auto tag = [](const std::string& id) {
    return Json{{"id", id},
                {"name", "Fly " + id},
                {"aliases", Json::array()},
                {"color", "teal"},
                {"assignedTeamMember", ""},
                {"assignedTeamMembers", Json::array()},
                {"prefixOnly", false},
                {"updatedAt", "2026-03-01T19:00:00.000Z"}};
  };
  // A note naming tag_id in both tagIds and tags, so saving it can pull an unknown tag into the
  // catalog.
  auto note = [](const std::string& tag_id) {
    return Json{{"rawText", "Fly: check the batten"},
                {"body", "check the batten"},
                {"baseVersion", nullptr},
                {"tagIds", Json::array({tag_id})},
                {"tags", Json::array({Json{{"id", tag_id}, {"name", "Fly " + tag_id}, {"color", "teal"}}})}};
  };
  // Lists as the owner, so whether a tag shows up does not depend on the role of whoever wrote it.
  auto catalog_has = [&](const std::string& id) {
    Answer listed = service.call("GET", service.team_path(owner, "/tags"), &owner);
    for (const Json& t : listed.body["tags"])
      if (t["id"] == id) return true;
    return false;
  };

  // Without the switch a member writes tags.
  EXPECT_EQ(service.call("PUT", service.team_path(member, "/tags/rail-a"), &member, tag("rail-a")).status,
            201);

  // Turned on only after the member's first save, so rail-a exists for the delete cases.
  service.context->settings.tags_need_manage_team = true;
  struct Case {
    const char* what;
    const Session* who;
    std::string method, path;
    Json body;
    int status;
  } cases[] = {
      {"member saves", &member, "PUT", "/tags/rail-b", tag("rail-b"), 403},
      {"member deletes", &member, "DELETE", "/tags/rail-a", Json{{"deletedAt", "2026-03-01T19:00:00.000Z"}},
       403},
      {"admin saves", &admin, "PUT", "/tags/rail-c", tag("rail-c"), 201},
      {"owner deletes", &owner, "DELETE", "/tags/rail-a", Json{{"deletedAt", "2026-03-01T19:00:00.000Z"}},
       200},
  };
  // Cases run in order on shared state: the member's refused delete leaves rail-a in place for the
  // owner's delete to succeed.
  for (const auto& c : cases) {
    Answer a = service.call(c.method, service.team_path(*c.who, c.path), c.who, c.body);
    EXPECT_EQ(a.status, c.status) << c.what << " " << a.body.dump();
    if (c.status == 403) {
      EXPECT_EQ(a.body["requiredCapability"], "canManageTeam") << c.what;
      EXPECT_EQ(a.body["message"], "Your role cannot edit tags.") << c.what;
    }
  }
  // A member's note save still succeeds, but its unknown tag stays out of the
  // catalog; a manager's note save adds its tag as before.
  EXPECT_EQ(service.call("PUT", service.team_path(member, "/notes/n-member"), &member, note("rail-d")).status,
            201);
  EXPECT_FALSE(catalog_has("rail-d"));
  EXPECT_EQ(service.call("PUT", service.team_path(admin, "/notes/n-admin"), &admin, note("rail-e")).status,
            201);
  EXPECT_TRUE(catalog_has("rail-e"));
}

// In days from the start: pat's mail and one failure at 0, lee's mail at 29, sam's mail and a
// second failure at 31, and a final sweep at 62.
TEST_F(ServiceSettings, MailAndRateEventsAreKeptThirtyDays) {
  ASSERT_EQ(invite("Pat Props", "pat@example.org").status, 201);
  ASSERT_EQ(failed_sign_in().status, 401);
  ASSERT_EQ(count("mail_log"), 1);
  ASSERT_EQ(count("rate_events"), 1);

  // A sweep inside the thirty days keeps everything.
  advance_days(29);
  ASSERT_EQ(invite("Lee Lights", "lee@example.org").status, 201);
  // At day 29 nothing is past thirty days, so the sweep reports zero of both.
  Pruned none = prune_old_records(*service.context);
  EXPECT_EQ(none.mail + none.rate_events, 0);
  EXPECT_EQ(count("mail_log"), 2);

  // Writing removes what has expired: the first invite's mail, then the old failure.
  advance_days(2);
  // Pat's entry is now 31 days old and this write drops it, leaving lee and sam.
  ASSERT_EQ(invite("Sam Sound", "sam@example.org").status, 201);
  EXPECT_EQ(count("mail_log"), 2);
  std::string file = mail_file();
  EXPECT_EQ(file.find("pat@example.org"), std::string::npos) << file;
  EXPECT_NE(file.find("lee@example.org"), std::string::npos) << file;
  EXPECT_NE(file.find("sam@example.org"), std::string::npos) << file;
  // find and rfind agree only when the address appears once.
  EXPECT_EQ(file.find("sam@example.org"), file.rfind("sam@example.org")) << "written once\n" << file;
  ASSERT_EQ(failed_sign_in().status, 401);
  // The day-31 failure replaced the day-0 one, leaving a single row.
  EXPECT_EQ(count("rate_events"), 1);

  // The sweep removes what nothing new has pushed out (a sign-in counts its
  // attempt, so none is made here).
  service.clock.advance(31 * kDayMs);
  // At day 62 lee's mail (33 days), sam's (31 days) and the day-31 failure have all expired: 2
  // mail entries and 1 rate event.
  Pruned swept = prune_old_records(*service.context);
  EXPECT_EQ(swept.mail, 2);
  EXPECT_EQ(swept.rate_events, 1);
  EXPECT_EQ(count("mail_log"), 0);
  EXPECT_EQ(count("rate_events"), 0);
  EXPECT_EQ(mail_file(), "");
}

TEST_F(ServiceSettings, SweeperPrunesWhenItStarts) {
  ASSERT_EQ(invite("Pat Props", "pat@example.org").status, 201);
  service.clock.advance(31 * kDayMs);
  // The clock is not moved again, so only the sweeper's run on start can empty mail_log.
  RetentionSweeper sweeper(*service.context);
  sweeper.start();
  // Polls up to 500 × 10 ms, about five seconds, because the sweep runs on the sweeper's own
  // thread.
  for (int i = 0; i < 500 && count("mail_log") != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  sweeper.stop();
  EXPECT_EQ(count("mail_log"), 0);
}

}  // namespace
}  // namespace vms::testing
