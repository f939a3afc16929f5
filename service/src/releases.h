#pragma once
// Desktop releases: published by the administration command, kept in the data
// directory, offered by the update check and downloaded from the update origin.
//
//   releases/desktop/<platform>/<version>/release.json   what the check answers from
//   releases/desktop/<platform>/<version>/<archive>      the signed archive itself
//
// A platform is the updater's target word and architecture ("linux-x86_64").

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "context.h"
#include "json.h"

namespace vms {

// Negative, zero or positive as version a is lower than, equal to or higher than b.
int compare_versions(const std::string& a, const std::string& b);

// A semantic version ("0.3.200", "1.0.0-rc.1", "1.0.0+build.5"), nothing else: it
// names a folder.
bool is_release_version(const std::string& version);
bool is_platform_name(const std::string& platform);

struct PublishedRelease {
  std::string platform;
  std::string version;
  std::string notes;
  std::string pub_date;   // RFC 3339
  std::string signature;  // Base64 of the whole detached signature file
  std::string archive;    // the archive's file name in the version's folder
  uint64_t size = 0;
  bool required = false;
};

struct PublishRequest {
  std::filesystem::path archive;
  std::filesystem::path signature;
  std::string version;
  std::string platform = "linux-x86_64";
  std::string notes;
  bool required = false;
};

// Copies the archive into place and records the release; the release is visible to
// checks only once everything is written. Returns the error sentence on failure.
std::optional<std::string> publish_release(const Context& context, const PublishRequest& request,
                                           PublishedRelease& published);

std::vector<PublishedRelease> published_releases(const Context& context, const std::string& platform);
std::filesystem::path release_archive_path(const Context& context, const PublishedRelease& release);

// The release description for a desktop at `current_version`, or nothing when no
// newer release is published for its platform.
std::optional<Json> update_answer(const Context& context, const std::string& platform,
                                  const std::string& current_version);

}  // namespace vms
