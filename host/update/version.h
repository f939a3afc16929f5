#pragma once
// Release versions: semantic versions (major.minor.patch, an optional pre-release after
// "-", build data after "+" that never counts), compared by their precedence.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vm::update {

struct Version {
  unsigned long long major = 0, minor = 0, patch = 0;
  std::vector<std::string> prerelease;  // empty for a release
};

// A leading "v" is accepted ("v0.3.200"); anything else that is not a semantic version is not one.
std::optional<Version> parse_version(std::string_view text);

// Negative, zero or positive, as a is older than, as old as or newer than b.
int compare_versions(const Version& a, const Version& b);

// True only when both parse and `candidate` is newer than `running`.
bool is_newer_version(std::string_view candidate, std::string_view running);

}  // namespace vm::update
