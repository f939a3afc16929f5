/*
 * Publishes desktop releases into the data directory and answers update checks from the files
 * there. publish_release validates the request, copies the archive in under a temporary name, and
 * writes release.json last. published_releases reads each version folder back and keeps only
 * entries whose description parses, matches its folder name and whose archive exists.
 * update_answer picks the highest of those and decides whether the update is required.
 */
#include "releases.h"

#include <sodium.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>

#include "clock.h"

namespace vms {

namespace fs = std::filesystem;

namespace {

// Every path the service reads or writes for releases is built under this folder.
fs::path platforms_dir(const Context& context) { return context.data_dir / "releases" / "desktop"; }

// Only letters, digits and '-' are accepted, and an empty part is rejected.
bool identifier_text(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!std::isalnum(c) && c != '-') return false;
  return true;
}

// Every separator splits, so split("a..b.", '.') gives {"a", "", "b", ""}. The empty parts let
// callers reject doubled or trailing separators.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts a terminating NUL, which is cut off here.
  out.resize(out.find('\0'));
  return out;
}

// A detached signature file: an untrusted comment, the signature line, the trusted
// comment and its signature. The service holds no key, so it checks the shape only.
bool looks_like_signature_file(const std::string& text) {
  // Only the first four lines are checked, each by its prefix or by not being empty. Anything
  // after them is allowed.
  auto lines = split(text, '\n');
  return lines.size() >= 4 && lines[0].rfind("untrusted comment:", 0) == 0 && !lines[1].empty() &&
         lines[2].rfind("trusted comment:", 0) == 0 && !lines[3].empty();
}

Json record_json(const PublishedRelease& r) {
  return Json{{"version", r.version},   {"notes", r.notes},         {"pub_date", r.pub_date},
              {"required", r.required}, {"signature", r.signature}, {"archive", r.archive},
              {"size", r.size}};
}

std::optional<PublishedRelease> record_from(const std::string& platform, const Json& j) {
  if (!j.is_object() || !j.contains("version") || !j["version"].is_string()) return std::nullopt;
  PublishedRelease r;
  r.platform = platform;
  r.version = j["version"].get<std::string>();
  r.notes = j.value("notes", "");
  r.pub_date = j.value("pub_date", "");
  r.required = j.value("required", false);
  r.signature = j.value("signature", "");
  r.archive = j.value("archive", "");
  r.size = j.value("size", uint64_t{0});
  // A description is dropped unless its version is a release version and it names a signature and
  // a one-component archive name. This keeps release_archive_path inside the version's folder.
  if (!is_release_version(r.version) || r.signature.empty() || r.archive.empty() ||
      r.archive.find('/') != std::string::npos || r.archive == "." || r.archive == "..")
    return std::nullopt;
  return r;
}

// Writes a file whole under a temporary name and renames it into place, so a reader
// sees the old content or the new, never a part.
bool write_atomically(const fs::path& path, const std::string& text) {
  // The temporary file sits beside the target in the same directory, so the rename does not move
  // it to another filesystem.
  fs::path tmp = path;
  tmp += ".partial";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << text;
    out.flush();
    // Checking the stream after the flush catches write errors that buffering would otherwise hide
    // until close.
    if (!out) return false;
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  return !ec;
}

}  // namespace

// Build metadata after '+' is checked first, then the pre-release after the first '-', then the
// core. For "1.0.0-rc.1+build.5", "build.5" is checked, then "rc.1", then "1.0.0".
bool is_release_version(const std::string& version) {
  std::string v = version;
  if (auto plus = v.find('+'); plus != std::string::npos) {
    for (const auto& part : split(v.substr(plus + 1), '.'))
      if (!identifier_text(part)) return false;
    v = v.substr(0, plus);
  }
  if (auto dash = v.find('-'); dash != std::string::npos) {
    for (const auto& part : split(v.substr(dash + 1), '.'))
      if (!identifier_text(part)) return false;
    v = v.substr(0, dash);
  }
  auto core = split(v, '.');
  if (core.size() != 3) return false;
  for (const auto& n : core) {
    // Each core number has 1 to 9 digits and no leading zero, so "1.02.3" and "1.0" are rejected.
    if (n.empty() || n.size() > 9 || (n.size() > 1 && n[0] == '0')) return false;
    for (unsigned char c : n)
      if (!std::isdigit(c)) return false;
  }
  return true;
}

// This requires exactly one '-' between two parts made of lowercase letters, digits and '_'.
// "linux-x86_64" passes, "linux" and "Linux-x86_64" fail.
bool is_platform_name(const std::string& platform) {
  auto parts = split(platform, '-');
  if (parts.size() != 2) return false;
  for (const auto& p : parts) {
    if (p.empty()) return false;
    for (unsigned char c : p)
      if (!std::islower(c) && !std::isdigit(c) && c != '_') return false;
  }
  return true;
}

std::optional<std::string> publish_release(const Context& context, const PublishRequest& request,
                                           PublishedRelease& published) {
  if (!is_release_version(request.version))
    return "The version \"" + request.version + "\" is not a release version such as 0.3.200.";
  if (!is_platform_name(request.platform))
    return "The platform \"" + request.platform + "\" is not a target and architecture such as linux-x86_64.";
  std::error_code ec;
  if (!fs::is_regular_file(request.archive, ec))
    return "Could not read the archive " + request.archive.string() + ".";
  auto signature = read_file(request.signature);
  if (!signature) return "Could not read the signature " + request.signature.string() + ".";
  if (!looks_like_signature_file(*signature))
    return "The signature " + request.signature.string() + " is not a detached signature file.";

  const fs::path folder = platforms_dir(context) / request.platform / request.version;
  // The folder's release.json is what marks a version as published. A folder without one can be
  // published into again.
  if (fs::exists(folder / "release.json", ec))
    return "Version " + request.version + " is already published for " + request.platform + ".";
  fs::create_directories(folder, ec);
  if (ec) return "Could not create " + folder.string() + ": " + ec.message() + ".";

  PublishedRelease r;
  r.platform = request.platform;
  r.version = request.version;
  r.notes = request.notes;
  r.required = request.required;
  r.pub_date = iso_from_ms(context.clock.now_ms());
  r.signature = base64(*signature);
  r.archive = request.archive.filename().string();
  // An archive named release.json would overwrite the description in the same folder.
  if (r.archive.empty() || r.archive == "release.json") return "The archive needs a file name of its own.";

  // The archive is copied under a .partial name and then renamed, so a download never sees a
  // half-copied archive.
  fs::path tmp = folder / (r.archive + ".partial");
  fs::copy_file(request.archive, tmp, fs::copy_options::overwrite_existing, ec);
  if (ec) return "Could not copy the archive: " + ec.message() + ".";
  fs::rename(tmp, folder / r.archive, ec);
  if (ec) return "Could not copy the archive: " + ec.message() + ".";
  r.size = fs::file_size(folder / r.archive, ec);
  // The description goes last: until it exists, no check offers the release.
  if (!write_atomically(folder / "release.json", record_json(r).dump(2) + "\n"))
    return "Could not record the release in " + folder.string() + ".";
  published = r;
  return std::nullopt;
}

std::vector<PublishedRelease> published_releases(const Context& context, const std::string& platform) {
  std::vector<PublishedRelease> out;
  if (!is_platform_name(platform)) return out;
  std::error_code ec;
  // With the error code overload, a missing platform folder yields no entries instead of throwing.
  for (const auto& entry : fs::directory_iterator(platforms_dir(context) / platform, ec)) {
    auto text = read_file(entry.path() / "release.json");
    if (!text) continue;
    // Parsing without exceptions turns bad JSON into a non-object value, which record_from
    // rejects.
    Json j = Json::parse(*text, nullptr, false);
    auto r = record_from(platform, j);
    // The version in the file must equal the folder name, so a copied or renamed folder is not
    // offered.
    if (!r || r->version != entry.path().filename().string()) continue;
    if (!fs::is_regular_file(release_archive_path(context, *r), ec)) continue;
    out.push_back(*r);
  }
  // The list is sorted in ascending order, so update_answer takes the latest release from the
  // back.
  std::sort(out.begin(), out.end(), [](const PublishedRelease& a, const PublishedRelease& b) {
    return compare_versions(a.version, b.version) < 0;
  });
  return out;
}

fs::path release_archive_path(const Context& context, const PublishedRelease& release) {
  return platforms_dir(context) / release.platform / release.version / release.archive;
}

std::optional<Json> update_answer(const Context& context, const std::string& platform,
                                  const std::string& current_version) {
  auto releases = published_releases(context, platform);
  if (releases.empty()) return std::nullopt;
  const PublishedRelease& latest = releases.back();
  // When the latest is equal to or older than the desktop's version, no update is offered.
  if (compare_versions(latest.version, current_version) <= 0) return std::nullopt;
  // A required release between the desktop's version and the latest makes the
  // latest required too: the desktop cannot skip past it by staying put.
  std::string minimum;
  // Because the list is ascending, this keeps the highest required version above the current one.
  // Take 0.3.200 required and 0.3.201 latest. At 0.3.199 the answer is required with minimum
  // 0.3.200. At 0.3.200 it is not required.
  for (const auto& r : releases)
    if (r.required && compare_versions(r.version, current_version) > 0) minimum = r.version;
  const auto dash = platform.find('-');
  // The platform name was validated by published_releases, so it has exactly one dash.
  // "linux-x86_64" at 0.3.201 gives "/releases/desktop/linux/x86_64/0.3.201/download".
  const std::string url = "/releases/desktop/" + platform.substr(0, dash) + "/" + platform.substr(dash + 1) +
                          "/" + latest.version + "/download";
  Json answer{{"version", latest.version},
              {"notes", latest.notes},
              {"pub_date", latest.pub_date},
              {"required", !minimum.empty()}};
  if (!minimum.empty()) answer["minimum_supported_version"] = minimum;
  answer["platforms"] = Json{{platform, Json{{"url", url}, {"signature", latest.signature}}}};
  return answer;
}

}  // namespace vms
