#pragma once
// Where this program runs from, in the updater's terms: the operating system and
// architecture words of the update endpoint, and whether the program is a per-user
// installation it may replace (see update/user_install.h) or one it must not touch
// (a system package, a build tree).

#include <filesystem>
#include <optional>
#include <string>

namespace vm::platform {

struct Installation {
  std::filesystem::path program;                   // the running program file
  std::optional<std::filesystem::path> user_root;  // the per-user installation it belongs to
  bool writable = false;                           // the user may change that installation
};

Installation this_installation();

// "linux" and the machine word ("x86_64", "aarch64").
std::string update_target();
std::string update_arch();

// What a restart starts: the installation's current version when this program is a
// per-user installation (an update may have moved it on), else this program again.
std::filesystem::path program_to_restart();

}  // namespace vm::platform
