#include "server.h"

namespace vms {

void register_health_routes(Server& server) {
  server.add(Route{"GET", "/healthz", RouteAccess{false, std::nullopt, ""}, ErrorFamily::account,
                   [](RequestContext&) {
                     Reply r;
                     r.body = Json{{"ok", true}, {"version", VM_SERVICE_VERSION}};
                     return r;
                   }});
}

}  // namespace vms
