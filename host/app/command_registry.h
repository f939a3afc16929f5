#pragma once
// Assembles the table of every native command the host offers.
#include "bridge/command_table.h"

namespace vm {

CommandTable build_command_table();

// The service objects in their start-up order, with the Documents folder resolved.
// `platform` and `emit_event` are filled in by whoever owns a window.
HostServices make_host_services();

}  // namespace vm
