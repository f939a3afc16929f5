/*
 * Connects the endpoint check to the install. check_for_update fetches and parses the release
 * description and keeps a newer release in the shared PendingDesktopUpdate. install_pending_update
 * takes that release out, downloads the archive into a temporary folder, checks its minisign
 * signature against the build's key and hands it to install_release. The pending slot is the only
 * state the two share, and the install empties it first, so a release found by one check is
 * installed at most once.
 */
#include "updater.h"

#include <stdlib.h>

#include "minisign.h"
#include "update_http.h"
#include "user_install.h"
#include "version.h"

namespace vm::update {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

namespace {

// A private folder for the download, removed with its content however the install ends.
class DownloadFolder {
 public:
  // mkdtemp replaces the X's in place and creates the folder; on failure path_ stays empty, which
  // the caller checks.
  explicit DownloadFolder(const fs::path& parent) {
    std::string tmpl = (parent / "vellumark-update-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  // Errors are ignored because the destructor must not throw; a leftover folder only wastes space.
  ~DownloadFolder() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Absent notes and date become JSON null, and the whole received description goes along as
// rawJson.
OJson metadata_of(const ReleaseDescription& r, const std::string& current_version) {
  OJson m = OJson::object();
  m["currentVersion"] = current_version;
  m["version"] = r.version;
  m["date"] = r.pub_date ? OJson(*r.pub_date) : OJson(nullptr);
  m["body"] = r.notes ? OJson(*r.notes) : OJson(nullptr);
  m["rawJson"] = r.raw;
  return m;
}

}  // namespace

Result<OJson> check_for_update(PendingDesktopUpdate& pending, const UpdaterSettings& settings,
                               int64_t timeout_ms) {
  const std::string endpoint =
      update_endpoint(settings.origin, settings.target, settings.arch, settings.current_version);
  // A timeout_ms of 0 or less selects kCheckTimeoutMs (15 s).
  VM_TRY(answer, http_get(endpoint, timeout_ms > 0 ? timeout_ms : kCheckTimeoutMs));
  std::optional<ReleaseDescription> found;
  // 204 means no update. Any other 2xx must parse, and a version that is not newer also counts as
  // no update. Any other status fails and leaves the slot untouched.
  if (answer.status == 204) {
    // No update.
  } else if (answer.status >= 200 && answer.status < 300) {
    VM_TRY(release,
           parse_release_description(answer.body, settings.target, settings.arch, settings.bundle_type));
    if (is_newer_version(release.version, settings.current_version)) found = std::move(release);
  } else {
    return fail(kInvalidRelease);
  }
  // The lock is taken only after the request, so a slow check does not hold up an install.
  // Clearing the slot when nothing newer was found keeps an older find from being installed.
  std::lock_guard<std::mutex> lock(pending.mutex);
  if (!found) {
    pending.slot.reset();
    return OJson(nullptr);
  }
  OJson metadata = metadata_of(*found, settings.current_version);
  pending.slot = std::move(found);
  return metadata;
}

Result<OJson> install_pending_update(PendingDesktopUpdate& pending, const UpdaterSettings& settings,
                                     int64_t timeout_ms, const InstallEventSink& on_event) {
  std::optional<ReleaseDescription> release;
  {
    std::lock_guard<std::mutex> lock(pending.mutex);
    // The swap leaves the slot empty, so retrying after any failure below needs a new check.
    release.swap(pending.slot);
  }
  if (!release) return fail(kNothingPending);
  if (!settings.installation_root || !settings.installation_writable) return fail(kNotUpdatable);
  // Checked again here: the pending release came from the network.
  if (!is_newer_version(release->version, settings.current_version))
    return fail("Version " + release->version + " is not newer than this app (" + settings.current_version +
                ").");
  auto url = resolve_download_url(release->url, settings.origin);
  if (!url) return fail("The update's download address is not a web address.");
  // The key and signature are parsed before the download, so a malformed one costs no transfer.
  VM_TRY(key, parse_public_key(settings.public_key));
  VM_TRY(signature, parse_signature(release->signature));

  // The folder is created before the download, so its destructor removes the archive on every
  // return below, including after a successful install.
  DownloadFolder folder(settings.temp_parent);
  if (folder.path().empty()) return fail("Could not make a folder for the update download.");
  const fs::path archive = folder.path() / "update.tar";
  DownloadEvents events;
  // The lambdas capture on_event by reference, which holds because they run only inside
  // http_download.
  events.started = [&](std::optional<uint64_t> length) {
    on_event(
        OJson{{"event", "Started"}, {"data", {{"contentLength", length ? OJson(*length) : OJson(nullptr)}}}});
  };
  events.progress = [&](uint64_t chunk) {
    on_event(OJson{{"event", "Progress"}, {"data", {{"chunkLength", chunk}}}});
  };
  events.finished = [&] { on_event(OJson{{"event", "Finished"}}); };
  VM_TRY(downloaded, http_download(*url, archive, timeout_ms > 0 ? timeout_ms : kInstallTimeoutMs,
                                   settings.max_download_bytes, events));
  (void)downloaded;
  // Nothing outside the download folder is touched before the signature holds.
  VM_TRY(verified, verify_file(key, signature, archive));
  (void)verified;
  VM_TRY(installed, install_release(*settings.installation_root, archive, release->version, settings.limits));
  (void)installed;
  return OJson(nullptr);
}

}  // namespace vm::update
