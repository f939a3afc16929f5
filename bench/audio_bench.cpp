// The recorder's two hot paths: the time from stop_native_recording to its result
// record for a long clip, and the input callback's cost per 512-frame buffer, with
// the heap allocations it makes while idle and while recording.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#include "audio/native_recorder.h"
#include "platform/audio/fake_audio_host.h"

namespace {

std::atomic<uint64_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace vm;

// A 120-second stereo 48 kHz clip, stopped through the whole command path (stop cue
// included) and turned into the result record the bridge carries.
void BM_StopNativeRecording120sStereo48k(benchmark::State& state) {
  auto host = std::make_shared<audio::FakeAudioHost>();
  NativeAudioState audio(host);
  NativeRecordCueState cues(host);
  if (!prime_native_recorder(audio).ok() || !prime_native_record_cues(cues).ok) {
    state.SkipWithError("the fake devices did not arm");
    return;
  }
  // The fake microphone stops calling back: the clip below is set up by hand, and
  // the stop does not look at liveness.
  host->last_input_stream()->set_silent(true);
  const size_t samples = 120 * 48000 * 2;
  std::vector<float> clip(samples);
  for (size_t i = 0; i < samples; ++i) clip[i] = 0.25f * static_cast<float>(std::sin(i * 0.01));
  size_t bytes = 0;
  double record_ms = 0;  // the part spent building the result record
  for (auto _ : state) {
    {
      std::lock_guard slot(audio.recorder_mutex);
      std::lock_guard capture(audio.recorder->shared->mutex);
      // As after a real start, with room reserved for a full clip.
      audio.recorder->shared->recording.reserve(125 * 48000 * 2);
      audio.recorder->shared->recording.assign(clip.begin(), clip.end());
      audio.recorder->shared->recording_flag = true;
      audio.recorder->shared->start_time_ms = 1;
    }
    // Wall time of the command alone: filling the clip above is not part of it.
    auto begun = std::chrono::steady_clock::now();
    auto result = stop_native_recording(audio, cues);
    auto stopped = std::chrono::steady_clock::now();
    if (!result.ok()) {
      state.SkipWithError(result.error().c_str());
      break;
    }
    auto record = std::move(*result).to_json();
    record_ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stopped).count();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count());
    bytes = record["audioBytes"].get_binary().size();
    benchmark::DoNotOptimize(record);
  }
  state.counters["wav_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["record_ms"] = record_ms / static_cast<double>(state.iterations());
  if (auto released = release_native_recorder(audio, cues); !released.ok())
    state.SkipWithError(released.error().c_str());
}
BENCHMARK(BM_StopNativeRecording120sStereo48k)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// The stop cue's round trip to the cue thread, part of every stop.
void BM_PlayStopCue(benchmark::State& state) {
  auto host = std::make_shared<audio::FakeAudioHost>();
  NativeRecordCueState cues(host);
  if (!prime_native_record_cues(cues).ok) {
    state.SkipWithError("the fake output did not start");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(play_record_stop_cue(cues));
  release_native_record_cues(cues);
}
BENCHMARK(BM_PlayStopCue)->Unit(benchmark::kMicrosecond);

// The same without the stop cue: trimming, measuring and encoding only.
void BM_FinishClip120sStereo48k(benchmark::State& state) {
  std::vector<float> clip(120 * 48000 * 2, 0.25f);
  for (auto _ : state) {
    auto finished = finish_clip(clip, 48000, 2);
    benchmark::DoNotOptimize(finished);
  }
}
BENCHMARK(BM_FinishClip120sStereo48k)->Unit(benchmark::kMillisecond)->Iterations(10);

// One 512-frame stereo buffer through the input callback's work: into the pre-roll
// ring (and the clip while recording), then the health record.
void BM_InputCallback512Frames(benchmark::State& state) {
  const bool recording = state.range(0) != 0;
  NativeRecorderShared shared(48000, 2);
  AudioStreamHealth health;
  std::vector<float> buffer(512 * 2, 0.1f);
  // Fill the ring first so the steady state (ring full) is what is measured.
  for (int i = 0; i < 200; ++i) process_f32_samples(buffer.data(), buffer.size(), shared);
  if (recording) {
    std::lock_guard lock(shared.mutex);
    begin_clip_locked(shared, 1);
  }
  uint64_t before = g_allocations.load();
  uint64_t buffers = 0;
  for (auto _ : state) {
    process_f32_samples(buffer.data(), buffer.size(), shared);
    health.callback();
    ++buffers;
    if (recording && shared.recording.size() > 48000 * 2 * 100) {
      state.PauseTiming();
      shared.recording.resize(saved_lead_samples(48000, 2));
      state.ResumeTiming();
    }
  }
  state.counters["allocations_per_buffer"] =
      buffers == 0 ? 0.0 : static_cast<double>(g_allocations.load() - before) / static_cast<double>(buffers);
}
BENCHMARK(BM_InputCallback512Frames)->Arg(0)->Arg(1)->ArgName("recording")->Unit(benchmark::kMicrosecond);

// The same for 16-bit input, which is converted on the way in.
void BM_InputCallback512FramesI16(benchmark::State& state) {
  NativeRecorderShared shared(48000, 2);
  std::vector<int16_t> buffer(512 * 2, 3000);
  for (auto _ : state) process_f32_samples(buffer.data(), buffer.size(), shared);
}
BENCHMARK(BM_InputCallback512FramesI16)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
