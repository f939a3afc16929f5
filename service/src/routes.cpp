/*
 * Registers every feature's routes on one Server in a fixed sequence. Server::match takes the
 * first route in registration order whose method and pattern fit, so this order decides which of
 * two overlapping patterns wins.
 */
#include "server.h"

namespace vms {

// Each feature registers its routes from its own file.
void register_health_routes(Server& server);
void register_account_routes(Server& server);
void register_note_routes(Server& server);
void register_lock_routes(Server& server);
void register_tag_routes(Server& server);
void register_team_routes(Server& server);
void register_clips_routes(Server& server);
void register_messages_routes(Server& server);
void register_releases_routes(Server& server);

// Must run before the server starts matching requests.
void register_all_routes(Server& server) {
  register_health_routes(server);
  register_account_routes(server);
  register_note_routes(server);
  register_lock_routes(server);
  register_tag_routes(server);
  register_team_routes(server);
  register_clips_routes(server);
  register_messages_routes(server);
  register_releases_routes(server);
}

}  // namespace vms
