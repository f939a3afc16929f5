#pragma once
// The update endpoint's answer: what release is offered, where its archive is and
// the archive's detached signature.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/support.h"

namespace vm::update {

struct ReleaseDescription {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;
  nlohmann::ordered_json raw;  // the whole description as received
};

inline constexpr const char* kInvalidRelease = "Could not fetch a valid release JSON from the remote";

// `target` is the operating system word ("linux"), `arch` the architecture word
// ("x86_64"); the platforms key "{target}-{arch}-{bundle}" wins over "{target}-{arch}".
Result<ReleaseDescription> parse_release_description(std::string_view body, std::string_view target,
                                                     std::string_view arch, std::string_view bundle_type);

// Fills the endpoint template's {{target}}, {{arch}} and {{current_version}}.
std::string update_endpoint(std::string_view origin, std::string_view target, std::string_view arch,
                            std::string_view current_version);

// A download address as the release gives it: absolute (http or https), or a path on
// the update origin.
std::optional<std::string> resolve_download_url(std::string_view url, std::string_view origin);

}  // namespace vm::update
