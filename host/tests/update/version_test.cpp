/*
 * Tests version precedence and parsing: numeric parts compare as numbers, a pre-release sorts
 * below its release, build data is ignored, and malformed strings are refused and never count as
 * newer.
 */
#include "update/version.h"

#include <gtest/gtest.h>

namespace vm::update {
namespace {

TEST(VersionTest, OrdersByPrecedence) {
  // Each row: older, newer.
  const std::pair<const char*, const char*> ordered[] = {
      {"0.3.199", "0.3.200"},
      {"0.3.199", "0.4.0"},
      {"0.9.9", "1.0.0"},
      {"0.3.9", "0.3.10"},
      {"1.0.0-alpha", "1.0.0"},
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-rc.1", "1.0.0"},
      {"0.3.199", "v0.3.200"},
      {"2.0.0", "10.0.0"},
  };
  for (const auto& [older, newer] : ordered) {
    SCOPED_TRACE(std::string(older) + " < " + newer);
    // Both directions are checked, so a comparison that answered true either way would fail.
    EXPECT_TRUE(is_newer_version(newer, older));
    EXPECT_FALSE(is_newer_version(older, newer));
  }
}

TEST(VersionTest, EqualVersionsAreNotNewer) {
  for (const char* same : {"0.3.199", "1.0.0-rc.1", "1.2.3+build.5"}) {
    EXPECT_FALSE(is_newer_version(same, same)) << same;
  }
  // Build data never counts.
  EXPECT_FALSE(is_newer_version("0.3.199+build.9", "0.3.199"));
}

TEST(VersionTest, RefusesWhatIsNotAVersion) {
  for (const char* bad : {"", "0.3", "0.3.199.1", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1.2.3-a..b",
                          "1.2.3+", "../1.2.3", "1.2.3/..", " 1.2.3", "99999999999999999999999.0.0"}) {
    EXPECT_FALSE(parse_version(bad).has_value()) << bad;
    // A string that does not parse is never newer, even than a low version.
    EXPECT_FALSE(is_newer_version(bad, "0.0.1")) << bad;
  }
}

}  // namespace
}  // namespace vm::update
