#pragma once
// The application menu, described apart from any window system: the platform draws
// it (host/platform/gtk as a menu bar on the window) and hands clicks on the items
// that have an id back to handle_menu_event. Items without an id are the desktop's
// standard ones, which the platform carries out itself.

#include <functional>
#include <string>
#include <vector>

#include "bridge/host_services.h"
#include "platform/platform.h"

namespace vm {

inline constexpr const char* kMenuAudioSettings = "vellumark_audio_settings";
inline constexpr const char* kMenuThirdPartyNotices = "vellumark_third_party_notices";
inline constexpr const char* kMenuRecordingShortcutHint = "vellumark_recording_shortcut_hint";

// The menu bar, built once at start-up.
std::vector<Submenu> build_app_menu();

// A click on one of our items: the audio settings item asks the page to open its
// dialog, the notices item sends the page the notices document (read through
// `notices`, so it is unpacked only when asked for). Any other id does nothing.
void handle_menu_event(const std::string& id, HostServices& services,
                       const std::function<std::string()>& notices);

}  // namespace vm
