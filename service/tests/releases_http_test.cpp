// Desktop releases: publish-release puts a signed archive in the data directory, the
// update check offers the newest one to older desktops of its platform, and the
// archive downloads from the update origin.

#include <gtest/gtest.h>

#include <fstream>

#include "releases.h"
#include "service_harness.h"

namespace vms::testing {
namespace {

namespace fs = std::filesystem;

// Components compare as numbers, so 0.10.0 beats 0.9.9. A missing component counts as zero, a
// leading v and +build metadata are ignored, and a pre-release sorts below its release. A valid
// release version needs three components without leading zeros, any pre-release part must be
// non-empty, and slashes or other path text are refused.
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
    // Only the sign is checked, so any magnitude is reduced to -1, 0 or 1.
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
  }
  for (const char* ok : {"0.3.200", "1.0.0-rc.1", "1.0.0+build.5"}) EXPECT_TRUE(is_release_version(ok)) << ok;
  for (const char* bad : {"", "0.3", "../0.3.200", "0.3.200/x", "0.3.x", "01.2.3", "1.2.3-", "1.2.3-a/b"})
    EXPECT_FALSE(is_release_version(bad)) << bad;
}

// Each test gets its own TestService. The service member is declared before client, so it is built
// first and client can read its port.
class ReleasesTest : public ::testing::Test {
 protected:
  // Stages a file under the service's incoming directory, creating the directory when needed, and
  // returns the path for a PublishRequest.
  fs::path write(const std::string& name, const std::string& text) {
    fs::path p = service.dir / "incoming" / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  // Writes a four-line file in detached-signature layout whose trusted comment names the archive.
  fs::path signature_for(const std::string& name) {
    return write(name + ".minisig", "untrusted comment: signature\nRURzaWduYXR1cmU=\ntrusted comment: file:" +
                                        name + "\nZ2xvYmFs\n");
  }
  // Names the archive from the version and platform, stages it with its signature and publishes
  // it. std::nullopt means success, and any string is the refusal text.
  std::optional<std::string> publish(const std::string& version, bool required = false,
                                     const std::string& notes = "",
                                     const std::string& platform = "linux-x86_64") {
    const std::string name = "vellumark-desktop-" + version + "-" + platform + ".tar.xz";
    PublishRequest request;
    request.archive = write(name, "archive of " + version);
    request.signature = signature_for(name);
    request.version = version;
    request.platform = platform;
    request.required = required;
    request.notes = notes;
    PublishedRelease published;
    return publish_release(*service.context, request, published);
  }
  TestService service;
  httplib::Client client{"127.0.0.1", service.port};
};

// Before anything is published, the check answers 204 and the latest download answers 404. After
// two Linux releases and one mac release, a 0.3.199 desktop is offered only the newest release of
// its own platform, 0.3.201, with a single platform entry.
TEST_F(ReleasesTest, OffersTheNewestReleaseOfThePlatformAndServesItsArchive) {
  const std::string check = "/updates/desktop/linux/x86_64/0.3.199";
  EXPECT_EQ(client.Get(check)->status, 204) << "nothing published";
  auto none = client.Get("/releases/desktop/linux/x86_64/latest/download");
  EXPECT_EQ(none->status, 404);
  EXPECT_EQ(Json::parse(none->body)["error"], "No installer is published.");

  ASSERT_EQ(publish("0.3.200", false, "Faster sync"), std::nullopt);
  ASSERT_EQ(publish("0.3.201", false, "Even faster"), std::nullopt);
  ASSERT_EQ(publish("0.9.0", false, "", "mac-aarch64"), std::nullopt);

  auto update = client.Get(check);
  ASSERT_EQ(update->status, 200);
  Json release = Json::parse(update->body);
  EXPECT_EQ(release["version"], "0.3.201");
  EXPECT_EQ(release["notes"], "Even faster");
  EXPECT_EQ(release["required"], false);
  EXPECT_FALSE(release.contains("minimum_supported_version"));
  EXPECT_FALSE(release["pub_date"].get<std::string>().empty());
  ASSERT_TRUE(release["platforms"].contains("linux-x86_64"));
  EXPECT_EQ(release["platforms"].size(), 1u);
  const std::string url = release["platforms"]["linux-x86_64"]["url"];
  EXPECT_EQ(url, "/releases/desktop/linux/x86_64/0.3.201/download");
  // The signature is the whole signature file as Base64.
  const std::string sig = release["platforms"]["linux-x86_64"]["signature"];
  EXPECT_EQ(sig.rfind("dW50cnVzdGVkIGNvbW1lbnQ6", 0), 0u) << sig;

  auto archive = client.Get(url);
  ASSERT_EQ(archive->status, 200);
  EXPECT_EQ(archive->body, "archive of 0.3.201");
  // The body "archive of 0.3.201" is 11 plus 7 characters, hence 18.
  EXPECT_EQ(archive->get_header_value("Content-Length"), "18");

  // The latest link answers with a redirect to the versioned URL instead of serving the bytes
  // itself.
  auto latest = client.Get("/releases/desktop/linux/x86_64/latest/download");
  ASSERT_EQ(latest->status, 302);
  EXPECT_EQ(latest->get_header_value("Location"), url);

  // Current and newer desktops get no answer; each platform sees its own releases.
  EXPECT_EQ(client.Get("/updates/desktop/linux/x86_64/0.3.201")->status, 204);
  EXPECT_EQ(client.Get("/updates/desktop/linux/x86_64/0.4.0")->status, 204);
  EXPECT_EQ(client.Get("/updates/desktop/linux/aarch64/0.3.199")->status, 204);
  EXPECT_EQ(Json::parse(client.Get("/updates/desktop/mac/aarch64/0.3.199")->body)["version"], "0.9.0");
  // Nothing but a published archive is reachable.
  for (const char* path : {"/releases/desktop/linux/x86_64/0.3.202/download",
                           "/releases/desktop/linux/x86_64/..%2F..%2Fteam-service.sqlite3/download",
                           "/releases/desktop/linux/x86_64/0.3.201%2Frelease.json/download",
                           "/releases/desktop/../x86_64/0.3.201/download"}) {
    // Encoded slashes, dot segments and unpublished versions must not reach any file, and either
    // refusal status is accepted.
    auto r = client.Get(path);
    EXPECT_TRUE(r->status == 404 || r->status == 400) << path << " " << r->status;
  }
}

TEST_F(ReleasesTest, ARequiredReleaseStaysRequiredUntilTheDesktopIsPastIt) {
  ASSERT_EQ(publish("0.3.200", true), std::nullopt);
  ASSERT_EQ(publish("0.3.201"), std::nullopt);
  Json from_199 = Json::parse(client.Get("/updates/desktop/linux/x86_64/0.3.199")->body);
  EXPECT_EQ(from_199["version"], "0.3.201");
  EXPECT_EQ(from_199["required"], true);
  EXPECT_EQ(from_199["minimum_supported_version"], "0.3.200");
  Json from_200 = Json::parse(client.Get("/updates/desktop/linux/x86_64/0.3.200")->body);
  EXPECT_EQ(from_200["required"], false);
}

// Duplicate versions, a version holding path text, a platform holding a slash, a signature in the
// wrong layout and a missing archive are all refused.
TEST_F(ReleasesTest, PublishRefusesBadInputAndNeverHalfPublishes) {
  ASSERT_EQ(publish("0.3.200"), std::nullopt);
  EXPECT_EQ(publish("0.3.200"), "Version 0.3.200 is already published for linux-x86_64.");
  EXPECT_NE(publish("../0.3.201"), std::nullopt);
  EXPECT_NE(publish("0.3.201", false, "", "linux/x86_64"), std::nullopt);

  PublishRequest request;
  request.archive = write("a.tar.xz", "bytes");
  request.signature = write("a.tar.xz.minisig", "just some text\n");
  request.version = "0.3.202";
  PublishedRelease published;
  auto problem = publish_release(*service.context, request, published);
  ASSERT_TRUE(problem);
  EXPECT_NE(problem->find("is not a detached signature file"), std::string::npos);
  request.signature = signature_for("a.tar.xz");
  request.archive = service.dir / "incoming" / "missing.tar.xz";
  EXPECT_TRUE(publish_release(*service.context, request, published));
  // The newest offer is still 0.3.200, so none of the refused attempts left a release behind.
  EXPECT_EQ(Json::parse(client.Get("/updates/desktop/linux/x86_64/0.3.199")->body)["version"], "0.3.200");
}

// Drives the service program by command line against a temporary data directory. Exit codes tell
// the outcomes apart: 0 for a publish, 2 when the archive and signature are not given, and 1 when
// the version already exists. The output names linux-x86_64 although no platform was passed.
TEST(ReleasesCommandLine, PublishReleaseFromTheShell) {
  fs::path dir = fs::temp_directory_path() / ("vms-release-cli-" + std::to_string(::getpid()));
  // Clearing the directory first removes anything left by an earlier run with the same process id.
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "v.tar.xz") << "archive";
  std::ofstream(dir / "v.tar.xz.minisig") << "untrusted comment: x\nRUQ=\ntrusted comment: y\nZg==\n";
  const std::string data = " --data-dir '" + dir.string() + "'";
  const std::string files = " --archive '" + (dir / "v.tar.xz").string() + "' --signature '" +
                            (dir / "v.tar.xz.minisig").string() + "'";
  auto ok =
      run_service_program("publish-release" + files + " --version 0.3.200 --required --notes 'Fixes'" + data);
  EXPECT_EQ(ok.code, 0) << ok.out;
  EXPECT_NE(ok.out.find("Published 0.3.200 for linux-x86_64 (required)"), std::string::npos) << ok.out;
  auto missing = run_service_program("publish-release --version 0.3.201" + data);
  EXPECT_EQ(missing.code, 2) << missing.out;
  auto again = run_service_program("publish-release" + files + " --version 0.3.200" + data);
  EXPECT_EQ(again.code, 1) << again.out;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vms::testing
