#pragma once
// The application as a whole: bringing its window forward before a system prompt,
// and starting it afresh.

#include <string>

#include "bridge/command_table.h"

namespace vm {

// prepare_for_system_update_prompt, restart_app.
void register_app_lifecycle_commands(CommandTable& table);

// Replaces this process with a fresh start of the same program, without arguments.
// Returns only when that fails, with the reason.
std::string exec_fresh_start();

}  // namespace vm
