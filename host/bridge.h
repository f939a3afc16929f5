#pragma once
// The native command bridge between the page and the command table, apart from
// the window system: it decodes calls, runs main-thread commands at once and
// asynchronous ones on the workers, finishes every reply on the main thread,
// routes reply-channel messages and host events to the page, and keeps events
// back until the page's bridge object exists.
//
// The page side (host/platform/gtk) defines window.__vellumark; messages to it
// are JSON objects:
//   {"kind":"event","event":NAME,"payload":VALUE}
//   {"kind":"channel","id":N,"message":VALUE}
//   {"kind":"focus","focused":BOOL}

#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "bridge_codec.h"
#include "bridge_workers.h"
#include "command_table.h"

namespace vm {

// What the window system gives the bridge.
class BridgeTransport {
 public:
  virtual ~BridgeTransport() = default;
  // Runs `task` on the main thread soon; callable from any thread.
  virtual void post_to_main(std::function<void()> task) = 0;
  // Hands one JSON message to the page's bridge object (main thread only).
  virtual void send_to_page(const std::string& message) = 0;
};

// The notification service the window may use besides the command table.
inline constexpr std::string_view kNotificationPermissionCommand = "notification:is_permission_granted";
inline constexpr std::string_view kNotificationRequestCommand = "notification:request_permission";
inline constexpr std::string_view kNotificationSendCommand = "notification:send";

class Bridge {
 public:
  // Receives the encoded reply of one call, exactly once, on the main thread.
  using Reply = std::function<void(std::string reply)>;

  Bridge(const CommandTable& table, HostServices& services, BridgeTransport& transport,
         size_t worker_threads = 4);
  // Waits for the asynchronous commands in flight.
  ~Bridge();

  // Main thread. A call as JSON text, or framed with raw bytes.
  void invoke(std::string_view request_json, Reply reply);
  void invoke_framed(std::vector<uint8_t> frame, Reply reply);

  // Main thread. The page's bridge object now exists / the page went away.
  void page_ready();
  void page_gone();

  // Any thread. Sends a host event to every listener of the page.
  void emit(const std::string& event, const Json& payload);
  // Main thread. The window gained or lost focus.
  void focus_changed(bool focused);

 private:
  void dispatch(Result<BridgeRequest> request, Reply reply);
  CommandResult run_notification_command(const BridgeRequest& request);
  CommandContext make_context();
  void deliver(std::string message);  // main thread

  const CommandTable& table_;
  HostServices& services_;
  BridgeTransport& transport_;
  // Main-thread state: whether the page can take messages, and what waits for it.
  bool page_ready_ = false;
  std::deque<std::string> held_messages_;
  // Declared last so it is destroyed first: no worker outlives what it uses.
  std::unique_ptr<BridgeWorkers> workers_;
};

}  // namespace vm
