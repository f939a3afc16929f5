/*
 * Checks service base URLs and builds the policy string that admits one of them. service_origin
 * reduces a URL to a lower-case scheme and authority, loopback_service_url reuses it and then adds
 * the path as given, and content_security_policy places the origin in connect-src.
 */
#include "bridge/content_security_policy.h"

#include <algorithm>
#include <cctype>

namespace vm {

Result<std::string> service_origin(std::string_view url) {
  std::string lower(url);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string_view text = lower;
  bool https = text.starts_with("https://");
  if (!https && !text.starts_with("http://"))
    return fail("The service base URL must start with https:// (got \"" + std::string(url) + "\").");
  std::string_view rest = text.substr(https ? 8 : 7);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // An '@' means a user part, which is refused outright rather than split off.
  if (authority.empty() || authority.find('@') != std::string_view::npos)
    return fail("The service base URL has no usable host (got \"" + std::string(url) + "\").");
  std::string_view host = authority;
  // A bracketed IPv6 host keeps its brackets and may be followed only by a port, so "[::1]:9000"
  // gives host "[::1]".
  if (host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return fail("The service base URL has a malformed host.");
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && after.front() != ':') return fail("The service base URL has a malformed host.");
    host = host.substr(0, close + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) return fail("The service base URL has no usable host.");
  bool loopback = host == "127.0.0.1" || host == "[::1]" || host == "localhost";
  if (!https && !loopback)
    return fail("The service base URL must use https unless it points at this computer (got \"" +
                std::string(url) + "\").");
  return (https ? std::string("https://") : std::string("http://")) + std::string(authority);
}

Result<std::string> loopback_service_url(std::string_view url) {
  auto origin = service_origin(url);
  if (!origin.ok()) return fail(origin.error());
  // The origin was accepted, so it holds "://" and a well-formed host; the host is cut out again
  // to check that it is loopback.
  std::string_view host = std::string_view(*origin).substr(origin->find("://") + 3);
  if (host.starts_with("[")) {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host != "127.0.0.1" && host != "[::1]" && host != "localhost")
    return fail("Only a team service on this computer may be set at run time (got \"" + std::string(url) +
                "\").");
  if (url.find_first_of("?#") != std::string_view::npos)
    return fail("The service base URL may not carry a query or fragment.");
  // Scheme and host are compared in lower case; a path is kept as given.
  std::string rest(url.substr(url.find("://") + 3));
  auto slash = rest.find('/');
  std::string path = slash == std::string::npos ? std::string() : rest.substr(slash);
  while (!path.empty() && path.back() == '/') path.pop_back();
  return *origin + path;
}

std::string content_security_policy(std::string_view origin) {
  std::string connect = "'self'";
  // With an empty origin, connect-src allows only 'self'.
  if (!origin.empty()) connect += " " + std::string(origin);
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data: blob:; media-src 'self' blob: data:; connect-src " +
         connect +
         "; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; worker-src 'none'; "
         "form-action 'none'";
}

}  // namespace vm
