/*
 * Tests which addresses may be handed to the system browser and how the open_system_url command
 * reports the outcome. allowed_system_url trims the input and accepts it only when it starts with
 * the given origin exactly, scheme, host, port and case included, followed by /releases/desktop/
 * or /updates/desktop/; everything else gets one fixed refusal text. The command runs that check
 * before the platform opener, so a refused address never reaches it.
 */
#include "app/system_url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/build_settings.h"
#include "platform/platform.h"

namespace vm {
namespace {

// A fixed origin keeps the table independent of the origin the build compiles in.
constexpr const char* kOrigin = "https://updates.vellumark.app";

struct UrlCase {
  const char* url;
  const char* opened;  // null: refused
};

class SystemUrlAllowList : public ::testing::TestWithParam<UrlCase> {};

TEST_P(SystemUrlAllowList, OpensOnlyTheReleaseAndUpdatePages) {
  const auto& c = GetParam();
  auto allowed = allowed_system_url(c.url, kOrigin);
  if (c.opened) {
    ASSERT_TRUE(allowed.ok()) << c.url;
    EXPECT_EQ(*allowed, c.opened);
  } else {
    ASSERT_FALSE(allowed.ok()) << c.url;
    EXPECT_EQ(allowed.error(), "Vellumark blocked an unexpected installer URL.");
  }
}

// The path must continue the origin with a single slash and end its desktop segment with a slash;
// the trimmed address, not the one given, is what comes back.
INSTANTIATE_TEST_SUITE_P(
    Urls, SystemUrlAllowList,
    ::testing::Values(UrlCase{"https://updates.vellumark.app/releases/desktop/0.3.200",
                              "https://updates.vellumark.app/releases/desktop/0.3.200"},
                      UrlCase{"  https://updates.vellumark.app/updates/desktop/linux/x86_64/0.3.199\n",
                              "https://updates.vellumark.app/updates/desktop/linux/x86_64/0.3.199"},
                      UrlCase{"https://updates.vellumark.app/releases/desktop/",
                              "https://updates.vellumark.app/releases/desktop/"},
                      // Same origin, other paths.
                      UrlCase{"https://updates.vellumark.app/", nullptr},
                      UrlCase{"https://updates.vellumark.app/releases/desktop", nullptr},
                      UrlCase{"https://updates.vellumark.app/releases/mobile/1", nullptr},
                      UrlCase{"https://updates.vellumark.app//releases/desktop/1", nullptr},
                      // Look-alike origins and other schemes.
                      UrlCase{"https://updates.vellumark.app.example.com/releases/desktop/1", nullptr},
                      UrlCase{"https://updates.vellumark.app:444/releases/desktop/1", nullptr},
                      UrlCase{"http://updates.vellumark.app/releases/desktop/1", nullptr},
                      UrlCase{"HTTPS://UPDATES.VELLUMARK.APP/releases/desktop/1", nullptr},
                      UrlCase{"file:///etc/passwd", nullptr}, UrlCase{"javascript:alert(1)", nullptr},
                      UrlCase{"", nullptr}));

// With an empty origin even a bare allowed path fails, and an origin ending in a slash matches
// nothing either.
TEST(SystemUrl, AnEmptyOriginAllowsNothing) {
  EXPECT_FALSE(allowed_system_url("/releases/desktop/1", "").ok());
  EXPECT_FALSE(allowed_system_url("https://x/releases/desktop/1", "https://x/").ok());
}

}  // namespace
}  // namespace vm

namespace vm {
namespace {

// The command as the page calls it: only an allowed address reaches the opener.
struct RecordingOpener : Platform {
  std::vector<std::string> opened;
  // The status each open_url call returns, so a test can make the opener fail.
  Status answer = ok_status();
  void focus_main_window() override {}
  void leave_full_screen() override {}
  void restart_app() override {}
  void activate_app() override {}
  Status open_url(const std::string& url) override {
    opened.push_back(url);
    return answer;
  }
  Status open_sound_settings() override { return ok_status(); }
  bool notification_permission_granted() override { return false; }
  bool request_notification_permission() override { return false; }
  Status send_notification(const std::string&, const std::string&, const std::string&) override {
    return ok_status();
  }
};

TEST(OpenSystemUrlCommand, OpensAllowedPagesAndReportsTheOpenersFailure) {
  RecordingOpener opener;
  HostServices services;
  services.platform = &opener;
  CommandTable table;
  register_system_url_commands(table);
  // The opener may wait on the browser: never on the main thread.
  ASSERT_NE(table.find("open_system_url"), nullptr);
  EXPECT_EQ(table.find("open_system_url")->thread, CommandThread::Async);
  CommandContext ctx{services, nullptr};
  const std::string page = std::string(build::kUpdateOrigin) + "/releases/desktop/0.3.200";

  // The spaces around the address are trimmed before it reaches the opener, as the recorded list
  // below shows.
  auto opened = table.run("open_system_url", Json{{"url", " " + page + " "}}, ctx);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_TRUE(opened->is_null());

  auto refused =
      table.run("open_system_url", Json{{"url", std::string(build::kUpdateOrigin) + "/admin"}}, ctx);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Vellumark blocked an unexpected installer URL.");
  // Only the first, allowed address was recorded: the refused one stopped at the check.
  EXPECT_EQ(opener.opened, std::vector<std::string>{page});

  // An empty failure text gives the bare message; a non-empty one is appended after a colon.
  opener.answer = fail("");
  auto failed = table.run("open_system_url", Json{{"url", page}}, ctx);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Could not open the installer in your browser.");
  opener.answer = fail("No such file or directory");
  failed = table.run("open_system_url", Json{{"url", page}}, ctx);
  EXPECT_EQ(failed.error(), "Could not open the installer in your browser: No such file or directory");

  // A missing url argument is an error as well.
  auto missing = table.run("open_system_url", Json::object(), ctx);
  EXPECT_FALSE(missing.ok());
}

}  // namespace
}  // namespace vm
