/*
 * Runs page calls against the command table in the order the page issued them, and carries
 * replies, byte parcels, reply-channel messages and events back to the page. Each invoke entry
 * decodes a call and hands it to accept, which either dispatches it at once or parks it in
 * waiting_calls_ under its sequence number until run_in_order reaches it. give_up_gap skips a
 * number that never arrives. dispatch runs notification, unlisted and main-thread commands on the
 * spot and all others on the workers. Table results pass through encode_for_page, with parcels
 * sent on the main thread before the reply.
 */
#include "bridge/bridge.h"

#include "platform/platform.h"

namespace vm {

namespace {

// A reply channel the page created; messages reach the page on the main thread.
class PageReplyChannel : public ReplyChannel {
 public:
  PageReplyChannel(int64_t id, BridgeTransport& transport, std::function<void(std::string)> deliver)
      : id_(id), transport_(transport), deliver_(std::move(deliver)) {}

  // Callable from any thread. The message is encoded here, and the send is posted to the main
  // thread, where deliver holds it until the page is ready. The task keeps its own copy of
  // deliver_.
  void send(const Json& message) override {
    std::string text =
        "{\"kind\":\"channel\",\"id\":" + std::to_string(id_) + ",\"message\":" + encode_value(message) + "}";
    transport_.post_to_main(
        [deliver = deliver_, text = std::move(text)]() mutable { deliver(std::move(text)); });
  }

 private:
  int64_t id_;
  BridgeTransport& transport_;
  std::function<void(std::string)> deliver_;
};

}  // namespace

Bridge::Bridge(const CommandTable& table, HostServices& services, BridgeTransport& transport,
               size_t worker_threads)
    : table_(table),
      services_(services),
      transport_(transport),
      workers_(std::make_unique<BridgeWorkers>(worker_threads)) {}

Bridge::~Bridge() { workers_.reset(); }

void Bridge::invoke(std::string_view request_json, Reply reply) {
  accept(decode_request(request_json), std::move(reply));
}

void Bridge::invoke_framed(std::vector<uint8_t> frame, Reply reply) {
  accept(decode_framed_request(std::move(frame)), std::move(reply));
}

void Bridge::invoke_with_bytes(std::string_view request_json, std::vector<uint8_t> raw, Reply reply) {
  accept(decode_request_with_bytes(request_json, std::move(raw)), std::move(reply));
}

void Bridge::accept(Result<BridgeRequest> request, Reply reply) {
  // Calls without a place in the current page's order run as they come: unreadable
  // ones (to be refused), and calls of a page that is gone or never announced itself.
  if (!request.ok() || request->seq == 0 || page_id_.empty() || request->page != page_id_ ||
      request->seq < next_seq_) {
    dispatch(std::move(request), std::move(reply));
    return;
  }
  // Otherwise the call parks under its number, and run_in_order releases whatever has become
  // consecutive. Example: next_seq_ is 3 and calls 4 and 5 wait; when 3 arrives, it runs, then 4
  // and 5 run, and next_seq_ ends at 6.
  const uint64_t seq = request->seq;
  waiting_calls_.insert_or_assign(seq, std::pair{std::move(*request), std::move(reply)});
  run_in_order();
}

// The map is sorted, so begin() is the lowest waiting number; dispatch stops at the first number
// that is not next.
void Bridge::run_in_order() {
  while (!waiting_calls_.empty() && waiting_calls_.begin()->first == next_seq_) {
    auto call = std::move(waiting_calls_.begin()->second);
    waiting_calls_.erase(waiting_calls_.begin());
    ++next_seq_;
    dispatch(std::move(call.first), std::move(call.second));
  }
  // One timer per gap: it gives up on the missing call if it never comes.
  if (!waiting_calls_.empty() && gap_timer_for_ != next_seq_) {
    gap_timer_for_ = next_seq_;
    // The timer carries the number it waits for and the current generation. A timer from before a
    // page change, or for a gap already filled, does nothing when it fires.
    const uint64_t waiting_for = next_seq_, generation = order_generation_;
    transport_.post_to_main_after(kOrderGapMs,
                                  [this, waiting_for, generation] { give_up_gap(waiting_for, generation); });
  }
}

// Fires kOrderGapMs after a gap opened. If the page and the gap are unchanged, next_seq_ jumps to
// the lowest waiting number. Example: next_seq_ is 4 and calls 6 and 7 wait; 4 and 5 are given up,
// 6 and 7 run, and a late 4 or 5 then runs at once through accept because it is below next_seq_.
void Bridge::give_up_gap(uint64_t waiting_for, uint64_t generation) {
  if (generation != order_generation_ || next_seq_ != waiting_for || waiting_calls_.empty()) return;
  next_seq_ = waiting_calls_.begin()->first;
  run_in_order();
}

// The lookup requires the argument named `name` to be an object with an integer kChannelKey
// member, which becomes the channel id. Other shapes give null.
CommandContext Bridge::make_context() {
  return CommandContext{
      services_, [this](const Json& args, std::string_view name) -> std::shared_ptr<ReplyChannel> {
        if (!args.is_object()) return nullptr;
        auto it = args.find(std::string(name));
        if (it == args.end() || !it->is_object()) return nullptr;
        auto id = it->find(std::string(kChannelKey));
        if (id == it->end() || !id->is_number_integer()) return nullptr;
        return std::make_shared<PageReplyChannel>(id->get<int64_t>(), transport_,
                                                  [this](std::string text) { deliver(std::move(text)); });
      }};
}

// Decode errors and notification replies are encoded directly, so they never carry parcels.
// Main-thread and unlisted commands go through finish.
void Bridge::dispatch(Result<BridgeRequest> request, Reply reply) {
  if (!request.ok()) {
    reply(encode_reply(fail(request.error())));
    return;
  }
  if (request->command.starts_with("notification:")) {
    reply(encode_reply(run_notification_command(*request)));
    return;
  }
  const CommandSpec* entry = table_.find(request->command);
  if (!entry || entry->thread == CommandThread::Main) {
    auto ctx = make_context();
    finish(table_.run(request->command, request->args, ctx), reply);
    return;
  }
  // On the worker, the result is split into text and parcels. On the main thread, each parcel is
  // sent before the reply that names it, and a failed send turns the whole reply into an error.
  workers_->post([this, request = std::move(*request), reply = std::move(reply)]() mutable {
    auto ctx = make_context();
    // Encoding a large result is done here so the main thread only hands it over.
    std::vector<std::pair<uint64_t, Json::binary_t>> parcels;
    std::string text = encode_for_page(table_.run(request.command, request.args, ctx), parcels);
    transport_.post_to_main(
        [this, reply = std::move(reply), text = std::move(text), parcels = std::move(parcels)]() mutable {
          for (const auto& [id, bytes] : parcels) {
            if (!transport_.send_parcel(id, bytes)) {
              reply(encode_reply(fail("The result's bytes could not be handed to the page.")));
              return;
            }
          }
          reply(std::move(text));
        });
  });
}

// Workers call this, so the parcel flag and the id counter are atomics, and ids stay distinct
// across threads. With parcels off, byte values stay in the reply as trailing base64 lines. With
// parcels on, each byte value gets the next id.
std::string Bridge::encode_for_page(CommandResult result,
                                    std::vector<std::pair<uint64_t, Json::binary_t>>& parcels) {
  if (!page_takes_parcels_.load()) return encode_reply(result);
  auto split = encode_reply_with_parcels(std::move(result), [this] { return next_parcel_id_.fetch_add(1); });
  parcels = std::move(split.parcels);
  return std::move(split.text);
}

// Main-thread counterpart of the worker path: parcels go out before the reply text that refers to
// them, and the first failed send replaces the reply with an error.
void Bridge::finish(CommandResult result, const Reply& reply) {
  std::vector<std::pair<uint64_t, Json::binary_t>> parcels;
  std::string text = encode_for_page(std::move(result), parcels);
  for (const auto& [id, bytes] : parcels) {
    if (!transport_.send_parcel(id, bytes)) {
      reply(encode_reply(fail("The result's bytes could not be handed to the page.")));
      return;
    }
  }
  reply(std::move(text));
}

// The permission queries report false when there is no platform. For send, the arguments are
// checked first, and an absent body or group is sent as empty text.
CommandResult Bridge::run_notification_command(const BridgeRequest& request) {
  Platform* platform = services_.platform;
  const std::string& name = request.command;
  if (name == kNotificationPermissionCommand)
    return Json(platform && platform->notification_permission_granted());
  if (name == kNotificationRequestCommand)
    return Json(platform && platform->request_notification_permission());
  if (name == kNotificationSendCommand) {
    VM_TRY(title, arg_string(request.args, "title", name));
    VM_TRY(body, arg_optional_string(request.args, "body", name));
    VM_TRY(group, arg_optional_string(request.args, "group", name));
    if (!platform) return fail("Notifications are not available here.");
    auto sent = platform->send_notification(title, body.value_or(""), group.value_or(""));
    if (!sent) return fail(sent.error());
    return Json(nullptr);
  }
  return fail(unknown_command_error(name));
}

void Bridge::page_ready(std::string page_id, bool takes_parcels) {
  page_ready_ = true;
  page_takes_parcels_ = takes_parcels;
  // A new page numbers its calls from 1; calls of the old one still waiting run now.
  page_id_ = std::move(page_id);
  next_seq_ = 1;
  gap_timer_for_ = 0;
  // Bumping the generation disarms any gap timer still pending from the old page.
  ++order_generation_;
  // The old page's waiting calls run in ascending number order, regardless of gaps between them.
  auto stale = std::move(waiting_calls_);
  waiting_calls_.clear();
  for (auto& [seq, call] : stale) dispatch(std::move(call.first), std::move(call.second));
  while (!held_messages_.empty()) {
    std::string message = std::move(held_messages_.front());
    held_messages_.pop_front();
    transport_.send_to_page(message);
  }
}

// The page id and the ordering state stay as they are. Calls still waiting are released by their
// gap timer or by the next page_ready.
void Bridge::page_gone() {
  page_ready_ = false;
  page_takes_parcels_ = false;
}

void Bridge::deliver(std::string message) {
  if (page_ready_)
    transport_.send_to_page(message);
  else
    held_messages_.push_back(std::move(message));
}

// Encoded on the calling thread and delivered on the main thread, where it is held if the page is
// not ready.
void Bridge::emit(const std::string& event, const Json& payload) {
  std::string text =
      "{\"kind\":\"event\",\"event\":" + Json(event).dump() + ",\"payload\":" + encode_value(payload) + "}";
  transport_.post_to_main([this, text = std::move(text)]() mutable { deliver(std::move(text)); });
}

void Bridge::focus_changed(bool focused) {
  // Only the latest focus matters, so it is never held for a page that is not there.
  if (page_ready_)
    transport_.send_to_page(std::string("{\"kind\":\"focus\",\"focused\":") + (focused ? "true" : "false") +
                            "}");
}

}  // namespace vm
