#pragma once
// The seam between the host and the operating system's desktop services. Command
// handlers talk to this interface only; each platform implements it (host/platform/gtk:
// GTK 3 and WebKitGTK), so another window system's backend can be added beside it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/support.h"
#include "platform/app_origin.h"

namespace vm {

class Platform {
 public:
  virtual ~Platform() = default;

  // Shows, un-minimizes and focuses the main window, then brings the application forward.
  virtual void focus_main_window() = 0;
  // Takes the main window out of full screen (before a system prompt must show over it).
  virtual void leave_full_screen() = 0;
  // Closes the main window soon and ends the event loop with a restart requested.
  virtual void restart_app() = 0;
  // Brings the application to the front (from any thread; returns at once).
  virtual void activate_app() = 0;

  // Opens a URL with the desktop's default handler and waits for the opener, up to a
  // limit (some openers stay until the browser they started closes: past the limit
  // the page counts as opened). Fails with the system's error text when the opener
  // cannot be started, and with an empty text when it ran and reported failure. Not
  // on the main thread.
  virtual Status open_url(const std::string& url) = 0;
  // Opens the desktop's sound settings.
  virtual Status open_sound_settings() = 0;

  // The system notification service.
  virtual bool notification_permission_granted() = 0;
  virtual bool request_notification_permission() = 0;
  virtual Status send_notification(const std::string& title, const std::string& body,
                                   const std::string& group) = 0;
};

// The application menu, apart from any window system (built by app/app_menu).
enum class MenuRole {
  Item,  // one of ours: a click is handed back with its id
  Separator,
  About,
  Quit,
  CloseWindow,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  ToggleFullScreen,
  Minimize,
  Maximize,
};

struct MenuItem {
  MenuRole role = MenuRole::Item;
  std::string label;        // "_" before the mnemonic letter
  std::string id;           // items of our own only
  std::string accelerator;  // GTK accelerator syntax ("<Control>q", "space"); may be empty
  bool enabled = true;
  // The key is only shown beside the item: the page handles it itself (Space records,
  // the editing keys edit the focused field).
  bool accelerator_hint_only = false;
};

struct Submenu {
  std::string label;
  std::vector<MenuItem> items;
};

// The main window as the host asks for it.
struct WindowSettings {
  std::string title;
  int width = 0, height = 0;          // initial inner size, logical points
  int min_width = 0, min_height = 0;  // minimum inner size
  std::string app_identifier;
  std::string version;  // shown in the About dialog
  std::string description;
  std::string entry_url;  // the document the webview opens
  std::vector<Submenu> menu;
  // Where "Print to File" proposes to save, unless the user chose otherwise.
  std::filesystem::path documents_dir;
  // Where the webview keeps local storage and its caches, so they survive restarts
  // whatever the executable is called.
  std::filesystem::path data_dir, cache_dir;
  // Lets a WebDriver session drive the window; only tests switch it on.
  bool automation = false;
  // When set, the page calls the team service here instead of the address it was
  // built with (window.__vellumarkServiceBaseUrl, defined before any page script).
  std::string service_base_url;
  // Carries byte values beside the bridge's messages through the web-process
  // extension when it is installed; off, they travel as base64 and POSTed frames.
  bool page_bytes_extension = true;
};

// What the shell calls back into; every hook runs on the main thread.
struct ShellHooks {
  // Answers a request to the app origin, at once or later (through `respond`).
  std::function<void(WebRequest request, std::function<void(WebResponse)> respond)> handle_request;
  // A native command call from the page (JSON text); `reply` takes the encoded reply.
  std::function<void(std::string request, std::function<void(std::string)> reply)> invoke;
  // The same with the call's raw bytes beside its JSON text.
  std::function<void(std::string request, std::vector<uint8_t> raw, std::function<void(std::string)> reply)>
      invoke_with_bytes;
  // The page's bridge object exists (with the id its calls carry, and whether it
  // takes byte values as parcels) / the page is going away.
  std::function<void(std::string page_id, bool takes_parcels)> page_ready;
  std::function<void()> page_gone;
  std::function<void(bool focused)> focus_changed;
  // A click on a menu item of our own.
  std::function<void(std::string id)> menu_event;
  // Links the system asked the application to open (at start or while it runs).
  std::function<void(std::vector<std::string> urls)> open_urls;
};

// A platform that also owns the one window and its event loop.
class DesktopShell : public Platform {
 public:
  // Makes this process the one instance of the application on the desktop session,
  // keyed by `app_identifier`. When another instance already runs, hands it `args`
  // (the links to open) and returns the exit status to end with; otherwise nullopt,
  // and `args` reach ShellHooks::open_urls once the event loop runs.
  virtual std::optional<int> claim_single_instance(const std::string& app_identifier,
                                                   std::vector<std::string> args) = 0;
  // Creates the main window and its webview and starts loading the entry document.
  // The error is the window system's own text.
  virtual Status build(const WindowSettings& settings, ShellHooks hooks) = 0;
  // Runs until the main window closes; returns the process exit status.
  virtual int run_event_loop() = 0;
  // Closes the main window, which ends the event loop.
  virtual void quit() = 0;
  // Whether the event loop ended for restart_app.
  virtual bool restart_requested() const = 0;
  // Gives up the application's place on the desktop session (after the event loop),
  // so that a fresh start of the program can take it.
  virtual void release_instance() = 0;
  // Runs `task` on the main thread soon; callable from any thread.
  virtual void post_to_main(std::function<void()> task) = 0;
  // Runs `task` on the main thread after `ms` milliseconds (main thread).
  virtual void post_to_main_after(unsigned ms, std::function<void()> task) = 0;
  // Hands one JSON message to the page's bridge object (main thread).
  virtual void send_to_page(const std::string& message) = 0;
  // Hands a reply's byte value to the page beside the reply (main thread); false
  // when the page has no way to take it.
  virtual bool send_parcel(uint64_t id, const std::vector<uint8_t>& bytes) = 0;
};

}  // namespace vm
