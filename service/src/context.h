#pragma once
// What every route and administration command works with: the store, the
// clock, the data directory and the service's settings.

#include <filesystem>
#include <string>

#include "clock.h"
#include "database.h"

namespace vms {

struct ServiceSettings {
  // Tag writes need canManageTeam instead of canEditNotes when set.
  bool tags_need_manage_team = false;
  // "log" appends mail to the data directory's mail log; "none" drops it.
  std::string mail_provider = "log";
  // Origins besides the desktop's own that may call from a web page.
  std::vector<std::string> allowed_origins;
};

struct Context {
  Database& db;
  const Clock& clock;
  std::filesystem::path data_dir;
  ServiceSettings settings;
};

}  // namespace vms
