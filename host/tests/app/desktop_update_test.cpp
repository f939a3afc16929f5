// The update commands through the command table, JSON in and JSON out, as the page
// calls them. The updater itself is tested against a loopback origin in update/.

#include "app/desktop_update.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/build_settings.h"
#include "app/command_registry.h"
#include "update/minisign.h"
#include "update/updater.h"

namespace vm {
namespace {

class DesktopUpdateCommandsTest : public ::testing::Test {
 protected:
  CommandResult run(const std::string& name, const Json& args) {
    CommandContext ctx{services, [](const Json&, std::string_view) { return nullptr; }};
    return table.run(name, args, ctx);
  }
  CommandTable table = build_command_table();
  HostServices services = [] {
    HostServices s;
    s.pending_update = std::make_shared<PendingDesktopUpdate>();
    return s;
  }();
};

TEST_F(DesktopUpdateCommandsTest, RegisteredAsync) {
  for (const char* name : {"check_desktop_update", "install_pending_desktop_update"}) {
    const CommandSpec* command = table.find(name);
    ASSERT_NE(command, nullptr) << name;
    EXPECT_EQ(command->thread, CommandThread::Async) << name;
  }
}

TEST_F(DesktopUpdateCommandsTest, InstallNeedsItsChannelAndAPendingUpdate) {
  auto missing = run("install_pending_desktop_update", Json::object());
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("onEvent"), std::string::npos);

  auto wrong = run("install_pending_desktop_update", Json{{"onEvent", 1}, {"timeoutMs", "soon"}});
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().find("timeoutMs"), std::string::npos);

  auto nothing = run("install_pending_desktop_update", Json{{"onEvent", 1}});
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error(), update::kNothingPending);
}

TEST_F(DesktopUpdateCommandsTest, ATestProgramIsNotAnInstallationItMayReplace) {
  // The test program runs from the build tree: an update would have nowhere to go.
  {
    std::lock_guard<std::mutex> lock(services.pending_update->mutex);
    services.pending_update->slot =
        update::ReleaseDescription{"9.9.9", std::nullopt, std::nullopt, "/a", "b", {}};
  }
  auto refused = run("install_pending_desktop_update", Json{{"onEvent", 1}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), update::kNotUpdatable);
  EXPECT_FALSE(desktop_updater_settings().installation_root.has_value());
}

TEST(DesktopUpdateSettings, TrustTheKeyTheBuildFolderNamesAndReportTheProgramVersion) {
  update::UpdaterSettings settings = desktop_updater_settings();
  // Never an empty or broken key: the build always compiles one in (its setting, or
  // the development key vellumark-sign made for it), and names it for the scripts.
  auto key = update::parse_public_key(settings.public_key);
  ASSERT_TRUE(key.ok()) << key.error();
  std::ifstream named(std::string(VM_TEST_BINARY_DIR) + "/update-public-key.txt");
  std::stringstream text;
  text << named.rdbuf();
  EXPECT_EQ(text.str(), settings.public_key + "\n");
  // An unstamped program is the build's version.
  EXPECT_EQ(settings.current_version, build::kVersion);
  EXPECT_EQ(build::version(), build::kVersion);
}

TEST(DesktopUpdateSettings, UpdateOriginFromTheEnvironmentOnlyOnThisComputer) {
  struct Case {
    const char* given;  // VELLUMARK_UPDATE_ORIGIN, or null when unset
    std::string origin;
    bool refused;
  } cases[] = {
      {nullptr, build::kUpdateOrigin, false},
      {"", build::kUpdateOrigin, false},
      {"http://127.0.0.1:40123", "http://127.0.0.1:40123", false},
      {"http://localhost:40123/", "http://localhost:40123", false},
      {"http://[::1]:40123/any/path", "http://[::1]:40123", false},
      {"https://updates.example.com", build::kUpdateOrigin, true},
      {"http://127.0.0.1.example.com:80", build::kUpdateOrigin, true},
      {"http://user@127.0.0.1:40123", build::kUpdateOrigin, true},
      {"ftp://127.0.0.1", build::kUpdateOrigin, true},
  };
  for (const auto& c : cases) {
    auto environment = [&](const char* name) -> const char* {
      return std::string(name) == "VELLUMARK_UPDATE_ORIGIN" ? c.given : nullptr;
    };
    const std::string label = c.given ? c.given : "(unset)";
    UpdateOriginSetting setting = update_origin_setting(environment);
    EXPECT_EQ(setting.origin, c.origin) << label;
    EXPECT_EQ(!setting.refusal.empty(), c.refused) << label << ": " << setting.refusal;
    EXPECT_EQ(desktop_updater_settings(environment).origin, c.origin) << label;
  }
}

}  // namespace
}  // namespace vm
