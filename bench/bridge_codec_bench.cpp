// The host's share of carrying a two-minute stereo 48 kHz clip (23 MB) across the
// bridge: writing a reply that holds it, and reading a framed call that carries it.
#include <benchmark/benchmark.h>

#include "bridge/bridge_codec.h"

namespace {

constexpr size_t kClipBytes = 120 * 48000 * 2 * 2;

std::vector<uint8_t> clip() {
  std::vector<uint8_t> bytes(kClipBytes);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
  return bytes;
}

void BM_EncodeRecordingReply(benchmark::State& state) {
  vm::Json result = {
      {"audioBytes", vm::bytes_to_json(clip())}, {"contentType", "audio/wav"}, {"sampleRate", 48000}};
  vm::CommandResult reply(result);
  for (auto _ : state) benchmark::DoNotOptimize(vm::encode_reply(reply));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kClipBytes));
}
BENCHMARK(BM_EncodeRecordingReply)->Unit(benchmark::kMillisecond);

void BM_DecodeJournalFrame(benchmark::State& state) {
  vm::Json args = {{"productionTeam", "Hamlet"},
                   {"clip", {{"audioBytes", vm::bytes_to_json(clip())}, {"clipId", "c1"}}}};
  std::vector<uint8_t> frame = vm::encode_framed_request("journal_audio_clip", args);
  for (auto _ : state) benchmark::DoNotOptimize(vm::decode_framed_request(frame));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kClipBytes));
}
BENCHMARK(BM_DecodeJournalFrame)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
