/*
 * Parses the update endpoint's JSON answer into a ReleaseDescription, builds the endpoint address
 * from the origin, and turns the release's download address into an absolute one. The parse needs
 * a version that parse_version accepts, taken from "version" or else "name". It then takes url and
 * signature from a "platforms" entry for this target and architecture, or from the top level when
 * there is no "platforms". Fields that are missing, not strings or empty all count as absent.
 */
#include "release_description.h"

#include "version.h"

namespace vm::update {

namespace {

// A missing key, a non-string value and "" all give nullopt, so callers treat the three alike.
std::optional<std::string> text_field(const nlohmann::ordered_json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  std::string value = it->get<std::string>();
  if (value.empty()) return std::nullopt;
  return value;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

Result<ReleaseDescription> parse_release_description(std::string_view body, std::string_view target,
                                                     std::string_view arch, std::string_view bundle_type) {
  // Parsing with exceptions off yields a discarded value on bad JSON instead of throwing; that and
  // a non-object top level both fail with kInvalidRelease.
  auto json = nlohmann::ordered_json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return fail(kInvalidRelease);
  ReleaseDescription r;
  auto version = text_field(json, "version");
  if (!version) version = text_field(json, "name");
  if (!version || !parse_version(*version)) return fail(kInvalidRelease);
  r.version = *version;
  r.notes = text_field(json, "notes");
  r.pub_date = text_field(json, "pub_date");

  auto platforms = json.find("platforms");
  if (platforms != json.end()) {
    if (!platforms->is_object()) return fail(kInvalidRelease);
    const std::string base = std::string(target) + "-" + std::string(arch);
    bool found = false;
    // Keys are tried in order, e.g. "linux-x86_64-archive" then "linux-x86_64"; an entry that
    // lacks url or signature is skipped so the next key still gets its chance.
    for (const std::string& key : {base + "-" + std::string(bundle_type), base}) {
      auto entry = platforms->find(key);
      if (entry == platforms->end() || !entry->is_object()) continue;
      auto url = text_field(*entry, "url");
      auto signature = text_field(*entry, "signature");
      if (!url || !signature) continue;
      r.url = *url;
      r.signature = *signature;
      found = true;
      break;
    }
    // The message names only the base key, although the bundle-specific key was tried first.
    if (!found) return fail("the platform " + base + " was not found on the updater response");
  } else {
    auto url = text_field(json, "url");
    if (!url) return fail("the `url` field was not set on the updater response");
    auto signature = text_field(json, "signature");
    if (!signature) return fail("the `signature` field was not set on the updater response");
    r.url = *url;
    r.signature = *signature;
  }
  r.raw = std::move(json);
  return r;
}

std::string update_endpoint(std::string_view origin, std::string_view target, std::string_view arch,
                            std::string_view current_version) {
  std::string base(origin);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/updates/desktop/" + std::string(target) + "/" + std::string(arch) + "/" +
         std::string(current_version);
}

std::optional<std::string> resolve_download_url(std::string_view url, std::string_view origin) {
  // Absolute http and https addresses pass unchanged.
  if (starts_with(url, "https://") || starts_with(url, "http://")) return std::string(url);
  // One leading slash is a path on the origin. "//host/..." and anything else, such as "ftp:..."
  // or "a/b", give nullopt.
  if (starts_with(url, "/") && !starts_with(url, "//")) {
    std::string base(origin);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + std::string(url);
  }
  return std::nullopt;
}

}  // namespace vm::update
