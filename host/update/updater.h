#pragma once
// The desktop updater: checking the update endpoint and keeping the release found as
// the pending update, then downloading, verifying and installing it on request.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "archive_extract.h"
#include "base/support.h"
#include "release_description.h"

namespace vm {

// The release found by the last check, waiting to be installed. `mutex` guards
// `slot`; a check and an install serialise on it (no other lock is taken inside).
class PendingDesktopUpdate {
 public:
  std::mutex mutex;
  std::optional<update::ReleaseDescription> slot;
};

}  // namespace vm

namespace vm::update {

struct UpdaterSettings {
  std::string origin;      // the update origin; the endpoint and relative archive paths hang off it
  std::string public_key;  // the build's setting: Base64 of the public-key file
  std::string current_version;
  std::string target = "linux";
  std::string arch = "x86_64";
  std::string bundle_type = "archive";
  // The per-user installation this program runs from, when it runs from one.
  std::optional<std::filesystem::path> installation_root;
  bool installation_writable = false;
  // Where the archive is downloaded and verified before anything else is touched.
  std::filesystem::path temp_parent = std::filesystem::temp_directory_path();
  ExtractLimits limits;
  uint64_t max_download_bytes = 1ull << 30;
};

inline constexpr int64_t kCheckTimeoutMs = 15000;
inline constexpr int64_t kInstallTimeoutMs = 120000;
inline constexpr const char* kNothingPending =
    "No update package is ready to install. Check for updates again.";
inline constexpr const char* kNotUpdatable =
    "This copy of Vellumark was installed for everyone on this computer and cannot update itself. Use "
    "Download Installer to get the new version.";

using InstallEventSink = std::function<void(const nlohmann::ordered_json& event)>;

// DesktopUpdateMetadata of a newer release (kept as pending), or null (the slot cleared).
Result<nlohmann::ordered_json> check_for_update(PendingDesktopUpdate& pending,
                                                const UpdaterSettings& settings, int64_t timeout_ms);

// Takes the pending release, downloads it with Started / Progress / Finished events,
// verifies its signature, then installs it as the current version. Returns null.
Result<nlohmann::ordered_json> install_pending_update(PendingDesktopUpdate& pending,
                                                      const UpdaterSettings& settings, int64_t timeout_ms,
                                                      const InstallEventSink& on_event);

}  // namespace vm::update
