#pragma once
// check_desktop_update and install_pending_desktop_update: the updater behind the
// update dialog, configured from the build settings and where this program runs.

#include "bridge/command_table.h"
#include "update/updater.h"

namespace vm {

// The updater's settings for this build and this installation.
update::UpdaterSettings desktop_updater_settings();

void register_desktop_update_commands(CommandTable& table);

}  // namespace vm
