/*
 * Finds the running program file, asks the updater whether it lies in a per-user installation and
 * whether the user may write there, and names the update endpoint's system and architecture. A
 * restart prefers the installation's current program and falls back to the running one.
 */
#include <sys/utsname.h>
#include <unistd.h>

#include "platform/installation.h"
#include "update/user_install.h"

namespace vm::platform {

namespace fs = std::filesystem;

namespace {

fs::path running_program() {
  std::error_code ec;
  fs::path program = fs::read_symlink("/proc/self/exe", ec);
  // An unreadable link gives an empty path.
  if (ec) return {};
  // A program replaced on disk shows as "PATH (deleted)".
  std::string text = program.string();
  constexpr std::string_view deleted = " (deleted)";
  if (text.ends_with(deleted)) text.resize(text.size() - deleted.size());
  return text;
}

}  // namespace

Installation this_installation() {
  Installation here;
  here.program = running_program();
  here.user_root = update::installation_root_of(here.program);
  // Without a user root, writable stays false.
  if (here.user_root) {
    // Installing writes a new version folder and renames the links in the root.
    here.writable = ::access(here.user_root->c_str(), W_OK | X_OK) == 0 &&
                    ::access((*here.user_root / "versions").c_str(), W_OK | X_OK) == 0;
  }
  return here;
}

std::string update_target() { return "linux"; }

std::string update_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  // Other architectures report uname's machine word, or "unknown" when uname fails.
  struct utsname name {};
  return ::uname(&name) == 0 ? std::string(name.machine) : std::string("unknown");
#endif
}

fs::path program_to_restart() {
  Installation here = this_installation();
  if (here.user_root) {
    fs::path next = update::current_program(*here.user_root);
    std::error_code ec;
    // A missing or unreadable file falls back to this program instead of throwing.
    if (fs::is_regular_file(next, ec)) return next;
  }
  return here.program;
}

}  // namespace vm::platform
