#include "app_lifecycle.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/installation.h"
#include "platform/platform.h"

namespace vm {

void register_app_lifecycle_commands(CommandTable& table) {
  table.add("prepare_for_system_update_prompt", CommandThread::Main,
            [](const Json&, CommandContext& ctx) -> CommandResult {
              if (ctx.services.platform) {
                ctx.services.platform->leave_full_screen();
                ctx.services.platform->focus_main_window();
              }
              return Json(nullptr);
            });
  // Answered before the window closes; the page is gone once the restart happens.
  table.add("restart_app", CommandThread::Main, [](const Json&, CommandContext& ctx) -> CommandResult {
    if (!ctx.services.platform) return fail("Restarting needs the desktop window.");
    ctx.services.platform->restart_app();
    return Json(nullptr);
  });
}

std::string exec_fresh_start() {
  // The program file itself, even when it was started through a link or a relative
  // path; an update that replaced it on disk starts the new one, and in a per-user
  // installation the version the update made current.
  std::string path = platform::program_to_restart().string();
  if (path.empty()) return "the running program could not be found";
  char* argv[] = {path.data(), nullptr};
  execv(path.c_str(), argv);
  return std::strerror(errno);
}

}  // namespace vm
