/*
 * Builds the updater's settings from compile-time values, this installation's location and an
 * optional environment override of the update origin. It also registers check and install as
 * worker-thread commands. Both commands work on the PendingDesktopUpdate held by the host
 * services, and both rebuild their settings from the process environment on every call.
 */
#include "app/desktop_update.h"

#include "app/build_settings.h"
#include "app/update_public_key.h"
#include "bridge/content_security_policy.h"
#include "platform/installation.h"

namespace vm {

UpdateOriginSetting update_origin_setting(const Environment& environment) {
  UpdateOriginSetting setting{build::kUpdateOrigin, ""};
  const char* given = environment("VELLUMARK_UPDATE_ORIGIN");
  // When the variable is unset or empty, the build's origin is kept and there is no refusal.
  if (!given || !*given) return setting;
  // Held to this computer like the service setting: whatever it names, an update
  // still has to carry a signature of the key compiled in.
  auto url = loopback_service_url(given);
  // The value must pass the loopback check and then reduce to an origin. Either error lands in
  // refusal, and the build's origin stays.
  auto origin = url.ok() ? service_origin(*url) : url;
  if (!origin.ok()) {
    setting.refusal = "VELLUMARK_UPDATE_ORIGIN is ignored: " + origin.error();
    return setting;
  }
  setting.origin = *origin;
  return setting;
}

update::UpdaterSettings desktop_updater_settings(const Environment& environment) {
  update::UpdaterSettings s;
  // Only the origin is taken here; run_window prints any refusal once at startup.
  s.origin = update_origin_setting(environment).origin;
  s.public_key = build::kUpdatePublicKey;
  s.current_version = build::version();
  s.target = platform::update_target();
  s.arch = platform::update_arch();
  platform::Installation here = platform::this_installation();
  s.installation_root = here.user_root;
  s.installation_writable = here.writable;
  return s;
}

namespace {

PendingDesktopUpdate* pending_of(CommandContext& ctx) { return ctx.services.pending_update.get(); }

}  // namespace

void register_desktop_update_commands(CommandTable& table) {
  table.add("check_desktop_update", CommandThread::Async,
            [](const Json& args, CommandContext& ctx) -> CommandResult {
              VM_TRY(timeout, arg_optional_integer(args, "timeoutMs", "check_desktop_update"));
              PendingDesktopUpdate* pending = pending_of(ctx);
              // Fails when the host services hold no pending-update state.
              if (!pending) return fail("Update state lock failed: the update service is not running.");
              // Without timeoutMs, the check waits update::kCheckTimeoutMs.
              VM_TRY(result, update::check_for_update(*pending, desktop_updater_settings(),
                                                      timeout.value_or(update::kCheckTimeoutMs)));
              return result;
            });

  table.add("install_pending_desktop_update", CommandThread::Async,
            [](const Json& args, CommandContext& ctx) -> CommandResult {
              // onEvent must be present even when no channel comes of it, as in a terminal run.
              if (!args.is_object() || !args.contains("onEvent"))
                return fail("Missing argument onEvent for install_pending_desktop_update.");
              VM_TRY(timeout, arg_optional_integer(args, "timeoutMs", "install_pending_desktop_update"));
              PendingDesktopUpdate* pending = pending_of(ctx);
              if (!pending) return fail("Update state lock failed: the update service is not running.");
              // A terminal run (vellumark-cmd) has no page to stream to; the install
              // itself is the same.
              std::shared_ptr<ReplyChannel> channel = ctx.reply_channel(args, "onEvent");
              auto send = [channel](const nlohmann::ordered_json& event) {
                // With no channel, progress events are dropped instead of failing the install.
                if (channel) channel->send(event);
              };
              VM_TRY(result,
                     update::install_pending_update(*pending, desktop_updater_settings(),
                                                    timeout.value_or(update::kInstallTimeoutMs), send));
              return result;
            });
}

}  // namespace vm
