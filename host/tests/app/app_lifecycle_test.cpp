// The lifecycle commands as the page calls them, against a platform that records what
// it is asked: a system update prompt must find a normal window (full screen left
// first), and a restart is answered before the window goes.
#include "app/app_lifecycle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/host_services.h"
#include "platform/platform.h"

namespace vm {
namespace {

struct RecordingPlatform : Platform {
  std::vector<std::string> asked;
  void focus_main_window() override { asked.push_back("focus"); }
  void leave_full_screen() override { asked.push_back("leave-full-screen"); }
  void restart_app() override { asked.push_back("restart"); }
  void activate_app() override { asked.push_back("activate"); }
  Status open_url(const std::string&) override { return ok_status(); }
  Status open_sound_settings() override { return ok_status(); }
  bool notification_permission_granted() override { return false; }
  bool request_notification_permission() override { return false; }
  Status send_notification(const std::string&, const std::string&, const std::string&) override {
    return ok_status();
  }
};

class AppLifecycleCommands : public ::testing::Test {
 protected:
  CommandResult run(const std::string& name) {
    CommandContext ctx{services, nullptr};
    return table.run(name, Json::object(), ctx);
  }
  CommandTable table = [] {
    CommandTable t;
    register_app_lifecycle_commands(t);
    return t;
  }();
  RecordingPlatform platform;
  HostServices services;
};

TEST_F(AppLifecycleCommands, BothRunOnTheMainThread) {
  for (const char* name : {"prepare_for_system_update_prompt", "restart_app"}) {
    const CommandSpec* command = table.find(name);
    ASSERT_NE(command, nullptr) << name;
    EXPECT_EQ(command->thread, CommandThread::Main) << name;
  }
}

TEST_F(AppLifecycleCommands, UpdatePromptLeavesFullScreenBeforeBringingTheWindowForward) {
  services.platform = &platform;
  auto answer = run("prepare_for_system_update_prompt");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_TRUE(answer->is_null());
  EXPECT_EQ(platform.asked, (std::vector<std::string>{"leave-full-screen", "focus"}));

  // Without a window there is nothing to prepare, and that is no failure.
  services.platform = nullptr;
  answer = run("prepare_for_system_update_prompt");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_TRUE(answer->is_null());
}

TEST_F(AppLifecycleCommands, RestartIsAskedOfTheWindowAndAnsweredAtOnce) {
  services.platform = &platform;
  auto answer = run("restart_app");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_TRUE(answer->is_null());
  EXPECT_EQ(platform.asked, std::vector<std::string>{"restart"});

  services.platform = nullptr;
  answer = run("restart_app");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "Restarting needs the desktop window.");
}

}  // namespace
}  // namespace vm
