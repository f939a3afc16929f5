/*
 * Gathers every feature's admin commands into one list, in account, clips, releases order. It also
 * splits a command's argv into positional arguments, valueless flags and name–value options.
 */
#include "admin_commands.h"

#include <algorithm>

namespace vms {

std::string AdminArgs::option(const std::string& name, const std::string& fallback) const {
  auto it = options.find(name);
  return it == options.end() ? fallback : it->second;
}

bool AdminArgs::flag(const std::string& name) const {
  return std::find(flags.begin(), flags.end(), name) != flags.end();
}

std::vector<AdminCommand> admin_commands() {
  std::vector<AdminCommand> all;
  for (auto feature : {account_admin_commands, clips_admin_commands, releases_admin_commands}) {
    auto part = feature();
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

bool parse_admin_args(const AdminCommand& command, const std::vector<std::string>& argv, AdminArgs& out,
                      std::string& problem) {
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    // A bare "--" is positional. Any other "--name" not listed in command.flags takes the next
    // argument as its value, even one starting with "--", and a repeated option keeps its last
    // value.
    if (a.rfind("--", 0) == 0 && a.size() > 2) {
      std::string name = a.substr(2);
      if (std::find(command.flags.begin(), command.flags.end(), name) != command.flags.end()) {
        out.flags.push_back(name);
        continue;
      }
      if (i + 1 >= argv.size()) {
        problem = "The option --" + name + " needs a value.";
        return false;
      }
      out.options[name] = argv[++i];
    } else {
      out.positional.push_back(a);
    }
  }
  return true;
}

}  // namespace vms
