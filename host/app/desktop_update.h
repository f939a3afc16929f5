#pragma once
// check_desktop_update and install_pending_desktop_update: the updater behind the
// update dialog, configured from the build settings and where this program runs.

#include <cstdlib>
#include <functional>
#include <string>

#include "bridge/command_table.h"
#include "update/updater.h"

namespace vm {

using Environment = std::function<const char*(const char*)>;

// The origin the updater checks and downloads from: the build's, or an update origin
// on this computer named by VELLUMARK_UPDATE_ORIGIN (tests publish releases on a team
// service of their own). `refusal` says why a value that was set was not taken.
struct UpdateOriginSetting {
  std::string origin;
  std::string refusal;
};
UpdateOriginSetting update_origin_setting(const Environment& environment);

// The updater's settings for this build and this installation.
update::UpdaterSettings desktop_updater_settings(const Environment& environment = [](const char* name) {
  return std::getenv(name);
});

void register_desktop_update_commands(CommandTable& table);

}  // namespace vm
