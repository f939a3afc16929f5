#include "command_registry.h"

#include <cstdlib>

namespace vm {

CommandTable build_command_table() {
  CommandTable table;
  // Each module adds its own commands here.
  return table;
}

HostServices make_host_services() {
  HostServices services;
  // The service objects are created here in their fixed order as their modules land:
  // PendingDesktopUpdate, NativeRecordCueState, NativeAudioState, DeepLinkState.
  services.emit_event = [](const std::string&, const nlohmann::json&) {};
  return services;
}

}  // namespace vm
