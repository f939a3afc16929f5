/*
 * Builds the menu bar as plain data. standard makes items whose MenuRole the platform carries out,
 * and ours makes items with an id that comes back through handle_menu_event. handle_menu_event
 * turns those ids into page events, calling the notices callback only when its item is clicked.
 */
#include "app_menu.h"

#include <nlohmann/json.hpp>

namespace vm {

namespace {

// hint_only marks an accelerator that is shown but left to the page, as the Edit items below use
// it.
MenuItem standard(MenuRole role, std::string label, std::string accelerator = {}, bool hint_only = false) {
  MenuItem item;
  item.role = role;
  item.label = std::move(label);
  item.accelerator = std::move(accelerator);
  item.accelerator_hint_only = hint_only;
  return item;
}

// A separator is a standard item with no label and no accelerator.
MenuItem separator() { return standard(MenuRole::Separator, {}); }

// enabled false gives a display-only entry such as the recording hint.
MenuItem ours(std::string label, std::string id, bool enabled = true) {
  MenuItem item;
  item.label = std::move(label);
  item.id = std::move(id);
  item.enabled = enabled;
  return item;
}

}  // namespace

std::vector<Submenu> build_app_menu() {
  // Disabled, so it only displays the space shortcut next to its label.
  MenuItem hint = ours("Hold to record", kMenuRecordingShortcutHint, false);
  hint.accelerator = "space";
  hint.accelerator_hint_only = true;
  // The editing keys stay with the page, where the focused field handles them; the
  // menu shows them and runs the same editing command on a click.
  return {
      {"_Vellumark",
       {standard(MenuRole::About, "_About Vellumark"), separator(), hint,
        ours("Audio _Settings...", kMenuAudioSettings),
        ours("_Third-Party Notices...", kMenuThirdPartyNotices), separator(),
        standard(MenuRole::Quit, "_Quit", "<Control>q")}},
      {"_File", {standard(MenuRole::CloseWindow, "_Close Window", "<Control>w")}},
      {"_Edit",
       {standard(MenuRole::Undo, "_Undo", "<Control>z", true),
        standard(MenuRole::Redo, "_Redo", "<Shift><Control>z", true), separator(),
        standard(MenuRole::Cut, "Cu_t", "<Control>x", true),
        standard(MenuRole::Copy, "_Copy", "<Control>c", true),
        standard(MenuRole::Paste, "_Paste", "<Control>v", true),
        standard(MenuRole::SelectAll, "Select _All", "<Control>a", true)}},
      {"_View", {standard(MenuRole::ToggleFullScreen, "_Full Screen", "F11")}},
      {"_Window",
       {standard(MenuRole::Minimize, "Mi_nimize"), standard(MenuRole::Maximize, "_Maximize"), separator(),
        standard(MenuRole::CloseWindow, "_Close Window")}},
      {"_Help", {}},
  };
}

void handle_menu_event(const std::string& id, HostServices& services,
                       const std::function<std::string()>& notices) {
  // Without an event sink there is no page to tell, so every id is ignored.
  if (!services.emit_event) return;
  if (id == kMenuAudioSettings) {
    services.emit_event("vellumark-audio-settings", nullptr);
  } else if (id == kMenuThirdPartyNotices) {
    // Without a notices callback the page receives an empty string.
    services.emit_event("vellumark-third-party-notices", notices ? notices() : std::string());
  }
}

}  // namespace vm
