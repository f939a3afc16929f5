#pragma once
// The desktop host's entry: assembles the services, the command table and the
// bridge around a desktop shell, opens the main window and runs its event loop.

#include <filesystem>
#include <memory>
#include <span>

#include "platform/platform.h"
#include "web_assets.h"

namespace vm {

// Returns the process exit status.
int run(std::unique_ptr<DesktopShell> shell, std::span<const EmbeddedAsset> assets);

// The main window as the application configuration describes it; `environment`
// supplies XDG_DATA_HOME, XDG_CACHE_HOME, HOME and VELLUMARK_AUTOMATION.
WindowSettings main_window_settings(const std::function<const char*(const char*)>& environment);

}  // namespace vm
