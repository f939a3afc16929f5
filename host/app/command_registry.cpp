#include "app/command_registry.h"

#include <cstdlib>

#include "app/app_lifecycle.h"
#include "app/deep_links.h"
#include "app/desktop_update.h"
#include "app/system_url.h"
#include "audio/audio_commands.h"
#include "audio/native_record_cues.h"
#include "audio/native_recorder.h"
#include "storage/documents_dir.h"
#include "storage/storage_commands.h"

namespace vm {

CommandTable build_command_table() {
  CommandTable table;
  // Each module adds its own commands here.
  register_audio_commands(table);
  register_storage_commands(table);
  register_deep_link_commands(table);
  register_system_url_commands(table);
  register_app_lifecycle_commands(table);
  register_desktop_update_commands(table);
  return table;
}

HostServices make_host_services() {
  HostServices services;
  services.documents_dir = resolve_documents_dir();
  // The service objects are created here in their fixed order as their modules land:
  // PendingDesktopUpdate, NativeRecordCueState, NativeAudioState, DeepLinkState.
  services.pending_update = std::make_shared<PendingDesktopUpdate>();
  auto audio_host = audio::make_system_audio_host();
  services.record_cues = std::make_shared<NativeRecordCueState>(audio_host);
  services.audio = std::make_shared<NativeAudioState>(audio_host);
  services.deep_links = std::make_shared<DeepLinkState>();
  services.emit_event = [](const std::string&, const nlohmann::json&) {};
  return services;
}

}  // namespace vm
