#pragma once
// Opening a web page in the user's browser, for the few addresses the notebook has
// reason to open (the update origin's release and update pages). Anything else is
// refused, whatever the page asks for.

#include <string>
#include <string_view>

#include "bridge/command_table.h"

namespace vm {

// The trimmed address when it begins with `update_origin` followed by
// "/releases/desktop/" or "/updates/desktop/"; an error sentence otherwise.
Result<std::string> allowed_system_url(std::string_view url, std::string_view update_origin);

// open_system_url: runs on a worker, since the opener (xdg-open) may take a while
// or, with some browsers, not return until the browser closes.
void register_system_url_commands(CommandTable& table);

}  // namespace vm
