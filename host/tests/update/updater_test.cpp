// The updater against a real HTTP server on loopback playing the update origin.

#include "update/updater.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "archive_builder.h"
#include "temp_folder.h"
#include "update/minisign.h"
#include "update/user_install.h"

namespace vm::update {
namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;
using testing::ArchiveEntrySpec;
using testing::read_text;
using testing::release_entries;
using testing::TempFolder;
using testing::write_archive;

// The encoded length includes a terminating NUL, which the resize drops.
std::string base64_of(const std::string& text) {
  std::string out(sodium_base64_ENCODED_LEN(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.find('\0'));
  return out;
}

// The update origin: one release description and the archive bytes it points at.
class FakeOrigin {
 public:
  FakeOrigin() {
    // Any request to this path, whatever its last segment, counts in checks. It answers 204 with
    // no body, or otherwise check_status with description as JSON.
    server_.Get(R"(/updates/desktop/linux/x86_64/([^/]+))",
                [this](const httplib::Request&, httplib::Response& res) {
                  ++checks;
                  if (check_status == 204) {
                    res.status = 204;
                    return;
                  }
                  res.status = check_status;
                  res.set_content(description, "application/json");
                });
    server_.Get("/files/archive", [this](const httplib::Request&, httplib::Response& res) {
      // Any status other than 200 answers with that code and a short text body instead of the
      // archive.
      if (archive_status != 200) {
        res.status = archive_status;
        res.set_content("nope", "text/plain");
        return;
      }
      // The body and the stall time are copied when the request arrives, so changes the test makes
      // later do not reach a download already in progress.
      const std::string body = archive;
      // With truncate set, the response promises 4096 bytes more than it has. The provider returns
      // false at the end of body, so the client gets fewer bytes than the declared length.
      const size_t promised = body.size() + (truncate ? 4096 : 0);
      const int stall = stall_ms;
      res.set_content_provider(promised, "application/octet-stream",
                               [body, stall](size_t offset, size_t length, httplib::DataSink& sink) {
                                 // The pause comes before each chunk; at 2500 ms it outlasts the
                                 // 1000 ms timeout used by the stalled-server case.
                                 if (stall > 0) std::this_thread::sleep_for(std::chrono::milliseconds(stall));
                                 if (offset >= body.size())
                                   return false;  // cut short: the promised rest never comes
                                 // A chunk is at most 65536 bytes and at most what is asked for,
                                 // e.g. 100000 bytes go out as 65536 and then 34464.
                                 size_t n = std::min(length, std::min<size_t>(body.size() - offset, 65536));
                                 sink.write(body.data() + offset, n);
                                 return true;
                               });
    });
    // Binds to a free loopback port, then waits until the server thread is listening, so the first
    // request cannot arrive too early.
    port = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~FakeOrigin() {
    // stop makes listen_after_bind return on the server thread, so the join can finish.
    server_.stop();
    thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

  int port = 0;
  // Atomic because the server thread increments it while the test thread may read it.
  std::atomic<int> checks{0};
  int check_status = 200;
  std::string description;
  std::string archive;
  int archive_status = 200;
  bool truncate = false;
  int stall_ms = 0;

 private:
  httplib::Server server_;
  std::thread thread_;
};

class UpdaterTest : public ::testing::Test {
 protected:
  // Installs 0.3.199 under root_ first, so there is a current version to update from, then
  // publishes 0.3.200 for the tests to find.
  void SetUp() override {
    keys_ = generate_key_pair();
    root_ = dir_ / "desktop";
    write_archive(dir_ / "n.tar.xz", release_entries("0.3.199"));
    ASSERT_TRUE(install_release(root_, dir_ / "n.tar.xz", "0.3.199").ok());
    fs::create_directories(dir_ / "tmp");
    settings_.origin = origin_.origin();
    // The public key goes in through the same Base64 setting form that the build uses.
    settings_.public_key = public_key_setting(keys_.public_key);
    settings_.current_version = "0.3.199";
    settings_.installation_root = root_;
    settings_.installation_writable = true;
    // Downloads go under dir_/tmp, which the tests check is empty after each install.
    settings_.temp_parent = dir_ / "tmp";
    publish("0.3.200", release_entries("0.3.200", std::string(700000, 'z')));
  }

  // Makes the archive, signs it with `key` and describes it the way the team service does.
  void publish(const std::string& version, const std::vector<ArchiveEntrySpec>& entries,
               const SecretKey* key = nullptr) {
    fs::path file = dir_ / ("release-" + version + ".tar.xz");
    fs::remove(file);
    write_archive(file, entries);
    // Signs with key when one is given, otherwise with the fixture's own secret key, always at the
    // same timestamp.
    auto sig = sign_file(key ? *key : keys_.secret_key, file, 1700000000);
    ASSERT_TRUE(sig.ok());
    origin_.archive = read_text(file);
    signature_text_ = signature_file_text(*sig, "signature from vellumark-sign secret key");
    // The description names the archive by a relative url and carries the whole signature file as
    // Base64 under the linux-x86_64 platform. ordered_json keeps the key order, so dumps can be
    // compared as text.
    origin_.description =
        OJson{{"version", version},
              {"notes", "Notes for " + version},
              {"pub_date", "2026-12-17T10:00:00Z"},
              {"platforms",
               {{"linux-x86_64", {{"url", "/files/archive"}, {"signature", base64_of(signature_text_)}}}}}}
            .dump();
  }

  // Stores any release found in pending_, the slot that install reads from; the timeout is 5000
  // ms.
  Result<OJson> check() { return check_for_update(pending_, settings_, 5000); }
  Result<OJson> install(int64_t timeout_ms = 10000) {
    events_.clear();
    return install_pending_update(pending_, settings_, timeout_ms,
                                  [this](const OJson& e) { events_.push_back(e); });
  }
  std::optional<std::string> current() { return linked_version(root_, "current"); }
  bool download_folder_empty() { return fs::is_empty(dir_ / "tmp"); }

  TempFolder dir_;
  fs::path root_;
  // Members are destroyed in reverse order, so the server stops before dir_ and its files are
  // removed.
  FakeOrigin origin_;
  KeyPair keys_;
  UpdaterSettings settings_;
  PendingDesktopUpdate pending_;
  std::string signature_text_;
  std::vector<OJson> events_;
};

TEST_F(UpdaterTest, ChecksDownloadsWithProgressAndInstalls) {
  auto found = check();
  ASSERT_TRUE(found.ok()) << found.error();
  // The check answer carries the running and the new version, the date and notes, and the full
  // description under rawJson.
  EXPECT_EQ(found->dump(), OJson({{"currentVersion", "0.3.199"},
                                  {"version", "0.3.200"},
                                  {"date", "2026-12-17T10:00:00Z"},
                                  {"body", "Notes for 0.3.200"},
                                  {"rawJson", OJson::parse(origin_.description)}})
                               .dump());
  auto done = install();
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_TRUE(done->is_null());
  EXPECT_EQ(current(), "0.3.200");
  // The old version is kept as previous.
  EXPECT_EQ(linked_version(root_, "previous"), "0.3.199");
  EXPECT_TRUE(download_folder_empty());

  ASSERT_GE(events_.size(), 3u);
  EXPECT_EQ(events_.front().dump(),
            OJson({{"event", "Started"}, {"data", {{"contentLength", origin_.archive.size()}}}}).dump());
  EXPECT_EQ(events_.back().dump(), OJson({{"event", "Finished"}}).dump());
  uint64_t sum = 0;
  // Everything between Started and Finished must be Progress, and the chunk lengths must add up to
  // the contentLength given in Started.
  for (size_t i = 1; i + 1 < events_.size(); ++i) {
    ASSERT_EQ(events_[i]["event"], "Progress");
    sum += events_[i]["data"]["chunkLength"].get<uint64_t>();
  }
  EXPECT_EQ(sum, origin_.archive.size());

  // One check, one install: the slot is empty now.
  EXPECT_EQ(install().error(), kNothingPending);
}

TEST_F(UpdaterTest, CheckAnswersNullWhenNothingNewerAndClearsThePendingRelease) {
  ASSERT_FALSE(check()->is_null());
  // A 204 answer means nothing newer: check returns null and drops the release it found before.
  origin_.check_status = 204;
  EXPECT_TRUE(check()->is_null());
  EXPECT_EQ(install().error(), kNothingPending);

  origin_.check_status = 200;
  // Publishing the running version or an older one also gives null; only a newer version counts as
  // an update.
  publish("0.3.199", release_entries("0.3.199"));
  EXPECT_TRUE(check()->is_null()) << "the running version is not an update";
  publish("0.3.100", release_entries("0.3.100"));
  EXPECT_TRUE(check()->is_null()) << "an older release is not an update";
}

TEST_F(UpdaterTest, CheckRefusesWhatIsNotAReleaseDescription) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string error;
  };
  // The first five cases share kInvalidRelease, while a missing url, signature or platform each
  // has its own message.
  const std::vector<Case> cases = {
      {"server error", 500, "{}", kInvalidRelease},
      {"not json", 200, "<html>hello</html>", kInvalidRelease},
      {"not an object", 200, "[1,2]", kInvalidRelease},
      {"no version", 200, R"({"url":"/a","signature":"b"})", kInvalidRelease},
      {"version not a version", 200, R"({"version":"latest","url":"/a","signature":"b"})", kInvalidRelease},
      {"no url", 200, R"({"version":"0.3.200","signature":"b"})",
       "the `url` field was not set on the updater response"},
      {"no signature", 200, R"({"version":"0.3.200","url":"/a"})",
       "the `signature` field was not set on the updater response"},
      {"other platform only", 200,
       R"({"version":"0.3.200","platforms":{"darwin-aarch64":{"url":"/a","signature":"b"}}})",
       "the platform linux-x86_64 was not found on the updater response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    origin_.check_status = c.status;
    origin_.description = c.body;
    auto r = check();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  // An unreachable origin fails with the network's reason.
  settings_.origin = "http://127.0.0.1:1";
  auto r = check();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Could not reach the update server", 0), 0u) << r.error();
}

TEST_F(UpdaterTest, PlatformKeyWithTheBundleTypeWinsAndAbsoluteUrlsWork) {
  // The plain platform entry points to /nowhere with a bogus signature, so success shows the
  // linux-x86_64-archive entry was chosen. That entry's url is absolute rather than relative to
  // the origin.
  origin_.description =
      OJson{{"version", "0.3.200"},
            {"platforms",
             {{"linux-x86_64", {{"url", "/nowhere"}, {"signature", "x"}}},
              {"linux-x86_64-archive",
               {{"url", origin_.origin() + "/files/archive"}, {"signature", base64_of(signature_text_)}}}}}}
          .dump();
  ASSERT_TRUE(check().ok());
  auto done = install();
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(current(), "0.3.200");
}

// Every refusal leaves the installed version current and no download behind.
TEST_F(UpdaterTest, RefusesBadDownloadsAndInstallsNothing) {
  KeyPair other = generate_key_pair();
  struct Case {
    const char* name;
    // arrange breaks one thing on top of a good release; timeout_ms is shortened only for the
    // stall case.
    std::function<void()> arrange;
    std::string error_start;
    int64_t timeout_ms = 10000;
  };
  const std::vector<Case> cases = {
      {"one flipped byte", [&] { origin_.archive[origin_.archive.size() / 2] ^= 0x01; }, kSignatureMismatch},
      {"signed with another key", [&] { publish("0.3.200", release_entries("0.3.200"), &other.secret_key); },
       kSignatureOtherKey},
      {"malformed signature",
       [&] {
         auto d = OJson::parse(origin_.description);
         d["platforms"]["linux-x86_64"]["signature"] = base64_of("untrusted comment: x\nnot a signature\n");
         origin_.description = d.dump();
       },
       kSignatureMalformed},
      {"truncated download", [&] { origin_.truncate = true; }, "The update download was cut short."},
      {"missing archive", [&] { origin_.archive_status = 404; }, "Download request failed with status: 404"},
      {"stalled server", [&] { origin_.stall_ms = 2500; }, "The update server did not answer in time.", 1000},
      {"archive leaving its folder, correctly signed",
       [&] {
         auto entries = release_entries("0.3.200");
         entries.push_back({"vellumark-desktop-0.3.200/bin/evil", ArchiveEntrySpec::symlink, "/etc/passwd"});
         publish("0.3.200", entries);
       },
       kArchiveUnsafe},
      {"archive without the program",
       [&] {
         publish("0.3.200", {{"vellumark-desktop-0.3.200/", ArchiveEntrySpec::folder, "", 0755}});
       },
       kArchiveLayout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a freshly published good release with all origin switches reset,
    // because earlier cases changed the archive, the key or the switches.
    publish("0.3.200", release_entries("0.3.200", std::string(700000, 'z')));
    origin_.truncate = false;
    origin_.archive_status = 200;
    origin_.stall_ms = 0;
    c.arrange();
    // Each case needs its own check, because a failed install empties the pending slot.
    ASSERT_TRUE(check().ok());
    auto r = install(c.timeout_ms);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << r.error();
    EXPECT_EQ(current(), "0.3.199");
    // Beyond the link, the program behind current must still be the old script.
    EXPECT_NE(read_text(current_program(root_)).find("echo 0.3.199"), std::string::npos);
    EXPECT_TRUE(download_folder_empty());
    // A failed install needs a new check.
    EXPECT_EQ(install().error(), kNothingPending);
  }
}

TEST_F(UpdaterTest, ADesktopInstalledForEveryoneDoesNotInstallOverItself) {
  for (bool has_root : {false, true}) {
    // Without a writable installation the install is refused, whether or not a root is known.
    settings_.installation_root = has_root ? std::optional<fs::path>(root_) : std::nullopt;
    settings_.installation_writable = false;
    ASSERT_TRUE(check().ok());
    EXPECT_EQ(install().error(), kNotUpdatable);
    // The refusal comes before any download, so no Started or Progress events are sent.
    EXPECT_TRUE(events_.empty()) << "nothing was downloaded";
    EXPECT_EQ(current(), "0.3.199");
  }
}

}  // namespace
}  // namespace vm::update
