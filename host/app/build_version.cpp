#include <string_view>

#include "app/build_settings.h"

namespace vm::build {

namespace {

struct VersionStamp {
  char text[kVersionStampSize];
};

constexpr VersionStamp stamp_of(std::string_view version) {
  VersionStamp stamp{};
  for (std::size_t i = 0; i < version.size() && i + 1 < kVersionStampSize; ++i) stamp.text[i] = version[i];
  return stamp;
}

// The version lives in a section of its own, NUL-padded to a fixed size, so that a
// release is made from a program already built and tested by rewriting this section
// (scripts/package-release.sh --version) instead of building it again. The section
// name is the contract with that script.
[[gnu::section(".vellumark_version"), gnu::used]] constinit const VersionStamp kStamp = stamp_of(kVersion);

}  // namespace

std::string version() {
  // Read as the file holds it: the compiler must not fold in the value it was given.
  const volatile char* text = kStamp.text;
  std::string out;
  for (std::size_t i = 0; i + 1 < kVersionStampSize && text[i] != '\0'; ++i) out += text[i];
  return out.empty() ? std::string(kVersion) : out;
}

}  // namespace vm::build
