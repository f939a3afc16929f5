#pragma once
// The seam between the host and the operating system's desktop services. Command
// handlers talk to this interface only; each platform (host/platform/gtk on Linux)
// implements it, so a macOS backend can be added beside the GTK one.

#include <string>

#include "support.h"

namespace vm {

class Platform {
 public:
  virtual ~Platform() = default;

  // Shows, un-minimizes and focuses the main window, then brings the application forward.
  virtual void focus_main_window() = 0;
  // Brings the application to the front (from any thread; returns at once).
  virtual void activate_app() = 0;

  // Opens a URL with the desktop's default handler.
  virtual Status open_url(const std::string& url) = 0;
  // Opens the desktop's sound settings.
  virtual Status open_sound_settings() = 0;

  // The system notification service.
  virtual bool notification_permission_granted() = 0;
  virtual bool request_notification_permission() = 0;
  virtual Status send_notification(const std::string& title, const std::string& body,
                                   const std::string& group) = 0;
};

}  // namespace vm
