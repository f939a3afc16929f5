#pragma once
// The native commands of local project storage: project folder, database, state
// snapshot and outbox, audio journal and recovery bundle.
#include "bridge/command_table.h"

namespace vm {

void register_storage_commands(CommandTable& table);

}  // namespace vm
