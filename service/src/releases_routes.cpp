// The update check and the downloads of the update origin: every release the
// publish-release command has recorded (releases.h) and nothing else in the data
// directory.

#include <fstream>
#include <iterator>

#include "api_error.h"
#include "releases.h"
#include "server.h"

namespace vms {
namespace {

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

std::string platform_of(RequestContext& ctx) { return ctx.param("target") + "-" + ctx.param("arch"); }

Reply update_check(RequestContext& ctx) {
  auto answer = update_answer(ctx.service, platform_of(ctx), ctx.param("current_version"));
  if (!answer) return no_content();
  return Reply{200, *answer};
}

// "latest" is the installer page the desktop offers when it cannot update itself:
// it leads to the newest archive's own address.
Reply release_download(RequestContext& ctx) {
  auto releases = published_releases(ctx.service, platform_of(ctx));
  const std::string& wanted = ctx.param("version");
  if (wanted == "latest") {
    if (releases.empty()) throw not_found("No installer is published.");
    Reply r;
    r.status = 302;
    r.raw = "";
    r.headers = {{"Location", "/releases/desktop/" + percent_encoded(ctx.param("target")) + "/" +
                                  percent_encoded(ctx.param("arch")) + "/" + releases.back().version +
                                  "/download"}};
    return r;
  }
  for (const auto& release : releases) {
    if (release.version != wanted) continue;
    std::ifstream in(release_archive_path(ctx.service, release), std::ios::binary);
    if (!in) break;
    Reply r;
    r.raw = std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    r.content_type = "application/octet-stream";
    r.headers = {
        {"Content-Disposition", "attachment; filename=\"" + percent_encoded(release.archive) + "\""}};
    return r;
  }
  throw not_found("No installer is published.");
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
  server.add(Route{"GET", "/releases/desktop/{target}/{arch}/{version}/download", open, ErrorFamily::account,
                   release_download});
}

}  // namespace vms
