#pragma once
// The per-user installation: every version in its own folder, one link naming the
// current one and one naming the version before it, so an update is one atomic
// rename of a link and the previous version stays for one rollback.
//
//   ROOT/versions/0.3.199/bin/vellumark-desktop
//   ROOT/versions/0.3.200/bin/vellumark-desktop
//   ROOT/current  -> versions/0.3.200      (the launcher runs ROOT/current/bin/vellumark-desktop)
//   ROOT/previous -> versions/0.3.199

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "archive_extract.h"
#include "base/support.h"

namespace vm::update {

inline constexpr const char* kProgramInRelease = "bin/vellumark-desktop";

// Steps of an install that a test can fail on purpose: "unpacked" (the release is in
// its staging folder), "placed" (renamed to its version folder, the link not yet moved).
using InstallStepHook = std::function<Status(std::string_view step)>;

// Unpacks `archive` as `version` and makes it current. Any failure before the switch
// leaves the current version current and removes what this install created.
Status install_release(const std::filesystem::path& root, const std::filesystem::path& archive,
                       std::string_view version, const ExtractLimits& limits = {},
                       const InstallStepHook& hook = {});

// Makes the previous version current again (and the current one previous).
Status roll_back(const std::filesystem::path& root);

// The version folder name the link points at, if the link is there.
std::optional<std::string> linked_version(const std::filesystem::path& root, std::string_view link_name);

// ROOT when `program` is ROOT/versions/V/bin/vellumark-desktop and ROOT/current exists.
std::optional<std::filesystem::path> installation_root_of(const std::filesystem::path& program);

// The program the launcher starts: ROOT/current/bin/vellumark-desktop.
std::filesystem::path current_program(const std::filesystem::path& root);

}  // namespace vm::update
