/*
 * Drives Bridge through the fixture's command table and FakeTransport, which queues tasks posted
 * to the main thread and runs them only when the test pumps. Timers fire only on run_timers, so
 * hold-back timeouts are under the test's control. Replies arrive as text; parse_reply rebuilds
 * them the way the page does, turning each byte placeholder into the base64 line it indexes. The
 * fixture's commands record which thread they ran on, echo or sum bytes, or stream channel
 * messages. The codec tests work on base64 and framed requests without any bridge.
 */
#include "bridge/bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/platform.h"

namespace vm {
namespace {

// A reply as the page reads it: the JSON text, then one base64 line per byte value.
Json parse_reply(const std::string& text) {
  // The first line is the JSON. With no newline, cut is npos, the whole text is parsed and the
  // loop is skipped.
  size_t cut = text.find('\n');
  Json reply = Json::parse(text.substr(0, cut));
  std::vector<std::string> segments;
  while (cut != std::string::npos) {
    size_t next = text.find('\n', cut + 1);
    // Each segment is the text between two newlines; the last one runs to the end of the text.
    segments.push_back(text.substr(cut + 1, next == std::string::npos ? std::string::npos : next - cut - 1));
    cut = next;
  }
  std::function<void(Json&)> revive = [&](Json& v) {
    // Only an object whose single key is $vmBytes with an unsigned number counts as a placeholder;
    // the number indexes the segments. For example, {"$vmBytes":1} becomes the second base64 line,
    // and at() throws if that line is missing.
    if (v.is_object() && v.size() == 1 && v.contains("$vmBytes") && v["$vmBytes"].is_number_unsigned()) {
      v = Json{{"base64", segments.at(v["$vmBytes"].get<size_t>())}};
      return;
    }
    // Anything else is searched recursively for placeholders inside it.
    if (v.is_object() || v.is_array())
      for (auto& item : v) revive(item);
  };
  revive(reply);
  return reply;
}

// The main loop of a test: tasks posted from any thread run when the test pumps.
class FakeTransport : public BridgeTransport {
 public:
  // Workers call this from their own threads, so the queue is locked; the notify wakes a
  // pump_until that is waiting.
  void post_to_main(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    posted_.notify_all();
  }
  // Every message is parsed, so a message that is not JSON throws inside the test.
  void send_to_page(const std::string& message) override { page.push_back(Json::parse(message)); }
  // Timers run only when the test says time has passed.
  void post_to_main_after(unsigned ms, std::function<void()> task) override {
    timers.emplace_back(ms, std::move(task));
  }
  void run_timers() {
    // The list is moved out before anything runs, so a task that sets a new timer puts it in the
    // emptied list and it waits for the next run_timers.
    auto due = std::move(timers);
    timers.clear();
    for (auto& [ms, task] : due) task();
  }
  // With takes_parcels false, this reports a refused parcel and records nothing.
  bool send_parcel(uint64_t id, const std::vector<uint8_t>& bytes) override {
    if (!takes_parcels) return false;
    parcels.emplace_back(id, bytes);
    return true;
  }

  // Runs posted tasks until `done` holds or two seconds pass.
  bool pump_until(const std::function<bool()>& done) {
    // One deadline covers the whole loop, so the total wait stays at two seconds however many
    // batches run.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!done()) {
      std::vector<std::function<void()>> batch;
      {
        std::unique_lock lock(mutex_);
        // On timeout it returns done() instead of false, since the last batch may have satisfied
        // it.
        if (!posted_.wait_until(lock, deadline, [&] { return !tasks_.empty(); })) return done();
        // The batch is swapped out so tasks run without the lock held; tasks that post more tasks
        // cannot deadlock and are picked up on the next round.
        batch.swap(tasks_);
      }
      for (auto& task : batch) task();
    }
    return true;
  }
  // Runs until the queue is empty, giving up after two seconds.
  void pump() {
    pump_until([&] {
      std::lock_guard lock(mutex_);
      return tasks_.empty();
    });
  }

  // Every message sent to the page, parsed, in sending order.
  std::vector<Json> page;
  // Pending delayed tasks with their delays; the delay is stored but ignored.
  std::vector<std::pair<unsigned, std::function<void()>>> timers;
  bool takes_parcels = true;
  // Each parcel sent, as its id and its bytes.
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> parcels;

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  std::vector<std::function<void()>> tasks_;
};

// Records notifications instead of showing them; granted answers both permission queries.
class FakePlatform : public Platform {
 public:
  void focus_main_window() override {}
  void leave_full_screen() override {}
  void restart_app() override {}
  void activate_app() override {}
  Status open_url(const std::string&) override { return ok_status(); }
  Status open_sound_settings() override { return ok_status(); }
  bool notification_permission_granted() override { return granted; }
  bool request_notification_permission() override { return granted; }
  Status send_notification(const std::string& title, const std::string& body,
                           const std::string& group) override {
    sent.push_back({title, body, group});
    return ok_status();
  }
  bool granted = true;
  std::vector<std::vector<std::string>> sent;
};

struct BridgeFixture : ::testing::Test {
  // services carries a pointer to this fixture's platform, which the notification commands use.
  BridgeFixture() {
    services.platform = &platform;
    // Returns its arguments unchanged and records its thread, to show that main commands run on
    // the caller's thread.
    table.add("echo_main", CommandThread::Main, [this](const Json& args, CommandContext&) -> CommandResult {
      main_thread_seen = std::this_thread::get_id();
      return args;
    });
    table.add("needs_team", CommandThread::Main, [](const Json& args, CommandContext&) -> CommandResult {
      // When arg_string fails, its error sentence becomes the reply's error, as the needs_team
      // cases check.
      VM_TRY(team, arg_string(args, "productionTeam", "needs_team"));
      return Json(team);
    });
    table.add("slow_async", CommandThread::Async, [this](const Json& args, CommandContext&) -> CommandResult {
      async_thread_seen = std::this_thread::get_id();
      // sleepMs sets how long the worker holds on, which the ordering test uses to make one call
      // finish after another.
      std::this_thread::sleep_for(std::chrono::milliseconds(args.value("sleepMs", 0)));
      return Json(args.value("tag", ""));
    });
    table.add("make_bytes", CommandThread::Async, [](const Json& args, CommandContext&) -> CommandResult {
      std::vector<uint8_t> bytes(static_cast<size_t>(args.value("size", 0)));
      // Byte i is i*7 cut to eight bits, so size 5 gives 0, 7, 14, 21, 28.
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
      return Json{{"audioBytes", bytes_to_json(std::move(bytes))}, {"contentType", "audio/wav"}};
    });
    table.add("count_bytes", CommandThread::Main, [](const Json& args, CommandContext&) -> CommandResult {
      VM_TRY(clip, arg_object(args, "clip", "count_bytes"));
      // Returns length and sum, so {1, 2, 3, 250} gives length 4 and sum 256.
      VM_TRY(bytes, bytes_from_json(clip.value("audioBytes", Json()), "audioBytes", "count_bytes"));
      uint64_t sum = 0;
      for (auto b : bytes) sum += b;
      return Json{{"length", bytes.size()}, {"sum", sum}};
    });
    table.add("log", CommandThread::Main, [this](const Json& args, CommandContext&) -> CommandResult {
      ran.push_back(args.value("tag", ""));
      return Json(nullptr);
    });
    table.add("bytes_main", CommandThread::Main, [](const Json&, CommandContext&) -> CommandResult {
      // Two byte values, one nested in an array, to check how placeholders are numbered and
      // ordered.
      return Json{{"a", Json::binary({1, 2})}, {"b", Json::array({Json::binary({3})})}};
    });
    table.add("stream", CommandThread::Async, [](const Json& args, CommandContext& ctx) -> CommandResult {
      // A missing or malformed onEvent leaves no channel, so the command fails with "No channel.".
      auto channel = ctx.reply_channel(args, "onEvent");
      if (!channel) return fail("No channel.");
      channel->send(Json{{"event", "Started"}});
      channel->send(Json{{"event", "Finished"}});
      return Json(nullptr);
    });
  }

  // If no reply comes within the pump's two seconds, a failed expectation is recorded and an empty
  // Json is returned.
  Json call(const std::string& request) {
    std::optional<Json> reply;
    bridge.invoke(request, [&](std::string text) { reply = parse_reply(text); });
    EXPECT_TRUE(transport.pump_until([&] { return reply.has_value(); })) << request;
    return reply.value_or(Json());
  }

  FakeTransport transport;
  FakePlatform platform;
  HostServices services;
  CommandTable table;
  std::thread::id main_thread_seen, async_thread_seen;
  std::vector<std::string> ran;
  // Declared last, so the table, services and transport it holds references to are built before it
  // and destroyed after it.
  Bridge bridge{table, services, transport, 3};
};

TEST_F(BridgeFixture, RepliesCarryResultsAndErrorSentences) {
  struct Case {
    const char* request;
    Json reply;
  } cases[] = {
      {R"({"command":"echo_main","args":{"a":1}})", {{"ok", {{"a", 1}}}}},
      {R"({"command":"echo_main"})", {{"ok", Json::object()}}},
      {R"({"command":"needs_team","args":{"productionTeam":"Hamlet"}})", {{"ok", "Hamlet"}}},
      {R"({"command":"needs_team","args":{}})",
       {{"error", "Command needs_team is missing its argument productionTeam."}}},
      {R"({"command":"needs_team","args":{"productionTeam":7}})",
       {{"error", "Command needs_team needs its argument productionTeam as a string."}}},
      {R"({"command":"no_such_thing","args":{}})", {{"error", "Unknown command no_such_thing."}}},
      {R"({"command":"echo_main","args":[1]})",
       {{"error", "Command echo_main needs its arguments as a JSON object."}}},
      {R"({"args":{}})", {{"error", "The native command request does not name a command."}}},
      {R"(not json)", {{"error", "The native command request is not valid JSON."}}},
  };
  // Each reply is parsed and compared whole, so an extra key would fail too.
  for (const auto& c : cases) EXPECT_EQ(call(c.request), c.reply) << c.request;
}

TEST_F(BridgeFixture, MainCommandsRunInlineAndAsyncOnesOnWorkersFinishingOnMain) {
  std::optional<std::string> reply;
  bridge.invoke(R"({"command":"echo_main","args":{}})", [&](std::string text) { reply = text; });
  // No pumping happens here; the reply is already in place when invoke returns.
  EXPECT_TRUE(reply.has_value()) << "a main-thread command answers before invoke returns";
  EXPECT_EQ(main_thread_seen, std::this_thread::get_id());

  std::thread::id replied_on;
  bridge.invoke(R"({"command":"slow_async","args":{"tag":"x"}})",
                [&](std::string) { replied_on = std::this_thread::get_id(); });
  // The async reply comes only once the posted completion task is pumped on this thread.
  EXPECT_TRUE(transport.pump_until([&] { return replied_on != std::thread::id(); }));
  EXPECT_NE(async_thread_seen, std::this_thread::get_id());
  EXPECT_EQ(replied_on, std::this_thread::get_id()) << "async replies are finished on the main thread";
}

TEST_F(BridgeFixture, AsyncCommandsOverlapAndAnswerInCompletionOrder) {
  std::vector<std::string> order;
  bridge.invoke(R"({"command":"slow_async","args":{"tag":"slow","sleepMs":300}})",
                [&](std::string text) { order.push_back(Json::parse(text)["ok"]); });
  bridge.invoke(R"({"command":"slow_async","args":{"tag":"fast","sleepMs":0}})",
                [&](std::string text) { order.push_back(Json::parse(text)["ok"]); });
  // A main command is not held up behind the slow async one.
  EXPECT_EQ(call(R"({"command":"echo_main","args":{"n":1}})")["ok"]["n"], 1);
  // Both async replies arrive during pumping while the echo call's reply is taken in between.
  EXPECT_TRUE(transport.pump_until([&] { return order.size() == 2; }));
  EXPECT_EQ(order, (std::vector<std::string>{"fast", "slow"}));
}

TEST_F(BridgeFixture, BytesLeaveAsBase64AndArriveFromAFrame) {
  // No page_ready has been sent, so bytes go out as base64 lines and parse_reply revives them.
  Json reply = call(R"({"command":"make_bytes","args":{"size":5}})");
  EXPECT_EQ(reply["ok"]["audioBytes"],
            (Json{{"base64", base64_encode(std::vector<uint8_t>{0, 7, 14, 21, 28})}}));
  EXPECT_EQ(reply["ok"]["contentType"], "audio/wav");
  // Two byte values, in the order their placeholders name.
  std::string text = encode_reply(
      CommandResult(Json{{"first", Json::binary({1})}, {"second", Json::array({Json::binary({2, 2})})}}));
  // Placeholders are numbered in the order the values appear, 0 for first and 1 for second, and
  // each picks its own line.
  Json parsed = parse_reply(text);
  EXPECT_EQ(parsed["ok"]["first"]["base64"], "AQ==");
  EXPECT_EQ(parsed["ok"]["second"][0]["base64"], "AgI=");

  Json args = {{"clip", {{"audioBytes", Json::binary({1, 2, 3, 250})}, {"clipId", "c1"}}}};
  // In a frame the bytes travel raw after the JSON, so count_bytes sees 1+2+3+250 = 256 over
  // length 4.
  std::vector<uint8_t> frame = encode_framed_request("count_bytes", args);
  std::optional<Json> framed;
  bridge.invoke_framed(frame, [&](std::string text) { framed = Json::parse(text); });
  ASSERT_TRUE(framed.has_value());
  EXPECT_EQ((*framed)["ok"], (Json{{"length", 4}, {"sum", 256}}));
  // Two byte values in one frame are each read from their own place.
  Json two = {{"a", Json::binary({5, 6})}, {"b", Json::binary({7})}};
  // The round trip must give back equal args, each binary value read from its own offset.
  auto decoded = decode_framed_request(encode_framed_request("x", two));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->args, two);

  // vellumark-cmd and the documented wire form: an array of integers.
  EXPECT_EQ(call(R"({"command":"count_bytes","args":{"clip":{"audioBytes":[255,1]}}})")["ok"]["sum"], 256);
  // 255+1 gives 256 on the array form above, while an element of 256 does not fit a byte and is
  // refused.
  EXPECT_EQ(call(R"({"command":"count_bytes","args":{"clip":{"audioBytes":[256]}}})")["error"],
            "Command count_bytes needs its argument audioBytes as bytes.");
}

TEST_F(BridgeFixture, BytesGoBesideTheReplyAsParcelsBeforeIt) {
  // The second argument turns on parcels for page "p"; with false, as for "q" below, bytes go as
  // base64.
  bridge.page_ready("p", true);
  // From a worker and from the main thread alike; every parcel is out before its reply.
  size_t parcels_at_reply = 0;
  std::optional<Json> reply;
  bridge.invoke(R"({"command":"make_bytes","args":{"size":5}})", [&](std::string text) {
    reply = Json::parse(text);
    parcels_at_reply = transport.parcels.size();
  });
  ASSERT_TRUE(transport.pump_until([&] { return reply.has_value(); }));
  // The parcel is sent before the reply callback runs, even though the bytes were made on a
  // worker.
  ASSERT_EQ(parcels_at_reply, 1u);
  EXPECT_EQ(transport.parcels[0].second, (std::vector<uint8_t>{0, 7, 14, 21, 28}));
  // The reply carries only a reference to the parcel's id in place of the bytes.
  EXPECT_EQ((*reply)["ok"]["audioBytes"], (Json{{"$vmBytes", {{"parcel", transport.parcels[0].first}}}}));
  EXPECT_EQ((*reply)["ok"]["contentType"], "audio/wav");

  Json two = call(R"({"command":"bytes_main"})");
  // bytes_main adds two parcels, one for each byte value, to the one already sent.
  ASSERT_EQ(transport.parcels.size(), 3u);
  EXPECT_EQ(two["ok"]["a"]["$vmBytes"]["parcel"], transport.parcels[1].first);
  EXPECT_EQ(two["ok"]["b"][0]["$vmBytes"]["parcel"], transport.parcels[2].first);
  EXPECT_EQ(transport.parcels[2].second, (std::vector<uint8_t>{3}));
  EXPECT_NE(transport.parcels[1].first, transport.parcels[0].first) << "parcel ids are never reused";

  // A page that cannot take a parcel gets an error sentence, not a reply naming bytes it never gets.
  transport.takes_parcels = false;
  // A refused parcel turns the whole reply into this error.
  EXPECT_EQ(call(R"({"command":"bytes_main"})")["error"],
            "The result's bytes could not be handed to the page.");
  // A page without the parcel road gets base64.
  bridge.page_ready("q", false);
  // After switching to page "q" without parcels, the same command comes back as base64.
  EXPECT_EQ(call(R"({"command":"bytes_main"})")["ok"]["a"], (Json{{"base64", "AQI="}}));
}

// The bytes are passed beside the JSON, and [offset, length] in the placeholder picks them out.
TEST_F(BridgeFixture, CallsWithBytesBesideTheirTextAreRead) {
  std::string json = R"({"command":"count_bytes","args":{"clip":{"audioBytes":{"$vmBytes":[0,3]}}}})";
  std::optional<Json> reply;
  // [0,3] over {1, 2, 250} takes all three bytes, giving sum 253.
  bridge.invoke_with_bytes(json, {1, 2, 250}, [&](std::string text) { reply = Json::parse(text); });
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)["ok"], (Json{{"length", 3}, {"sum", 253}}));
  bridge.invoke_with_bytes(json, {1}, [&](std::string text) { reply = Json::parse(text); });
  // With one byte given, [0,3] runs past the end and is refused.
  EXPECT_EQ((*reply)["error"], "The native command request has a byte value outside its frame.");
}

// Numbered main-thread calls of the current page run in seq order; a call that arrives early is
// held until the ones before it have run.
TEST_F(BridgeFixture, MainThreadCallsRunInTheOrderThePageIssuedThem) {
  auto send = [&](const std::string& page, int seq, const std::string& tag) {
    bridge.invoke(Json{{"command", "log"}, {"args", {{"tag", tag}}}, {"page", page}, {"seq", seq}}.dump(),
                  [](std::string) {});
  };
  bridge.page_ready("p", false);
  // The third and second overtook the first on their way.
  send("p", 3, "third");
  // Neither 3 nor 2 may run before 1 has run.
  send("p", 2, "second");
  EXPECT_TRUE(ran.empty());
  send("p", 1, "first");
  // Arriving 1 releases 2 and 3 behind it at once.
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "third"}));

  // A call that never comes is given up on after a while, and the order goes on from there.
  send("p", 5, "fifth");
  send("p", 7, "seventh");
  // 5 waits for 4, and 7 waits for 4 and 6.
  EXPECT_EQ(ran.size(), 3u);
  // Firing the timers gives up on 4, so 5 runs; 7 still waits for 6.
  transport.run_timers();
  EXPECT_EQ(ran.back(), "fifth");
  send("p", 6, "sixth");
  // 6 arrives, so 6 and then 7 run.
  EXPECT_EQ(ran.back(), "seventh");
  send("p", 4, "fourth, too late");
  // 4 is past the point already reached, so it runs as soon as it arrives.
  EXPECT_EQ(ran.back(), "fourth, too late") << "a late call still runs";

  // Calls of another page, or without a number, are not held.
  send("old-page", 40, "old");
  // Without page and seq the call skips the ordering and runs at once.
  bridge.invoke(R"({"command":"log","args":{"tag":"unnumbered"}})", [](std::string) {});
  EXPECT_EQ(ran.back(), "unnumbered");
  EXPECT_EQ(ran[ran.size() - 2], "old");
  // A new page starts counting again and releases what the old one left waiting.
  send("p", 10, "left waiting");
  // page_ready for a new page flushes the waiting 10 of page "p", and numbering restarts for "n".
  bridge.page_ready("n", false);
  EXPECT_EQ(ran.back(), "left waiting");
  send("n", 1, "new page");
  EXPECT_EQ(ran.back(), "new page");
}

TEST_F(BridgeFixture, EventsWaitForThePageAndThenArriveInOrder) {
  // Events emitted before page_ready are kept, not sent.
  bridge.emit("vellumark-invite-link", Json{{"token", "abc"}, {"url", "vellumark://invite/abc"}});
  bridge.emit("vellumark-audio-settings", nullptr);
  transport.pump();
  EXPECT_TRUE(transport.page.empty());
  bridge.page_ready();
  // page_ready sends the kept events in emission order.
  ASSERT_EQ(transport.page.size(), 2u);
  EXPECT_EQ(transport.page[0], (Json{{"kind", "event"},
                                     {"event", "vellumark-invite-link"},
                                     {"payload", {{"token", "abc"}, {"url", "vellumark://invite/abc"}}}}));
  EXPECT_EQ(transport.page[1]["event"], "vellumark-audio-settings");

  // A reload: events wait again; focus changes of a missing page are dropped.
  bridge.page_gone();
  // Focus changes while no page is ready are dropped, not kept like events.
  bridge.focus_changed(false);
  bridge.emit("vellumark-third-party-notices", "# Notices");
  transport.pump();
  EXPECT_EQ(transport.page.size(), 2u);
  bridge.page_ready();
  bridge.focus_changed(true);
  // The kept event goes first, then the focus message sent after the page came back.
  ASSERT_EQ(transport.page.size(), 4u);
  EXPECT_EQ(transport.page[2]["payload"], "# Notices");
  EXPECT_EQ(transport.page[3], (Json{{"kind", "focus"}, {"focused", true}}));
}

TEST_F(BridgeFixture, ReplyChannelMessagesReachThePageBeforeTheReply) {
  bridge.page_ready();
  std::optional<Json> reply;
  size_t messages_at_reply = 0;
  // The channel id 12 comes from the $vmChannel value and is repeated in every channel message.
  bridge.invoke(R"({"command":"stream","args":{"onEvent":{"$vmChannel":12}}})", [&](std::string text) {
    reply = Json::parse(text);
    messages_at_reply = transport.page.size();
  });
  ASSERT_TRUE(transport.pump_until([&] { return reply.has_value(); }));
  EXPECT_EQ((*reply)["ok"], nullptr);
  // Both channel messages reached the page before the reply callback ran.
  EXPECT_EQ(messages_at_reply, 2u);
  EXPECT_EQ(transport.page[0], (Json{{"kind", "channel"}, {"id", 12}, {"message", {{"event", "Started"}}}}));
  // A plain number is not a channel reference, so the command fails.
  EXPECT_EQ(call(R"({"command":"stream","args":{"onEvent":5}})")["error"], "No channel.");
}

TEST_F(BridgeFixture, NotificationServiceGoesThroughThePlatform) {
  // The fixture's table never adds these notification commands, yet they are answered, going
  // through FakePlatform.
  EXPECT_EQ(call(R"({"command":"notification:is_permission_granted"})")["ok"], true);
  EXPECT_EQ(
      call(R"({"command":"notification:send","args":{"title":"Lighting","body":"Cue 4","group":"t1"}})"),
      (Json{{"ok", nullptr}}));
  ASSERT_EQ(platform.sent.size(), 1u);
  EXPECT_EQ(platform.sent[0], (std::vector<std::string>{"Lighting", "Cue 4", "t1"}));
  EXPECT_EQ(call(R"({"command":"notification:send","args":{"body":"x"}})")["error"],
            "Command notification:send is missing its argument title.");
  platform.granted = false;
  // With granted false the request reports false.
  EXPECT_EQ(call(R"({"command":"notification:request_permission"})")["ok"], false);
  // Only the listed notification commands exist; any other name is unknown.
  EXPECT_EQ(call(R"({"command":"notification:delete_all"})")["error"],
            "Unknown command notification:delete_all.");
}

TEST(BridgeCodec, Base64RoundTripsEveryLength) {
  // Lengths 0 to 69 cover all three remainders modulo 3, so every padding case is checked, and the
  // text length must always be a multiple of four.
  for (size_t n = 0; n < 70; ++n) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(255 - i * 13);
    std::string text = base64_encode(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    auto back = base64_decode(text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, bytes) << n;
  }
  EXPECT_EQ(base64_encode(std::vector<uint8_t>{'M', 'a'}), "TWE=");
  // '!' is outside the base64 alphabet, so decoding fails.
  EXPECT_FALSE(base64_decode("TW!=").ok());
}

TEST(BridgeCodec, MalformedFramesAreRefusedNotRead) {
  // A frame is a decimal length line for the JSON, a newline, the JSON itself, then the raw bytes.
  auto frame = [](std::string head, std::string json, std::string raw) {
    std::string all = head + json + raw;
    return std::vector<uint8_t>(all.begin(), all.end());
  };
  std::string ok_json = R"({"command":"x","args":{"b":{"$vmBytes":[1,2]}}})";
  auto good = decode_framed_request(frame(std::to_string(ok_json.size()) + "\n", ok_json, "abcd"));
  ASSERT_TRUE(good.ok());
  // [1,2] means offset 1 and length 2, so "abcd" gives 'b' and 'c'.
  EXPECT_EQ(good->args["b"], Json::binary({'b', 'c'}));

  struct Case {
    std::string head, json, raw, error;
  } cases[] = {
      {"", ok_json, "abcd", "The native command request frame has no length line."},
      {"12x\n", ok_json, "abcd", "The native command request frame has no length line."},
      {"9999\n", ok_json, "abcd", "The native command request frame is truncated."},
      {std::to_string(ok_json.size()) + "\n", ok_json, "ab",
       "The native command request has a byte value outside its frame."},
      {"43\n", R"({"command":"x","args":{"b":{"$vmBytes":1}}})", "",
       "The native command request has a malformed byte value."},
  };
  for (const auto& c : cases) {
    auto result = decode_framed_request(frame(c.head, c.json, c.raw));
    // Each case must fail with its exact error sentence.
    ASSERT_FALSE(result.ok()) << c.head << c.json;
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST(BridgeCodec, PlaceholderTextInsideStringsIsLeftAlone) {
  Json value = {{"note", R"({"$vmBytes":0})"}, {"bytes", Json::binary({9})}};
  // Binary values are replaced by a $vmBytes object holding base64 inline, while a string that
  // merely reads like a placeholder stays a string.
  Json decoded = Json::parse(encode_value(value));
  EXPECT_EQ(decoded["note"], R"({"$vmBytes":0})");
  EXPECT_EQ(decoded["bytes"], (Json{{"$vmBytes", "CQ=="}}));
}

}  // namespace
}  // namespace vm
