#include "server.h"

namespace vms {

void register_health_routes(Server& server) {
  Route health{"GET", "/healthz", RouteAccess{false, std::nullopt, ""}, ErrorFamily::account,
               [](RequestContext&) {
                 Reply r;
                 r.body = Json{{"ok", true}, {"version", VM_SERVICE_VERSION}};
                 return r;
               }};
  // A probe learns whether the service takes connections, whatever its
  // workers are doing.
  health.answered_inline = true;
  server.add(std::move(health));
}

}  // namespace vms
