// Desktop update checks and the installer link, served from the releases
// folder of the data directory when a developer has placed a release there:
//
//   releases/latest.json   the release description the updater reads
//                          (version, notes, pub_date, url + signature or
//                          platforms, optional required and
//                          minimum_supported_version), plus "installer": the
//                          file name of the installer in the same folder
//   releases/<installer>   the installer itself
//
// The service never builds or signs anything; it hands out what is there.

#include <fstream>
#include <iterator>

#include "api_error.h"
#include "releases.h"
#include "server.h"

namespace vms {
namespace {

std::filesystem::path releases_dir(const Context& context) { return context.data_dir / "releases"; }

std::optional<Json> release_description(const Context& context) {
  std::ifstream in(releases_dir(context) / "latest.json", std::ios::binary);
  if (!in) return std::nullopt;
  Json j = Json::parse(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
                       nullptr, false);
  if (!j.is_object() || !j.contains("version") || !j["version"].is_string()) return std::nullopt;
  return j;
}

bool plain_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

std::string percent_encoded(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

Reply no_content() {
  Reply r;
  r.status = 204;
  r.raw = "";
  return r;
}

Reply update_check(RequestContext& ctx) {
  auto release = release_description(ctx.service);
  if (!release) return no_content();
  if (compare_versions((*release)["version"].get<std::string>(), ctx.param("current_version")) <= 0)
    return no_content();
  Json answer = *release;
  answer.erase("installer");
  return Reply{200, answer};
}

std::optional<std::string> installer_name(const Context& context) {
  auto release = release_description(context);
  if (!release || !release->contains("installer") || !(*release)["installer"].is_string())
    return std::nullopt;
  std::string name = (*release)["installer"].get<std::string>();
  std::error_code ec;
  if (!plain_file_name(name) || !std::filesystem::is_regular_file(releases_dir(context) / name, ec))
    return std::nullopt;
  return name;
}

Reply installer_redirect(RequestContext& ctx) {
  auto name = installer_name(ctx.service);
  if (!name) throw not_found("No installer is published.");
  Reply r;
  r.status = 302;
  r.raw = "";
  r.headers = {{"Location", "/releases/desktop/files/" + percent_encoded(*name)}};
  return r;
}

Reply installer_file(RequestContext& ctx) {
  // Only the installer the description names is ever served from the folder.
  auto name = installer_name(ctx.service);
  if (!name || *name != ctx.param("name")) throw not_found("No installer is published.");
  std::ifstream in(releases_dir(ctx.service) / *name, std::ios::binary);
  Reply r;
  r.raw = std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  r.content_type = "application/octet-stream";
  r.headers = {{"Content-Disposition", "attachment; filename=\"" + percent_encoded(*name) + "\""}};
  return r;
}

}  // namespace

int compare_versions(const std::string& a, const std::string& b) {
  // Dotted numbers compared part by part; anything after a '-' or '+' is a
  // pre-release or build mark and ranks below the plain version.
  auto parts = [](const std::string& v, bool& pre) {
    std::vector<long long> out;
    std::string core = v.substr(0, v.find_first_of("-+"));
    pre = core.size() < v.size() && v[core.size()] == '-';
    size_t at = 0;
    if (!core.empty() && (core[0] == 'v' || core[0] == 'V')) at = 1;
    while (at <= core.size()) {
      size_t dot = core.find('.', at);
      if (dot == std::string::npos) dot = core.size();
      long long n = 0;
      for (size_t i = at; i < dot && i - at < 15; ++i)
        n = std::isdigit(static_cast<unsigned char>(core[i])) ? n * 10 + (core[i] - '0') : n;
      out.push_back(n);
      at = dot + 1;
    }
    return out;
  };
  bool pre_a = false, pre_b = false;
  auto pa = parts(a, pre_a), pb = parts(b, pre_b);
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    long long x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  if (pre_a != pre_b) return pre_a ? -1 : 1;
  return 0;
}

void register_releases_routes(Server& server) {
  const RouteAccess open{false, std::nullopt, ""};
  server.add(Route{"GET", "/updates/desktop/{target}/{arch}/{current_version}", open, ErrorFamily::account,
                   update_check});
  server.add(Route{"GET", "/releases/desktop/mac/aarch64/latest/download", open, ErrorFamily::account,
                   installer_redirect});
  server.add(Route{"GET", "/releases/desktop/files/{name}", open, ErrorFamily::account, installer_file});
}

}  // namespace vms
