#pragma once
// The native command bridge between the page and the command table, apart from
// the window system: it decodes calls, runs main-thread commands in the order the
// page issued them and asynchronous ones on the workers, finishes every reply on
// the main thread, routes reply-channel messages and host events to the page, and
// keeps events back until the page's bridge object exists.
//
// Order: calls reach the host by more than one road (text calls as script
// messages, calls with bytes beside them), so the page numbers every call and a
// call waits here until the calls its page issued before it have arrived. A gap
// that stays open for kOrderGapMs (a call lost on its way) is given up on, so one
// lost call cannot stop the notebook.
//
// The page side (host/platform/gtk) defines window.__vellumark; messages to it
// are JSON objects:
//   {"kind":"event","event":NAME,"payload":VALUE}
//   {"kind":"channel","id":N,"message":VALUE}
//   {"kind":"focus","focused":BOOL}

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "bridge/bridge_codec.h"
#include "bridge/bridge_workers.h"
#include "bridge/command_table.h"

namespace vm {

// What the window system gives the bridge.
class BridgeTransport {
 public:
  virtual ~BridgeTransport() = default;
  // Runs `task` on the main thread soon; callable from any thread.
  virtual void post_to_main(std::function<void()> task) = 0;
  // Runs `task` on the main thread after `ms` milliseconds; main thread only.
  virtual void post_to_main_after(unsigned ms, std::function<void()> task) = 0;
  // Hands one JSON message to the page's bridge object (main thread only).
  virtual void send_to_page(const std::string& message) = 0;
  // Hands byte values to the page ahead of the reply that names them, by id (main
  // thread only). False when the page cannot take them this way.
  virtual bool send_parcel(uint64_t id, const std::vector<uint8_t>& bytes) {
    (void)id;
    (void)bytes;
    return false;
  }
};

inline constexpr unsigned kOrderGapMs = 2000;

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

  // Main thread. A call as JSON text, framed with raw bytes, or as JSON text with
  // its raw bytes beside it.
  void invoke(std::string_view request_json, Reply reply);
  void invoke_framed(std::vector<uint8_t> frame, Reply reply);
  void invoke_with_bytes(std::string_view request_json, std::vector<uint8_t> raw, Reply reply);

  // Main thread. The page's bridge object now exists, under the id its calls carry,
  // and says whether it takes byte values as parcels / the page went away.
  void page_ready(std::string page_id = {}, bool takes_parcels = false);
  void page_gone();

  // Any thread. Sends a host event to every listener of the page.
  void emit(const std::string& event, const Json& payload);
  // Main thread. The window gained or lost focus.
  void focus_changed(bool focused);

 private:
  void accept(Result<BridgeRequest> request, Reply reply);
  void run_in_order();
  void give_up_gap(uint64_t waiting_for, uint64_t generation);
  void dispatch(Result<BridgeRequest> request, Reply reply);
  void finish(CommandResult result, const Reply& reply);  // main thread
  std::string encode_for_page(CommandResult result,
                              std::vector<std::pair<uint64_t, Json::binary_t>>& parcels);
  CommandResult run_notification_command(const BridgeRequest& request);
  CommandContext make_context();
  void deliver(std::string message);  // main thread

  const CommandTable& table_;
  HostServices& services_;
  BridgeTransport& transport_;
  // Main-thread state: whether the page can take messages, and what waits for it.
  bool page_ready_ = false;
  std::deque<std::string> held_messages_;
  // Main-thread state: the page whose calls are put in order, the number of its
  // next call, and its calls that arrived ahead of a predecessor.
  std::string page_id_;
  uint64_t next_seq_ = 1;
  uint64_t order_generation_ = 0;
  uint64_t gap_timer_for_ = 0;  // the missing call a timer is out for
  std::map<uint64_t, std::pair<BridgeRequest, Reply>> waiting_calls_;
  // Read by the workers as they encode a reply.
  std::atomic<bool> page_takes_parcels_{false};
  std::atomic<uint64_t> next_parcel_id_{1};
  // Declared last so it is destroyed first: no worker outlives what it uses.
  std::unique_ptr<BridgeWorkers> workers_;
};

}  // namespace vm
