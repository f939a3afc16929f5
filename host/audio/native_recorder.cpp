/*
 * Captures the default microphone through a recorder thread that opens the input stream, reports
 * once on a ready channel, then blocks until released. Its callback converts each buffer to floats
 * and, under NativeRecorderShared's mutex, pushes every sample into the pre-roll ring and, while
 * recording, onto the clip. ensure_native_recorder arms the thread and keeps its client in
 * NativeAudioState. Starting seeds the clip with the ring's newest quarter second; stopping takes
 * the clip and writes it as WAV without the start-cue guard window. A generation counter and
 * per-start cancel flags let release and cancellation cut into a preparation.
 */
#include "audio/native_recorder.h"

#include <cmath>
#include <iostream>
#include <variant>

#include "audio/native_audio_format.h"
#include "bridge/command_table.h"

namespace vm {

using Clock = std::chrono::steady_clock;

// ---- Capture buffer ----

size_t pre_roll_ring_limit(uint32_t sample_rate, uint16_t channels) {
  // Frames are truncated before multiplying by channels, so the limit is a whole number of frames,
  // with a floor of one sample.
  return std::max<size_t>(1, size_t{channels} * (uint64_t{sample_rate} * kPreRollMs / 1000));
}
size_t saved_lead_samples(uint32_t sample_rate, uint16_t channels) {
  // A quarter second of whole frames: 48000 Hz stereo gives 12000 × 2 = 24000 samples.
  return size_t{sample_rate / 4} * channels;
}
size_t start_cue_guard_samples(uint32_t sample_rate, uint16_t channels) {
  return size_t{channels} * (uint64_t{sample_rate} * kStartCueGuardMs / 1000);
}
size_t meter_window_samples(uint32_t sample_rate, uint16_t channels) {
  return std::max<size_t>(1, size_t{channels} * (uint64_t{sample_rate} * kMeterWindowMs / 1000));
}

// Copies up to count of the newest samples, oldest first; a ring holding fewer gives only what it
// has.
void PreRollRing::append_newest(size_t count, std::vector<float>& out) const {
  size_t n = std::min(count, size_);
  for (size_t i = size_ - n; i < size_; ++i) out.push_back(at(i));
}

NativeRecorderShared::NativeRecorderShared(uint32_t rate, uint16_t channel_count)
    : ring(pre_roll_ring_limit(rate, channel_count)), sample_rate(rate), channels(channel_count) {}

namespace {
inline float to_f32(float x) { return x; }
inline float to_f32(int16_t x) { return f32_from_pcm16(x); }
inline float to_f32(uint16_t x) { return f32_from_pcm_u16(x); }
}  // namespace

template <class T>
void process_f32_samples(const T* samples, size_t count, NativeRecorderShared& shared) {
  std::lock_guard lock(shared.mutex);
  // The ring is fed whether or not a clip is running, so the lead is ready at any start; while
  // recording, each sample also goes onto the clip.
  if (shared.recording_flag) {
    for (size_t i = 0; i < count; ++i) {
      float v = to_f32(samples[i]);
      shared.ring.push(v);
      shared.recording.push_back(v);
    }
  } else {
    for (size_t i = 0; i < count; ++i) shared.ring.push(to_f32(samples[i]));
  }
}
template void process_f32_samples<float>(const float*, size_t, NativeRecorderShared&);
template void process_f32_samples<int16_t>(const int16_t*, size_t, NativeRecorderShared&);
template void process_f32_samples<uint16_t>(const uint16_t*, size_t, NativeRecorderShared&);

namespace {
// Room for a clip of the recording controller's two-minute limit and some slack,
// reserved when the clip begins so the audio callback does not move megabytes of
// samples while it holds the lock. Only address space: pages are touched as the clip
// grows.
constexpr uint64_t kReservedClipSeconds = 125;
}  // namespace

// Called with shared.mutex held, so the callback cannot append while the clip is swapped in. At 48
// kHz stereo the reservation is 48000 × 2 × 125 = 12,000,000 floats. The clip starts with the
// ring's newest quarter second, so sound just before the start is kept.
void begin_clip_locked(NativeRecorderShared& shared, uint64_t now_ms) {
  std::vector<float> clip;
  clip.reserve(uint64_t{shared.sample_rate} * shared.channels * kReservedClipSeconds);
  shared.ring.append_newest(saved_lead_samples(shared.sample_rate, shared.channels), clip);
  shared.recording.swap(clip);
  shared.recording_flag = true;
  shared.start_time_ms = now_ms;
}

namespace {
// Tracks the peak of absolute values and a sum of squares in double, so head and tail can be added
// separately and measured as if they were one span.
struct LevelSums {
  float peak = 0;
  double sum_of_squares = 0;
  void add(std::span<const float> samples) {
    for (float s : samples) {
      peak = std::max(peak, std::fabs(s));
      sum_of_squares += static_cast<double>(s) * s;
    }
  }
  SignalLevel level(size_t count) const {
    // An empty span measures as zero rather than dividing by zero.
    if (count == 0) return {};
    return {peak, static_cast<float>(std::sqrt(sum_of_squares / static_cast<double>(count)))};
  }
};
}  // namespace

SignalLevel measure_level(std::span<const float> samples) {
  LevelSums sums;
  sums.add(samples);
  return sums.level(samples.size());
}

// The kept clip is the saved lead, then everything after the start-cue guard window that follows
// it. Both lengths are clamped to what exists: a 48 kHz mono clip of 5000 samples has lead 5000,
// guard 0 and an empty tail.
Result<FinishedClip> finish_clip(const std::vector<float>& samples, uint32_t sample_rate, uint16_t channels) {
  const size_t length = samples.size();
  const size_t lead = std::min(length, saved_lead_samples(sample_rate, channels));
  const size_t guard = std::min(length - lead, start_cue_guard_samples(sample_rate, channels));
  // The guard window is skipped rather than erased: the two pieces are measured and
  // written one after the other.
  std::span<const float> all(samples);
  auto head = all.first(lead);
  auto tail = all.subspan(lead + guard);

  FinishedClip clip;
  clip.sample_count = head.size() + tail.size();
  LevelSums sums;
  sums.add(head);
  sums.add(tail);
  auto level = sums.level(clip.sample_count);
  clip.peak = level.peak;
  clip.rms = level.rms;
  // Duration counts only kept samples: 96000 kept stereo samples at 48000 Hz give 1.0 s.
  clip.duration_seconds = channels == 0 || sample_rate == 0
                              ? 0.0
                              : static_cast<double>(clip.sample_count) / channels / sample_rate;
  VM_TRY(wav, wav_bytes_from_f32({head, tail}, sample_rate, channels));
  clip.wav = std::move(wav);
  return clip;
}

// Called with shared.mutex held; measures only the newest meter window of the ring, or all of it
// when the ring holds less.
NativeAudioMeter meter_from_ring_locked(const NativeRecorderShared& shared, const std::string& device_name) {
  const auto& ring = shared.ring;
  size_t n = std::min(ring.size(), meter_window_samples(shared.sample_rate, shared.channels));
  float peak = 0;
  double sum = 0;
  for (size_t i = ring.size() - n; i < ring.size(); ++i) {
    float s = ring.at(i);
    peak = std::max(peak, std::fabs(s));
    sum += static_cast<double>(s) * s;
  }
  NativeAudioMeter meter;
  meter.channels = shared.channels;
  meter.device_name = device_name;
  meter.peak_amplitude = peak;
  meter.rms_amplitude = n == 0 ? 0.0f : static_cast<float>(std::sqrt(sum / static_cast<double>(n)));
  meter.clipping = peak >= kClippingThreshold;
  meter.sample_rate = shared.sample_rate;
  return meter;
}

// ---- Records ----

Json NativeRecorderInfo::to_json() const {
  return {{"channels", channels},         {"deviceName", device_name},
          {"preRollMs", pre_roll_ms},     {"sampleRate", sample_rate},
          {"savedLeadMs", saved_lead_ms}, {"startCueGuardMs", start_cue_guard_ms}};
}

Json NativeRecordingStartResult::to_json() const {
  return {{"cuePlayback", cue_playback.to_json()}, {"recorder", recorder.to_json()}};
}

// Rvalue-qualified so the WAV bytes can be moved into the record instead of copied.
Json NativeRecordingResult::to_json() && {
  Json j;
  // The clip goes in last: the record keeps its keys in a vector whose growth copies
  // (rather than moves) every value, which would copy the whole clip each time.
  j["audioBytes"] = nullptr;
  j["channels"] = channels;
  j["contentType"] = "audio/wav";
  j["cuePlayback"] = cue_playback.to_json();
  j["durationSeconds"] = duration_seconds;
  j["peakAmplitude"] = peak_amplitude;
  j["preRollMs"] = kPreRollMs;
  j["rmsAmplitude"] = rms_amplitude;
  j["sampleRate"] = sample_rate;
  j["savedLeadMs"] = kSavedLeadMs;
  j["sampleCount"] = sample_count;
  j["startCueGuardMs"] = kStartCueGuardMs;
  j["startedAtUnixMs"] = started_at_unix_ms;
  // The key already exists from the null placeholder, so this assignment adds no entry.
  j["audioBytes"] = bytes_to_json(std::move(audio_bytes));
  return j;
}

Json NativeAudioMeter::to_json() const {
  return {{"channels", channels},          {"clipping", clipping},
          {"deviceName", device_name},     {"peakAmplitude", peak_amplitude},
          {"rmsAmplitude", rms_amplitude}, {"sampleRate", sample_rate}};
}

Json NativeAudioInputInfo::to_json() const {
  return {{"deviceName", device_name}, {"usesMacosDefaultInput", uses_system_default_input}};
}

// ---- The recorder thread ----

NativeAudioState::NativeAudioState(std::shared_ptr<audio::AudioHost> audio_host)
    : audio_host_(std::move(audio_host)) {}

std::string default_input_device_name(const audio::AudioDevice& device) {
  auto name = device.name();
  std::string_view trimmed = name.ok() ? trim_ascii_space(*name) : std::string_view();
  return trimmed.empty() ? kSystemDefaultInput : std::string(trimmed);
}

namespace {

// What the caller keeps: the device description and the buffers the callback fills; the stream
// itself stays with the recorder thread.
struct NativeRecorderReady {
  NativeRecorderInfo info;
  std::shared_ptr<NativeRecorderShared> shared;
};
// What the recorder thread sends back: ready, or the error sentence.
using ReadyMessage = std::variant<NativeRecorderReady, std::string>;

struct OpenedRecorder {
  NativeRecorderReady ready;
  std::unique_ptr<audio::AudioStream> stream;
};

template <class T>
audio::InputDataCallback input_callback(std::shared_ptr<NativeRecorderShared> shared,
                                        std::shared_ptr<AudioStreamHealth> health, uint16_t channels) {
  return
      [shared = std::move(shared), health = std::move(health), channels](const void* samples, size_t count) {
        process_f32_samples(static_cast<const T*>(samples), count, *shared);
        // Only buffers of at least one whole frame refresh liveness.
        if (channels > 0 && count >= channels) health->callback();
      };
}

// Opens the default input with its default config and binds a callback matching its sample format;
// the stream is built but not started.
Result<OpenedRecorder> create_native_recorder_stream(audio::AudioHost& host,
                                                     const std::shared_ptr<AudioStreamHealth>& health) {
  auto device = host.default_input_device();
  if (!device) return fail("No microphone input device is available.");
  auto config = device->default_input_config();
  if (!config.ok()) return fail("Could not read microphone config: " + config.error());

  OpenedRecorder opened;
  opened.ready.info.channels = config->channels;
  opened.ready.info.device_name = default_input_device_name(*device);
  opened.ready.info.sample_rate = config->sample_rate;
  opened.ready.shared = std::make_shared<NativeRecorderShared>(config->sample_rate, config->channels);

  // Errors mark the health failed, which makes healthy() false and ends wait_until_ready early.
  auto on_error = [health](const std::string& message) {
    health->fail();
    std::cerr << "Native recorder stream error: " << message << std::endl;
  };
  audio::InputDataCallback on_data;
  const char* build_prefix = nullptr;
  switch (config->format) {
    case audio::SampleFormat::I16:
      on_data = input_callback<int16_t>(opened.ready.shared, health, config->channels);
      build_prefix = "Could not build i16 input stream: ";
      break;
    case audio::SampleFormat::U16:
      on_data = input_callback<uint16_t>(opened.ready.shared, health, config->channels);
      build_prefix = "Could not build u16 input stream: ";
      break;
    case audio::SampleFormat::F32:
      on_data = input_callback<float>(opened.ready.shared, health, config->channels);
      build_prefix = "Could not build f32 input stream: ";
      break;
    default:
      return fail("Unsupported microphone sample format: " +
                  std::string(audio::sample_format_name(config->format)));
  }
  auto stream = device->build_input_stream(*config, std::move(on_data), on_error);
  if (!stream.ok()) return fail(build_prefix + stream.error());
  opened.stream = std::move(*stream);
  return opened;
}

// The opened stream is a local of this thread and closes when the function returns, whether by
// error, cancellation or release. Errors go back as sentences on the ready channel.
void run_recorder_thread(ChannelSender<ReadyMessage> ready, ChannelReceiver<NativeRecorderCommand> commands,
                         std::shared_ptr<AudioStreamHealth> health, SharedFlag preparation_cancel,
                         std::shared_ptr<audio::AudioHost> host) {
  auto opened = create_native_recorder_stream(*host, health);
  if (!opened.ok()) {
    ready.send(opened.error());
    return;
  }
  // A caller that timed out has set the cancel flag; the thread returns without a reply and the
  // stream closes.
  if (preparation_cancel->load()) return;
  auto started = opened->stream->start();
  if (!started.ok()) {
    ready.send("Could not start native microphone stream: " + started.error());
    return;
  }
  if (!health->wait_until_ready()) {
    ready.send(std::string("Microphone did not deliver audio before the readiness timeout."));
    return;
  }
  if (preparation_cancel->load()) return;
  // A failed send means the caller no longer listens, so returning closes the stream.
  if (!ready.send(std::move(opened->ready))) return;
  ready.reset();
  // The microphone stays open until the release message or until every sender is gone.
  commands.recv();
}

}  // namespace

// Holds recorder_mutex through the whole preparation, so concurrent callers wait rather than arm a
// second microphone. The generation is read before the lock: if release runs meanwhile, the
// finished client is dropped instead of stored, which closes the new stream.
Result<NativeRecorderInfo> ensure_native_recorder(NativeAudioState& state) {
  const uint64_t generation = state.generation.load();
  std::lock_guard slot(state.recorder_mutex);
  if (state.recorder) {
    auto& client = *state.recorder;
    if (client.health->healthy()) return client.info;
    {
      std::lock_guard capture(client.shared->mutex);
      if (client.shared->recording_flag) {
        // An interrupted stream is not replaced while a clip is running, so the partial clip stays
        // available to stop.
        return fail("Microphone input was interrupted. Finish this recording before recovering.");
      }
    }
    // Dropping the client drops its command sender, which ends the old thread's wait and closes
    // its stream.
    state.recorder.reset();
  }

  auto [command_sender, command_receiver] = make_channel<NativeRecorderCommand>();
  auto [ready_sender, ready_receiver] = make_channel<ReadyMessage>();
  auto health = std::make_shared<AudioStreamHealth>();
  auto preparation_cancel = make_flag();
  auto receiver = std::make_shared<ChannelReceiver<NativeRecorderCommand>>(std::move(command_receiver));
  auto spawned = spawn_detached_thread([ready = std::move(ready_sender), receiver, health, preparation_cancel,
                                        host = state.audio_host()]() mutable {
    run_recorder_thread(std::move(ready), std::move(*receiver), health, preparation_cancel, host);
  });
  if (!spawned.ok()) return fail(spawned.error());

  auto message = ready_receiver.recv_until(Clock::now() + kRecorderPreparationLimit);
  if (!message) {
    // A thread that becomes ready later returns without handing over its stream, which then
    // closes.
    preparation_cancel->store(true);
    return fail("Microphone preparation timed out. Please try again.");
  }
  if (auto* error = std::get_if<std::string>(&*message)) return fail(*error);
  auto& ready = std::get<NativeRecorderReady>(*message);
  NativeRecorderClient client{std::move(command_sender), ready.info, ready.shared, health};
  if (state.generation.load() != generation) return fail("Microphone preparation was cancelled.");
  state.recorder = std::move(client);
  return state.recorder->info;
}

// Keeps one start intent at a time, keyed by request id. A new id replaces the intent with a fresh
// flag; a repeated id returns the same flag, so a cancel arriving before its start leaves the flag
// set and that start fails at its first check.
Result<SharedFlag> start_cancellation(NativeAudioState& state, const std::string& request_id,
                                      bool cancel_now) {
  std::lock_guard lock(state.intent_mutex);
  if (!state.start_intent || state.start_intent->request_id != request_id) {
    state.start_intent = NativeStartIntent{request_id, make_flag()};
  }
  SharedFlag flag = state.start_intent->cancel;
  if (cancel_now) flag->store(true);
  return flag;
}

Result<NativeRecorderInfo> prime_native_recorder(NativeAudioState& state) {
  return ensure_native_recorder(state);
}

Result<NativeRecordingStartResult> start_native_recording(NativeAudioState& state, NativeRecordCueState& cues,
                                                          std::optional<std::string> request_id) {
  std::string id = request_id ? *request_id : "native:" + std::to_string(now_unix_ms_u64());
  VM_TRY(cancel, start_cancellation(state, id, false));
  if (cancel->load()) return fail("Recording start was cancelled.");
  VM_TRY(info, ensure_native_recorder(state));
  // Prepared before any recorder lock is taken, since it may wait up to two seconds on the cue
  // thread; the cancel flag is read again afterwards.
  NativeCuePlayback preparation = prepare_record_cues_for_capture(cues);
  if (cancel->load()) return fail("Recording start was cancelled.");
  {
    std::lock_guard slot(state.recorder_mutex);
    if (!state.recorder) return fail("Native recorder is not armed.");
    auto& client = *state.recorder;
    std::lock_guard capture(client.shared->mutex);
    if (client.shared->recording_flag) return fail("A recording is already in progress.");
    if (!client.health->healthy()) return fail("Microphone input needs recovery. Please try again.");
    begin_clip_locked(*client.shared, now_unix_ms_u64());
  }
  NativeRecordingStartResult result;
  // The start cue plays only if the cue output was prepared; either way the recording has already
  // begun, and the cue outcome is only reported.
  result.cue_playback = preparation.ok ? play_record_start_cue(cues, cancel) : preparation;
  result.recorder = info;
  return result;
}

Status cancel_native_recording_start(NativeAudioState& state, const std::string& request_id) {
  VM_TRY(flag, start_cancellation(state, request_id, true));
  (void)flag;
  return ok_status();
}

// The clip is swapped out under both locks, so the callback stops appending at once; the stop cue
// and WAV encoding then run without any lock held.
Result<NativeRecordingResult> stop_native_recording(NativeAudioState& state, NativeRecordCueState& cues) {
  std::vector<float> samples;
  NativeRecordingResult result;
  {
    std::lock_guard slot(state.recorder_mutex);
    if (!state.recorder) return fail("Native recorder is not armed.");
    auto& shared = *state.recorder->shared;
    std::lock_guard capture(shared.mutex);
    shared.recording_flag = false;
    // With no clip begun, the start time falls back to now and the swapped-out clip is empty.
    result.started_at_unix_ms = shared.start_time_ms.value_or(now_unix_ms_u64());
    shared.start_time_ms.reset();
    samples.swap(shared.recording);
    result.sample_rate = shared.sample_rate;
    result.channels = shared.channels;
  }
  result.cue_playback = play_record_stop_cue(cues);
  VM_TRY(clip, finish_clip(samples, result.sample_rate, result.channels));
  result.audio_bytes = std::move(clip.wav);
  result.duration_seconds = clip.duration_seconds;
  result.peak_amplitude = clip.peak;
  result.rms_amplitude = clip.rms;
  result.sample_count = clip.sample_count;
  return result;
}

// Bumps the generation first so a preparation in progress discards its result, and cancels the
// current start intent. It then takes the client out under the lock and sends it a default
// command, which ends the recorder thread's wait and closes the microphone; the cue player is
// released last.
Status release_native_recorder(NativeAudioState& state, NativeRecordCueState& cues) {
  state.generation.fetch_add(1);
  {
    std::lock_guard lock(state.intent_mutex);
    if (state.start_intent) state.start_intent->cancel->store(true);
  }
  std::optional<NativeRecorderClient> client;
  {
    std::lock_guard slot(state.recorder_mutex);
    client.swap(state.recorder);
  }
  if (client) {
    client->commands.send(NativeRecorderCommand{});
    client.reset();
  }
  release_native_record_cues(cues);
  return ok_status();
}

// Reads the default input's name without arming the recorder.
Result<NativeAudioInputInfo> native_audio_input_info(NativeAudioState& state) {
  auto device = state.audio_host()->default_input_device();
  if (!device) return fail("No microphone input device is available.");
  return NativeAudioInputInfo{default_input_device_name(*device), true};
}

// Arms or re-arms the recorder first; the slot is checked again under its lock because a release
// can empty it in between.
Result<NativeAudioMeter> native_audio_meter(NativeAudioState& state) {
  VM_TRY(info, ensure_native_recorder(state));
  (void)info;
  std::lock_guard slot(state.recorder_mutex);
  if (!state.recorder) return fail("Native recorder is not armed.");
  std::lock_guard capture(state.recorder->shared->mutex);
  return meter_from_ring_locked(*state.recorder->shared, state.recorder->info.device_name);
}

}  // namespace vm
