#pragma once
// Where the user's Documents folder is on this desktop.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vm {

// Reads one environment variable; nullopt when unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The folder project folders and recovery exports live under, or an empty path when
// the system names none. VELLUMARK_DOCUMENTS_DIR overrides everything (tests and
// scripts that drive vellumark-cmd); then the XDG documents directory from
// XDG_DOCUMENTS_DIR or the user-dirs file; then "Documents" in the home folder.
std::filesystem::path resolve_documents_dir(const EnvironmentLookup& env);
std::filesystem::path resolve_documents_dir();

// The XDG_DOCUMENTS_DIR entry of a user-dirs.dirs text, with "$HOME" expanded;
// nullopt when the entry is missing or malformed.
std::optional<std::filesystem::path> documents_dir_from_user_dirs(const std::string& text,
                                                                  const std::filesystem::path& home);

}  // namespace vm
