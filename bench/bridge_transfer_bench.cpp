// A two-minute stereo 48 kHz clip (23 MB) through the real webview bridge in both
// directions: a recording result to the page, and a journal write to the host; plus
// the round trip of a small call. The page measures and reports; this prints the
// figures. Needs a display; without one it says so and exits 0.
//
// VM_BRIDGE_BYTES=base64 runs it without the web-process extension, on the
// fallback road (base64 replies, POSTed frames).
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/run.h"
#include "bridge/bridge.h"
#include "bridge/command_table.h"
#include "bridge/content_security_policy.h"
#include "platform/gtk/gtk_shell.h"

namespace {

constexpr size_t kClipBytes = 120 * 48000 * 2 * 2;

const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>bridge bench</title>
<script src="bench.js"></script></head><body>bridge bench</body></html>)";

const char* kScript = R"JS(
(async () => {
  const bridge = window.__vellumark;
  const runs = 5, size = )JS"
                      "23040000"
                      R"JS(;
  const toPage = [], toHost = [];
  let small = 0;
  const outgoing = new Uint8Array(size);
  for (let i = 0; i < size; i++) outgoing[i] = (i * 31 + (i >> 9)) & 255;
  for (let r = 0; r < runs; r++) {
    let t = performance.now();
    const result = await bridge.invoke('bench_recording_result', { size });
    const bytes = result.audioBytes;
    if (!(bytes instanceof Uint8Array) || bytes.length !== size) throw new Error('bad bytes to page');
    toPage.push(performance.now() - t);
    t = performance.now();
    const answer = await bridge.invoke('bench_journal_write', { clip: { audioBytes: outgoing, clipId: 'c' } });
    if (answer.length !== size) throw new Error('bad bytes to host');
    toHost.push(performance.now() - t);
  }
  const n = 200;
  let t = performance.now();
  for (let i = 0; i < n; i++) await bridge.invoke('bench_ping', {});
  small = (performance.now() - t) / n;
  await bridge.invoke('bench_report', { toPage, toHost, small });
})().catch((error) => window.__vellumark.invoke('bench_report', { error: String(error) }));
)JS";

// Counts the parcels the bridge hands to the page, to say which road the bytes took.
class CountingTransport : public vm::ShellTransport {
 public:
  using vm::ShellTransport::ShellTransport;
  bool send_parcel(uint64_t id, const std::vector<uint8_t>& bytes) override {
    bool sent = vm::ShellTransport::send_parcel(id, bytes);
    parcels += sent ? 1 : 0;
    return sent;
  }
  int parcels = 0;
};

struct Packed {
  std::string path;
  std::vector<unsigned char> data;
  size_t size;
};

Packed pack(std::string path, const std::string& text) {
  uLongf n = compressBound(text.size());
  std::vector<unsigned char> out(n);
  compress2(out.data(), &n, reinterpret_cast<const Bytef*>(text.data()), text.size(), 6);
  out.resize(n);
  return {std::move(path), std::move(out), text.size()};
}

void print_runs(const char* label, const vm::Json& runs) {
  double best = 1e18, sum = 0;
  for (const auto& r : runs) {
    best = std::min(best, r.get<double>());
    sum += r.get<double>();
  }
  std::printf("%-44s best %7.1f ms   mean %7.1f ms   (%zu runs)\n", label, best, sum / double(runs.size()),
              runs.size());
}

}  // namespace

int main() {
  auto shell = vm::make_gtk_shell();
  CountingTransport transport(*shell);
  vm::HostServices services;
  services.platform = shell.get();
  vm::CommandTable table;
  int status = 0;
  // The clip is made once: the figure is the bridge's, not the making of test data.
  // Each result copies it, as a recording result leaves the recorder's buffer.
  std::vector<uint8_t> clip(kClipBytes);
  for (size_t i = 0; i < clip.size(); ++i) clip[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
  table.add(
      "bench_recording_result", vm::CommandThread::Async,
      [&clip](const vm::Json& args, vm::CommandContext&) -> vm::CommandResult {
        if (args.value("size", size_t(0)) != clip.size()) return vm::fail("Unexpected clip size.");
        std::vector<uint8_t> bytes(clip.begin(), clip.end());
        return vm::Json{{"audioBytes", vm::bytes_to_json(std::move(bytes))}, {"contentType", "audio/wav"}};
      });
  table.add("bench_journal_write", vm::CommandThread::Main,
            [](const vm::Json& args, vm::CommandContext&) -> vm::CommandResult {
              VM_TRY(clip, vm::arg_object(args, "clip", "bench_journal_write"));
              VM_TRY(bytes, vm::bytes_from_json(clip["audioBytes"], "audioBytes", "bench_journal_write"));
              return vm::Json{{"length", bytes.size()}};
            });
  table.add("bench_ping", vm::CommandThread::Main,
            [](const vm::Json&, vm::CommandContext&) { return vm::CommandResult(vm::Json(nullptr)); });
  table.add("bench_report", vm::CommandThread::Main, [&](const vm::Json& args, vm::CommandContext&) {
    std::printf("bridge transfer of a %zu-byte clip (120 s, stereo, 48 kHz, 16-bit), bytes %s\n", kClipBytes,
                transport.parcels > 0 ? "beside the messages (web-process extension)"
                                      : "as base64 and POSTed frames");
    if (args.contains("error")) {
      std::printf("  failed in the page: %s\n", args["error"].get<std::string>().c_str());
      status = 0;  // a benchmark reports; it never fails the build
    } else {
      print_runs("  host -> page (recording result)", args["toPage"]);
      print_runs("  page -> host (journal write)", args["toHost"]);
      std::printf("%-44s %7.3f ms\n", "  small call round trip", args["small"].get<double>());
    }
    shell->quit();
    return vm::CommandResult(vm::Json(nullptr));
  });

  std::vector<Packed> files = {pack("index.html", kPage), pack("bench.js", kScript)};
  std::vector<vm::EmbeddedAsset> assets;
  for (auto& f : files) assets.push_back({f.path.c_str(), f.data.data(), f.data.size(), f.size});
  const std::string csp = vm::content_security_policy("");

  vm::Bridge bridge(table, services, transport);
  auto dir = std::filesystem::temp_directory_path() / ("vm-bridge-bench-" + std::to_string(::getpid()));
  vm::WindowSettings settings = vm::main_window_settings([](const char*) -> const char* { return nullptr; });
  settings.data_dir = dir / "data";
  settings.cache_dir = dir / "cache";
  const char* road = std::getenv("VM_BRIDGE_BYTES");
  settings.page_bytes_extension = !(road && std::string(road) == "base64");
  auto built = shell->build(settings, vm::desktop_hooks(bridge, assets, csp));
  if (!built) {
    std::printf("bridge transfer: skipped (%s)\n", built.error().c_str());
    return 0;
  }
  shell->run_event_loop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}
