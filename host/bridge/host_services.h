#pragma once
// The long-lived service objects shared by every native command, created once per
// process before the window (in the order listed) and internally locked.

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace vm {

class PendingDesktopUpdate;
class NativeRecordCueState;
class NativeAudioState;
class DeepLinkState;
class Platform;

struct HostServices {
  std::shared_ptr<PendingDesktopUpdate> pending_update;
  std::shared_ptr<NativeRecordCueState> record_cues;
  std::shared_ptr<NativeAudioState> audio;
  std::shared_ptr<DeepLinkState> deep_links;

  // The user's Documents folder, where project folders live. Resolved once at start;
  // tests point it at a temporary folder.
  std::filesystem::path documents_dir;

  // The window system seam; null in vellumark-cmd and in tests that need no window.
  Platform* platform = nullptr;

  // Sends a host event to every listener of the page. A no-op without a window.
  std::function<void(const std::string& event, const nlohmann::json& payload)> emit_event;
};

}  // namespace vm
