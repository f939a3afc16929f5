/*
 * Restricts open_system_url to pages under the build's update origin and hands an accepted address
 * to the platform opener on a worker thread.
 */
#include "system_url.h"

#include "app/build_settings.h"
#include "base/text.h"
#include "platform/platform.h"

namespace vm {

namespace {

constexpr const char* kBlocked = "Vellumark blocked an unexpected installer URL.";

}  // namespace

Result<std::string> allowed_system_url(std::string_view url, std::string_view update_origin) {
  std::string_view trimmed = trim_ascii_space(url);
  // An origin that is empty (or ends in "/") would let a bare path or another host through.
  if (update_origin.empty() || update_origin.back() == '/') return fail(kBlocked);
  for (std::string_view path : {"/releases/desktop/", "/updates/desktop/"}) {
    std::string prefix = std::string(update_origin) + std::string(path);
    if (trimmed.starts_with(prefix)) return std::string(trimmed);
  }
  return fail(kBlocked);
}

void register_system_url_commands(CommandTable& table) {
  table.add("open_system_url", CommandThread::Async,
            [](const Json& args, CommandContext& ctx) -> CommandResult {
              VM_TRY(url, arg_string(args, "url", "open_system_url"));
              VM_TRY(address, allowed_system_url(url, build::kUpdateOrigin));
              if (!ctx.services.platform) return fail("Could not open the installer in your browser.");
              auto opened = ctx.services.platform->open_url(address);
              if (!opened) {
                // A platform error without text gets the plain sentence instead of one ending in a
                // colon.
                if (opened.error().empty()) return fail("Could not open the installer in your browser.");
                return fail("Could not open the installer in your browser: " + opened.error());
              }
              return Json(nullptr);
            });
}

}  // namespace vm
