#pragma once
// Administration on the service's own command line, acting on the database
// directly (never over the network): creating teams, temporary passwords, the
// mail log. Each feature contributes its commands through one function.

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "context.h"

namespace vms {

struct AdminArgs {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;  // "--name value", without the dashes
  std::vector<std::string> flags;              // valueless "--name"
  std::string option(const std::string& name, const std::string& fallback = "") const;
  bool flag(const std::string& name) const;
};

struct AdminCommand {
  std::string name;
  std::string usage;  // shown by --help and on a usage error
  // Options that take no value.
  std::vector<std::string> flags;
  // Returns the process exit code; writes results to `out`, problems to `err`.
  std::function<int(const AdminArgs&, Context&, std::ostream& out, std::ostream& err)> run;
};

// Every feature's commands. A feature adds its function to admin_commands.cpp.
std::vector<AdminCommand> admin_commands();
std::vector<AdminCommand> account_admin_commands();
std::vector<AdminCommand> clips_admin_commands();
std::vector<AdminCommand> releases_admin_commands();

// Parses argv after the command name. Returns false with a message on misuse.
bool parse_admin_args(const AdminCommand& command, const std::vector<std::string>& argv, AdminArgs& out,
                      std::string& problem);

}  // namespace vms
