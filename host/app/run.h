#pragma once
// The desktop host's entry: assembles the services, the command table and the
// bridge around a desktop shell, opens the main window and runs its event loop.

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/web_assets.h"
#include "platform/platform.h"

namespace vm {

// The bridge's transport over a desktop shell.
class ShellTransport : public BridgeTransport {
 public:
  explicit ShellTransport(DesktopShell& shell) : shell_(shell) {}
  void post_to_main(std::function<void()> task) override { shell_.post_to_main(std::move(task)); }
  void post_to_main_after(unsigned ms, std::function<void()> task) override {
    shell_.post_to_main_after(ms, std::move(task));
  }
  void send_to_page(const std::string& message) override { shell_.send_to_page(message); }
  bool send_parcel(uint64_t id, const std::vector<uint8_t>& bytes) override {
    return shell_.send_parcel(id, bytes);
  }

 private:
  DesktopShell& shell_;
};

// Returns the process exit status. `args` are the command line after the program
// (links to open); `notices` reads the third-party notices document.
int run(std::unique_ptr<DesktopShell> shell, std::span<const EmbeddedAsset> assets,
        std::vector<std::string> args, std::function<std::string()> notices);

// Connects a shell to the bridge and to the bundle it serves (with the content
// security policy `csp`). Everything passed in must outlive the shell's event loop.
ShellHooks desktop_hooks(Bridge& bridge, std::span<const EmbeddedAsset> assets, const std::string& csp);

// The team service the page calls: the build's address, or a service on this
// computer named by VELLUMARK_SERVICE_URL (tests run their own). `refusal` says why
// a value that was set was not taken.
struct ServiceSetting {
  std::string base_url;
  bool overridden = false;
  std::string refusal;
};
ServiceSetting service_setting(const std::function<const char*(const char*)>& environment);

// The main window as the application configuration describes it; `environment`
// supplies XDG_DATA_HOME, XDG_CACHE_HOME, HOME, VELLUMARK_AUTOMATION and
// VELLUMARK_SERVICE_URL.
WindowSettings main_window_settings(const std::function<const char*(const char*)>& environment);

}  // namespace vm
