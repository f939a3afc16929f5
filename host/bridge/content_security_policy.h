#pragma once
// The content security policy the document is served with, and the rule for the
// service base URL it lets the document reach.

#include <string>
#include <string_view>

#include "base/support.h"

namespace vm {

// The origin (scheme://host[:port]) of a service base URL. It must be https,
// except that a loopback host (127.0.0.1, [::1], localhost) may use plain http so
// the notebook can run against a local team service.
Result<std::string> service_origin(std::string_view base_url);

// A service base URL given at run time (VELLUMARK_SERVICE_URL), accepted only when
// it points at this computer (127.0.0.1, [::1] or localhost, http or https) and has
// no user, query or fragment: a setting in the environment must never send the
// session token to another machine. Returns the URL without trailing slashes.
Result<std::string> loopback_service_url(std::string_view url);

// default-src 'self'; script-src 'self'; ... connect-src 'self' SERVICE-ORIGIN; ...
// 'self' covers the bridge's own calls, which go to the app origin.
std::string content_security_policy(std::string_view service_origin);

}  // namespace vm
