// The GTK shell with its page-side bridge in a real webview: what the page sees of
// host events sent before it listened, byte values both ways (beside the messages
// through the web-process extension, and on the base64 road without it), the order
// of calls that took different roads, reply channels and errors. Needs a display;
// skipped without one.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "app/run.h"
#include "bridge/bridge.h"
#include "bridge/content_security_policy.h"
#include "platform/gtk/gtk_shell.h"

namespace vm {
namespace {

// The page loads check.js from the same bundle. The "desktop-login" paragraph is only visible
// content.
const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>Shell test</title>
<script src="check.js"></script></head><body><p id="desktop-login">ready</p></body></html>)";

// Runs inside the webview. Each awaited step stores its outcome in results, and test_report hands
// them to the host, which then quits the loop. A thrown error is reported instead, so the host
// does not sit until the watchdog fires. The last-byte check mirrors the host's fill: 300000 * 7 =
// 2100000, and 2100000 & 255 = 32. The sums are 1 + 2 + 250 = 253, 255 + 1 = 256, and the
// two-element view 0 + 9 = 9.
const char* kCheck = R"JS(
(async () => {
  const bridge = window.__vellumark;
  const results = {};
  results.early = await new Promise((resolve) => bridge.listen('vm-test-early', resolve));
  const made = await bridge.invoke('test_bytes', { size: 300001 });
  const bytes = made.audioBytes;
  results.bytesOk = bytes instanceof Uint8Array && bytes.length === 300001 && bytes[300000] === ((300000 * 7) & 255);
  results.sum = await bridge.invoke('test_sum', { clip: { audioBytes: new Uint8Array([1, 2, 250]), clipId: 'c' } });
  results.sumFromArray = await bridge.invoke('test_sum', { clip: { audioBytes: [255, 1] } });
  const big = new Uint8Array(4000000);
  big[3999999] = 9;
  results.sumOfView = await bridge.invoke('test_sum', { clip: { audioBytes: big.subarray(3999998) } });
  // Issued without waiting: the one with bytes takes longer on its way, yet runs first.
  await Promise.all([
    bridge.invoke('test_log', { tag: 'with bytes', clip: { audioBytes: big } }),
    bridge.invoke('test_log', { tag: 'plain' }),
    bridge.invoke('test_log', { tag: 'with bytes again', clip: { audioBytes: big } }),
    bridge.invoke('test_log', { tag: 'plain again' }),
  ]);
  results.pageBytesHidden = typeof window.__vellumarkPageBytes === 'undefined';
  const messages = [];
  await bridge.invoke('test_stream', { onEvent: new bridge.Channel((m) => messages.push(m)) });
  results.channel = messages;
  results.unknown = await bridge.invoke('no_such_command', {}).then(() => 'resolved', (e) => e);
  results.hostEvent = await new Promise((resolve) => {
    bridge.listen('vm-test-late', resolve);
    bridge.invoke('test_emit', {});
  });
  await bridge.invoke('test_report', results);
})().catch((error) => window.__vellumark.invoke('test_report', { error: String(error) }));
)JS";

// Same role as PackedFile: keeps the bytes alive behind the borrowed asset pointers.
struct Packed {
  std::string path;
  std::vector<unsigned char> data;
  size_t size;
};

// Same packing as in the web asset tests, but at zlib level 6.
Packed pack(std::string path, const std::string& text) {
  uLongf n = compressBound(text.size());
  std::vector<unsigned char> out(n);
  compress2(out.data(), &n, reinterpret_cast<const Bytef*>(text.data()), text.size(), 6);
  out.resize(n);
  return {std::move(path), std::move(out), text.size()};
}

// Counts what took the road beside the messages.
class CountingTransport : public ShellTransport {
 public:
  using ShellTransport::ShellTransport;
  // Counts only the parcels the base transport reports as sent, so a failed send is not mistaken
  // for use of the side road.
  bool send_parcel(uint64_t id, const std::vector<uint8_t>& bytes) override {
    bool sent = ShellTransport::send_parcel(id, bytes);
    parcels += sent ? 1 : 0;
    return sent;
  }
  int parcels = 0;
};

// name becomes the instance suffix; extension selects whether the web-process extension carries
// bytes beside the messages.
struct Road {
  const char* name;
  bool extension;
};

class GtkShellRoads : public ::testing::TestWithParam<Road> {};

TEST_P(GtkShellRoads, PageBridgeCarriesEventsBytesChannelsAndErrors) {
  const Road road = GetParam();
  auto shell = make_gtk_shell();
  HostServices services;
  services.platform = shell.get();
  CommandTable table;
  Json report;
  // Assigned once the bridge exists, before the page loads; test_emit only runs after the page
  // calls it, so by then it points at bridge.
  Bridge* bridge_ptr = nullptr;
  // Fills byte i with i * 7 truncated to eight bits, so the page can check one far byte instead of
  // the whole buffer.
  table.add("test_bytes", CommandThread::Async, [](const Json& args, CommandContext&) {
    std::vector<uint8_t> bytes(args.value("size", size_t(0)));
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    return CommandResult(Json{{"audioBytes", bytes_to_json(std::move(bytes))}});
  });
  // bytes_from_json accepts both binary bytes and a plain array of values. The sum is an int, so
  // [255, 1] gives 256 with no wrap.
  table.add("test_sum", CommandThread::Main, [](const Json& args, CommandContext&) -> CommandResult {
    VM_TRY(clip, arg_object(args, "clip", "test_sum"));
    VM_TRY(bytes, bytes_from_json(clip["audioBytes"], "audioBytes", "test_sum"));
    int sum = 0;
    for (auto b : bytes) sum += b;
    return Json(sum);
  });
  std::vector<std::string> log;
  // Appends in the order the calls actually run on the main thread; the test compares that with
  // the order the page issued them.
  table.add("test_log", CommandThread::Main, [&](const Json& args, CommandContext&) {
    log.push_back(args.value("tag", ""));
    return CommandResult(Json(nullptr));
  });
  // Sends both messages on the page's Channel before returning. The page awaits the invoke and
  // expects both to have arrived, in order.
  table.add("test_stream", CommandThread::Async, [](const Json& args, CommandContext& ctx) -> CommandResult {
    auto channel = ctx.reply_channel(args, "onEvent");
    if (!channel) return fail("No channel.");
    channel->send(Json{{"event", "Started"}});
    channel->send(Json{{"event", "Finished"}});
    return Json(nullptr);
  });
  // Emits from a worker thread while the page is already listening, unlike the early emit.
  table.add("test_emit", CommandThread::Async, [&](const Json&, CommandContext&) {
    bridge_ptr->emit("vm-test-late", Json{{"from", "worker"}});
    return CommandResult(Json(nullptr));
  });
  // Keeps the page's results and quits, which lets run_event_loop return.
  table.add("test_report", CommandThread::Main, [&](const Json& args, CommandContext&) {
    report = args;
    shell->quit();
    return CommandResult(Json(nullptr));
  });

  std::vector<Packed> files = {pack("index.html", kPage), pack("check.js", kCheck)};
  std::vector<EmbeddedAsset> assets;
  for (auto& f : files) assets.push_back({f.path.c_str(), f.data.data(), f.data.size(), f.size});
  const std::string csp = content_security_policy("");
  CountingTransport transport(*shell);
  Bridge bridge(table, services, transport);
  // Must be set before the page can call test_emit.
  bridge_ptr = &bridge;

  // A per-process directory keeps parallel runs from sharing webview data; it is removed after the
  // loop.
  auto dir = std::filesystem::temp_directory_path() / ("vm-shell-test-" + std::to_string(::getpid()));
  // The lookup answers null for every name, so the defaults come only from main_window_settings.
  WindowSettings settings = main_window_settings([](const char*) -> const char* { return nullptr; });
  settings.data_dir = dir / "data";
  settings.cache_dir = dir / "cache";
  settings.page_bytes_extension = road.extension;
  ShellHooks hooks = desktop_hooks(bridge, assets, csp);
  int calls_with_bytes_beside = 0;
  // Takes the original hook by copy as inner, because this assignment overwrites
  // hooks.invoke_with_bytes. The wrapper counts calls whose bytes travelled beside the request.
  hooks.invoke_with_bytes = [&, inner = hooks.invoke_with_bytes](std::string request,
                                                                 std::vector<uint8_t> raw,
                                                                 std::function<void(std::string)> reply) {
    ++calls_with_bytes_beside;
    inner(std::move(request), std::move(raw), std::move(reply));
  };
  auto built = shell->build(settings, hooks);
  if (!built) GTEST_SKIP() << "no display: " << built.error();
  // Sent before the page exists: it must wait for the page and for a listener.
  bridge.emit("vm-test-early", Json{{"n", 1}});

  std::atomic<bool> finished{false};
  // Polls every 100 ms for at most 600 rounds, about 60 seconds. If the page never reported, it
  // posts quit to the main loop instead of calling it from this thread.
  std::thread watchdog([&] {
    for (int i = 0; i < 600 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!finished) shell->post_to_main([&] { shell->quit(); });
  });
  shell->run_event_loop();
  // Set after the loop returns so the watchdog stops; it is joined before the directory is
  // removed.
  finished = true;
  watchdog.join();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);

  ASSERT_FALSE(report.is_null()) << "the page never reported";
  ASSERT_FALSE(report.contains("error")) << report["error"];
  EXPECT_EQ(report["early"], (Json{{"n", 1}}));
  EXPECT_EQ(report["bytesOk"], true);
  EXPECT_EQ(report["sum"], 253);
  EXPECT_EQ(report["sumFromArray"], 256);
  EXPECT_EQ(report["sumOfView"], 9);
  // "with bytes" was issued first and takes longer to arrive, yet must run first; issue order
  // holds across both roads.
  EXPECT_EQ(log, (std::vector<std::string>{"with bytes", "plain", "with bytes again", "plain again"}));
  EXPECT_EQ(report["pageBytesHidden"], true);
  // With the extension, bytes must have gone beside the messages both ways; without it, never.
  if (road.extension) {
    EXPECT_GT(transport.parcels, 0) << "replies carried their bytes beside them";
    EXPECT_GT(calls_with_bytes_beside, 0) << "calls carried their bytes beside them";
  } else {
    EXPECT_EQ(transport.parcels, 0);
    EXPECT_EQ(calls_with_bytes_beside, 0);
  }
  EXPECT_EQ(report["channel"], (Json::array({{{"event", "Started"}}, {{"event", "Finished"}}})));
  EXPECT_EQ(report["unknown"], "Unknown command no_such_command.");
  EXPECT_EQ(report["hostEvent"], (Json{{"from", "worker"}}));
}

// Runs the test once per road, each named from Road::name.
INSTANTIATE_TEST_SUITE_P(BothRoads, GtkShellRoads,
                         ::testing::Values(Road{"BesideTheMessages", true}, Road{"Base64AndFrames", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vm
