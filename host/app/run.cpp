/*
 * Starts the desktop program. It derives the service address, window settings and content security
 * policy from the environment, wires the host services, command table, transport and bridge
 * together, and runs the shell's event loop. The bridge is constructed before emit_event and the
 * shell hooks are set, since both capture it; desktop_hooks routes bridge calls to it and every
 * other page request to the embedded assets. After the loop, run returns the status or, when a
 * restart was requested, releases the single-instance claim and starts afresh.
 */
#include "app/run.h"

#include <cstdlib>
#include <iostream>
#include <string>

#include "app/app_lifecycle.h"
#include "app/app_menu.h"
#include "app/build_settings.h"
#include "app/command_registry.h"
#include "app/deep_links.h"
#include "app/desktop_update.h"
#include "bridge/bridge.h"
#include "bridge/content_security_policy.h"
#include "platform/startup_trace.h"

namespace vm {

namespace {

std::filesystem::path xdg_dir(const std::function<const char*(const char*)>& env, const char* variable,
                              const char* fallback_under_home) {
  const char* set = env(variable);
  // A relative XDG value is ignored like an unset one. With XDG_DATA_HOME unset and HOME=/home/u
  // the base is /home/u/.local/share; with HOME also unset it falls under /tmp.
  if (set && *set && std::filesystem::path(set).is_absolute()) return set;
  const char* home = env("HOME");
  return std::filesystem::path(home && *home ? home : "/tmp") / fallback_under_home;
}

}  // namespace

ServiceSetting service_setting(const std::function<const char*(const char*)>& env) {
  ServiceSetting setting{build::kServiceBaseUrl, false, ""};
  const char* given = env("VELLUMARK_SERVICE_URL");
  if (!given || !*given) return setting;
  // Only an address that passes the loopback check replaces the build's. Otherwise base_url stays
  // the build's and overridden stays false.
  auto url = loopback_service_url(given);
  if (!url.ok()) {
    setting.refusal = "VELLUMARK_SERVICE_URL is ignored: " + url.error();
    return setting;
  }
  setting.base_url = *url;
  setting.overridden = true;
  return setting;
}

WindowSettings main_window_settings(const std::function<const char*(const char*)>& env) {
  WindowSettings s;
  s.title = build::kProductName;
  s.width = 1320;
  s.height = 860;
  s.min_width = 1024;
  s.min_height = 700;
  s.app_identifier = build::kAppIdentifier;
  s.version = build::version();
  s.description = build::kDescription;
  s.entry_url = app_url(kEntryDocument);
  s.menu = build_app_menu();
  // Keyed by the application identifier, never by the executable's name.
  s.data_dir = xdg_dir(env, "XDG_DATA_HOME", ".local/share") / build::kAppIdentifier / "webview";
  s.cache_dir = xdg_dir(env, "XDG_CACHE_HOME", ".cache") / build::kAppIdentifier / "webview";
  const char* automation = env("VELLUMARK_AUTOMATION");
  // Only the exact value "1" turns automation on.
  s.automation = automation && std::string(automation) == "1";
  ServiceSetting service = service_setting(env);
  // The window gets a service address only when overridden; otherwise the field keeps its default.
  if (service.overridden) s.service_base_url = service.base_url;
  return s;
}

ShellHooks desktop_hooks(Bridge& bridge, std::span<const EmbeddedAsset> assets, const std::string& csp) {
  ShellHooks hooks;
  hooks.handle_request = [&bridge, assets, &csp](WebRequest request,
                                                 std::function<void(WebResponse)> respond) {
    if (request.path == kBridgeInvokePath) {
      // The bridge endpoint accepts only POST. Other methods get 405 with the policy header and an
      // empty body.
      if (request.method != "POST") {
        respond(WebResponse{405, "text/plain", {}, {{"Content-Security-Policy", csp}}});
        return;
      }
      // The reply arrives later through the bridge callback, so respond is captured by value.
      // no-store keeps replies out of the HTTP cache.
      bridge.invoke_framed(std::move(request.body), [respond, &csp](std::string reply) {
        respond(WebResponse{200,
                            "application/json",
                            std::vector<uint8_t>(reply.begin(), reply.end()),
                            {{"Content-Security-Policy", csp}, {"Cache-Control", "no-store"}}});
      });
      return;
    }
    respond(serve_web_asset(assets, request.path, csp));
  };
  hooks.invoke = [&bridge](std::string request, std::function<void(std::string)> reply) {
    bridge.invoke(request, std::move(reply));
  };
  hooks.invoke_with_bytes = [&bridge](std::string request, std::vector<uint8_t> raw,
                                      std::function<void(std::string)> reply) {
    bridge.invoke_with_bytes(request, std::move(raw), std::move(reply));
  };
  hooks.page_ready = [&bridge](std::string page_id, bool takes_parcels) {
    bridge.page_ready(std::move(page_id), takes_parcels);
  };
  hooks.page_gone = [&bridge] { bridge.page_gone(); };
  hooks.focus_changed = [&bridge](bool focused) { bridge.focus_changed(focused); };

  return hooks;
}

namespace {

int run_window(DesktopShell& shell, std::span<const EmbeddedAsset> assets,
               const std::function<std::string()>& notices) {
  const auto environment = [](const char* name) { return std::getenv(name); };
  ServiceSetting service = service_setting(environment);
  if (!service.refusal.empty()) std::cerr << service.refusal << std::endl;
  if (auto updates = update_origin_setting(environment); !updates.refusal.empty())
    std::cerr << updates.refusal << std::endl;
  auto origin = service_origin(service.base_url);
  // The build refuses a bad base URL already; this keeps a hand-edited build honest.
  const std::string csp = content_security_policy(origin.ok() ? *origin : std::string());

  HostServices services = make_host_services();
  startup_mark("services");
  services.platform = &shell;
  const CommandTable table = build_command_table();
  ShellTransport transport(shell);
  Bridge bridge(table, services, transport);
  // Set only after the bridge exists, since it forwards events through it.
  services.emit_event = [&bridge](const std::string& event, const Json& payload) {
    bridge.emit(event, payload);
  };

  ShellHooks hooks = desktop_hooks(bridge, assets, csp);
  hooks.menu_event = [&services, &notices](std::string id) { handle_menu_event(id, services, notices); };
  hooks.open_urls = [&services](std::vector<std::string> urls) { handle_deep_link_urls(urls, services); };
  WindowSettings settings = main_window_settings(environment);
  settings.documents_dir = services.documents_dir;
  // The shell is built only after the hooks and settings are complete. On failure the error is
  // printed and 1 returned without running the loop.
  auto built = shell.build(settings, hooks);
  if (!built) {
    std::cerr << "error while building Vellumark desktop app: " << built.error() << std::endl;
    return 1;
  }
  startup_mark("window-built");
  // The setup step: bring the new window to the front.
  shell.focus_main_window();
  int status = shell.run_event_loop();
  // The bridge is destroyed before services when this function returns, so emit_event is swapped
  // for a no-op that no longer refers to it.
  services.emit_event = [](const std::string&, const Json&) {};
  return status;
}

}  // namespace

int run(std::unique_ptr<DesktopShell> shell, std::span<const EmbeddedAsset> assets,
        std::vector<std::string> args, std::function<std::string()> notices) {
  startup_mark("run");
  // A second start (a link clicked while the notebook runs) hands its links to the
  // running window and ends here.
  if (auto forwarded = shell->claim_single_instance(build::kAppIdentifier, std::move(args)))
    return *forwarded;
  int status = run_window(*shell, assets, notices);
  if (!shell->restart_requested()) return status;
  // Everything of the old run is closed by now (the bridge, the recorder, the
  // window); the fresh start takes the application's place on the session.
  shell->release_instance();
  shell.reset();
  startup_mark("restart");
  // Whatever exec_fresh_start returns is treated as failure: it is printed as the reason and the
  // status is 1.
  std::string why = exec_fresh_start();
  std::cerr << "Vellumark could not start again: " << why << std::endl;
  return 1;
}

}  // namespace vm
