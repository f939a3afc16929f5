/*
 * Turns page calls into command-table runs and carries replies, reply-channel messages and host
 * events back to the page. invoke and invoke_framed decode a call, and dispatch picks where it
 * runs: decode errors, notification commands and main-thread commands finish at once, while other
 * listed commands run on the workers and post their encoded reply to the main thread. Messages for
 * the page pass through deliver, which queues them in held_messages_ while page_ready_ is false;
 * page_ready flushes that queue oldest first. Focus changes bypass the queue.
 */
#include "bridge.h"

#include "platform/platform.h"

namespace vm {

namespace {

// A reply channel the page created; messages reach the page on the main thread.
class PageReplyChannel : public ReplyChannel {
 public:
  PageReplyChannel(int64_t id, BridgeTransport& transport, std::function<void(std::string)> deliver)
      : id_(id), transport_(transport), deliver_(std::move(deliver)) {}

  // Callable from a worker thread. The message is encoded here and its delivery is posted to the
  // main thread, where deliver holds it if the page is not ready. The task captures a copy of
  // deliver_, not the channel itself.
  void send(const Json& message) override {
    std::string text = "{\"kind\":\"channel\",\"id\":" + std::to_string(id_) +
                       ",\"message\":" + encode_value(message) + "}";
    transport_.post_to_main([deliver = deliver_, text = std::move(text)]() mutable { deliver(std::move(text)); });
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

// Destroying the workers first is how the destructor waits for asynchronous commands in flight
// before the remaining members go.
Bridge::~Bridge() { workers_.reset(); }

void Bridge::invoke(std::string_view request_json, Reply reply) {
  dispatch(decode_request(request_json), std::move(reply));
}

void Bridge::invoke_framed(std::vector<uint8_t> frame, Reply reply) {
  dispatch(decode_framed_request(std::move(frame)), std::move(reply));
}

// Each command gets the host services and a lookup that turns one argument into a reply channel.
// The argument named `name` must be an object whose kChannelKey member is an integer, and that
// integer becomes the channel id. Any other shape gives null, so a command can treat the channel
// as optional.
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

// A call that failed to decode is answered with its error at once. Notification names are checked
// before the table, so the table never sees that prefix. Commands the table does not list also run
// here on the main thread, and their reply comes from table_.run like any other.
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
    reply(encode_reply(table_.run(request->command, request->args, ctx)));
    return;
  }
  // The request and reply move into the worker task, which runs and encodes the command. Only the
  // finished text crosses back, so Reply is called on the main thread.
  workers_->post([this, request = std::move(*request), reply = std::move(reply)]() mutable {
    auto ctx = make_context();
    // Encoding a large result is done here so the main thread only hands it over.
    std::string text = encode_reply(table_.run(request.command, request.args, ctx));
    transport_.post_to_main([reply = std::move(reply), text = std::move(text)]() mutable { reply(std::move(text)); });
  });
}

// The permission queries report false when there is no platform. For send, the arguments are
// checked before the platform, so a missing title fails on its arguments even where notifications
// are unavailable. An absent body or group is sent as empty text.
CommandResult Bridge::run_notification_command(const BridgeRequest& request) {
  Platform* platform = services_.platform;
  const std::string& name = request.command;
  if (name == kNotificationPermissionCommand) return Json(platform && platform->notification_permission_granted());
  if (name == kNotificationRequestCommand) return Json(platform && platform->request_notification_permission());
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

// Held messages go out oldest first, ahead of anything later, since deliver now sends straight
// through.
void Bridge::page_ready() {
  page_ready_ = true;
  while (!held_messages_.empty()) {
    std::string message = std::move(held_messages_.front());
    held_messages_.pop_front();
    transport_.send_to_page(message);
  }
}

void Bridge::page_gone() { page_ready_ = false; }

void Bridge::deliver(std::string message) {
  if (page_ready_) transport_.send_to_page(message);
  else held_messages_.push_back(std::move(message));
}

void Bridge::emit(const std::string& event, const Json& payload) {
  std::string text = "{\"kind\":\"event\",\"event\":" + Json(event).dump() + ",\"payload\":" + encode_value(payload) + "}";
  transport_.post_to_main([this, text = std::move(text)]() mutable { deliver(std::move(text)); });
}

void Bridge::focus_changed(bool focused) {
  // Only the latest focus matters, so it is never held for a page that is not there.
  if (page_ready_) transport_.send_to_page(std::string("{\"kind\":\"focus\",\"focused\":") + (focused ? "true" : "false") + "}");
}

}  // namespace vm
