#include "server.h"

namespace vms {

// Each feature registers its routes from its own file.
void register_health_routes(Server& server);

void register_all_routes(Server& server) {
  register_health_routes(server);
}

}  // namespace vms
