// Desktop update checks and the installer link, served from the releases
// folder of the data directory.

#include <gtest/gtest.h>

#include <fstream>

#include "releases.h"
#include "service_harness.h"

namespace vms::testing {
namespace {

TEST(ReleaseVersions, CompareByNumberNotByText) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"0.4.0", "0.3.199", 1}, {"0.3.199", "0.3.200", -1},  {"0.10.0", "0.9.9", 1},      {"1.0", "1.0.0", 0},
      {"v1.2.0", "1.2.0", 0},  {"1.2.0-beta", "1.2.0", -1}, {"1.2.0+build", "1.2.0", 0},
  };
  for (const auto& c : cases) {
    const int got = compare_versions(c.a, c.b);
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
  }
}

TEST(ReleasesHttp, ServesTheConfiguredReleaseOnly) {
  TestService service;
  httplib::Client client("127.0.0.1", service.port);
  const std::string check = "/updates/desktop/darwin/aarch64/0.3.199";
  const std::string download = "/releases/desktop/mac/aarch64/latest/download";
  EXPECT_EQ(client.Get(check)->status, 204) << "no release configured";
  auto none = client.Get(download);
  EXPECT_EQ(none->status, 404);
  EXPECT_EQ(Json::parse(none->body)["error"], "No installer is published.");

  const auto dir = service.dir / "releases";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "Vellumark-0.4.0.dmg") << "installer bytes";
  std::ofstream(dir / "latest.json")
      << R"({"version": "0.4.0", "notes": "Faster sync", "pub_date": "2026-03-01T00:00:00Z",
    "url": "http://127.0.0.1/Vellumark.app.tar.gz", "signature": "c2lnbmF0dXJl", "installer": "Vellumark-0.4.0.dmg"})";

  auto update = client.Get(check);
  ASSERT_EQ(update->status, 200);
  Json release = Json::parse(update->body);
  EXPECT_EQ(release["version"], "0.4.0");
  EXPECT_EQ(release["signature"], "c2lnbmF0dXJl");
  EXPECT_FALSE(release.contains("installer"));
  EXPECT_EQ(client.Get("/updates/desktop/darwin/aarch64/0.4.0")->status, 204);
  EXPECT_EQ(client.Get("/updates/desktop/darwin/aarch64/0.10.0")->status, 204);

  auto redirect = client.Get(download);
  ASSERT_EQ(redirect->status, 302);
  const std::string location = redirect->get_header_value("Location");
  EXPECT_EQ(location, "/releases/desktop/files/Vellumark-0.4.0.dmg");
  client.set_url_encode(false);
  auto file = client.Get(location);
  ASSERT_EQ(file->status, 200);
  EXPECT_EQ(file->body, "installer bytes");
  // Nothing else in the folder is reachable through the file route.
  EXPECT_EQ(client.Get("/releases/desktop/files/latest.json")->status, 404);
  EXPECT_EQ(client.Get("/releases/desktop/files/..%2Fteam-service.sqlite3")->status, 404);

  std::ofstream(dir / "latest.json") << R"({"version": "0.5.0", "installer": "../team-service.sqlite3"})";
  EXPECT_EQ(client.Get(download)->status, 404);
}

}  // namespace
}  // namespace vms::testing
