#include "command_registry.h"

#include <cstdlib>

#include "documents_dir.h"
#include "storage_commands.h"

namespace vm {

CommandTable build_command_table() {
  CommandTable table;
  // Each module adds its own commands here.
  register_storage_commands(table);
  return table;
}

HostServices make_host_services() {
  HostServices services;
  services.documents_dir = resolve_documents_dir();
  // The service objects are created here in their fixed order as their modules land:
  // PendingDesktopUpdate, NativeRecordCueState, NativeAudioState, DeepLinkState.
  services.emit_event = [](const std::string&, const nlohmann::json&) {};
  return services;
}

}  // namespace vm
