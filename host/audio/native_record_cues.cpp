/*
 * Plays the record cues from one cue thread that owns a NativeCueRuntime: both cues decoded once
 * and resampled for the default output, a CueQueue read by the output callback, a health record
 * and the open stream. Callers go through issue_request, which starts the thread on demand, sends
 * a command carrying a CueRequest (alive flag, cancel flag, deadline) and waits for the reply
 * within the same two-second limit. A closed channel or a timeout discards that client, so the
 * next call spawns a fresh thread.
 */
#include "audio/native_record_cues.h"

#include <cmath>
#include <cstring>
#include <iostream>

#include "audio/native_audio_format.h"
#include "base/text.h"

namespace vm {

using Clock = std::chrono::steady_clock;

Json NativeCuePlayback::to_json() const {
  Json j;
  j["error"] = error ? Json(*error) : Json(nullptr);
  j["ok"] = ok;
  j["outputDeviceName"] = output_device_name ? Json(*output_device_name) : Json(nullptr);
  return j;
}

bool CueRequest::valid() const {
  return active && active->load() && !(cancel && cancel->load()) && Clock::now() < deadline;
}

void CueQueue::discard_cancelled() {
  // Runs in the output callback under the queue lock; clear() keeps the reserved capacity, and the
  // owner is reset so later buffers skip the check.
  if (owner && !owner->valid()) {
    samples.clear();
    position = 0;
    owner.reset();
  }
}

NativeRecordCueState::NativeRecordCueState(std::shared_ptr<audio::AudioHost> audio_host)
    : audio_host_(std::move(audio_host)) {}

// ---- Decoding and resampling ----

namespace {

uint32_t read_u32(std::span<const uint8_t> b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}
uint16_t read_u16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}
bool tag_is(std::span<const uint8_t> b, size_t at, const char* tag) {
  return std::memcmp(&b[at], tag, 4) == 0;
}

}  // namespace

// Walks the chunks after the 12-byte preamble, remembering the format fields and the data span,
// with a later chunk replacing an earlier one of the same kind; format, channels, rate and data
// are checked only after the walk.
Result<DecodedCue> decode_pcm16_wav(std::span<const uint8_t> bytes) {
  if (bytes.size() < 12 || !tag_is(bytes, 0, "RIFF") || !tag_is(bytes, 8, "WAVE")) {
    return fail("Record cue asset is not a RIFF/WAVE file.");
  }
  bool have_fmt = false;
  uint16_t format_tag = 0, channels = 0, bits = 0;
  uint32_t rate = 0;
  std::optional<std::span<const uint8_t>> data;
  size_t at = 12;
  while (bytes.size() - at >= 8) {
    // Read into 64 bits so body + size cannot wrap before the bounds check.
    uint64_t size = read_u32(bytes, at + 4);
    size_t body = at + 8;
    if (body + size > bytes.size()) return fail("Record cue WAV chunk is truncated.");
    if (tag_is(bytes, at, "fmt ")) {
      if (size < 16) return fail("Record cue WAV format chunk is invalid.");
      have_fmt = true;
      format_tag = read_u16(bytes, body);
      channels = read_u16(bytes, body + 2);
      rate = read_u32(bytes, body + 4);
      bits = read_u16(bytes, body + 14);
    } else if (tag_is(bytes, at, "data")) {
      data = bytes.subspan(body, size);
    }
    // Chunks are padded to even length, so a 5-byte chunk is followed by a pad byte; a final pad
    // byte missing from the file ends the walk rather than failing.
    size_t next = body + size + (size & 1);
    if (next > bytes.size()) break;
    at = next;
  }
  if (!have_fmt || format_tag != 1 || bits != 16) return fail("Record cue WAV must use 16-bit PCM audio.");
  if (channels == 0) return fail("Record cue WAV does not declare a valid channel count.");
  if (rate == 0) return fail("Record cue WAV does not declare a valid sample rate.");
  if (!data) return fail("Record cue WAV does not contain audio data.");
  if (data->size() % 2 != 0) return fail("Record cue WAV contains an incomplete PCM sample.");
  DecodedCue cue;
  cue.sample_rate = rate;
  cue.channels = channels;
  cue.samples.resize(data->size() / 2);
  for (size_t i = 0; i < cue.samples.size(); ++i) {
    cue.samples[i] = f32_from_pcm16(static_cast<int16_t>(read_u16(*data, i * 2)));
  }
  return cue;
}

// The output frame count uses ceiling division: the 0.24 s cue at 44100 Hz has 10584 frames, and
// at 48000 Hz, 48000 × 10584 / 44100 gives exactly 11520 output frames; each output frame's value
// goes to every output channel.
std::vector<float> convert_cue_for_output(const DecodedCue& cue, uint32_t output_rate,
                                          uint16_t output_channels) {
  const uint64_t in_channels = std::max<uint16_t>(cue.channels, 1);
  // Less than one whole input frame, or a zero rate, yields an empty cue rather than a division by
  // zero.
  if (cue.samples.size() < in_channels || cue.sample_rate == 0 || output_rate == 0) return {};
  const uint64_t n = cue.samples.size() / in_channels;
  const uint64_t m = (uint64_t{output_rate} * n + cue.sample_rate - 1) / cue.sample_rate;
  const uint64_t out_channels = std::max<uint16_t>(output_channels, 1);
  std::vector<float> out(m * out_channels);
  for (uint64_t i = 0; i < m; ++i) {
    // p is the fractional input frame for output frame i; for 44100 → 48000, i = 1 gives p =
    // 0.91875, so k = 0 and the value lies 91.875% of the way from frame 0 to frame 1.
    double p = static_cast<double>(cue.sample_rate) * static_cast<double>(i) / output_rate;
    auto k = static_cast<uint64_t>(std::floor(p));
    if (k > n - 1) k = n - 1;
    float a = cue.samples[k * in_channels];
    float b = cue.samples[std::min(k + 1, n - 1) * in_channels];
    auto value = static_cast<float>(a + (b - a) * (p - static_cast<double>(k)));
    for (uint64_t c = 0; c < out_channels; ++c) out[i * out_channels + c] = value;
  }
  return out;
}

// ---- The cue thread's runtime ----

namespace {

// Owned by the cue thread. The stream is declared last so it closes first, before
// the queue and health record its callbacks use.
struct NativeCueRuntime {
  std::string device_name;
  std::shared_ptr<AudioStreamHealth> health;
  std::shared_ptr<CueQueue> queue;
  // Already at the stream's rate and channel count with trailing silence, so queuing a cue is a
  // plain copy.
  std::vector<float> start_samples;
  std::vector<float> stop_samples;
  std::unique_ptr<audio::AudioStream> stream;

  bool healthy() const { return health->healthy(); }

  // Replaces whatever is queued, so a new cue cuts off one still playing. Validity is checked
  // again under the queue lock because the request can be cancelled or expire while waiting for
  // that lock.
  NativeCuePlayback enqueue(bool stop, const CueRequest& request) {
    if (!healthy() || !request.valid())
      return NativeCuePlayback::failure("Native record cue output needs recovery.");
    std::lock_guard lock(queue->mutex);
    if (!request.valid()) return NativeCuePlayback::failure("Record cue was cancelled.");
    const auto& cue = stop ? stop_samples : start_samples;
    queue->samples.assign(cue.begin(), cue.end());
    queue->position = 0;
    // Recording the owner lets the callback drop the rest of the cue as soon as this request is
    // cancelled.
    queue->owner = request;
    return NativeCuePlayback::success(device_name);
  }
};

std::string output_device_name(const audio::AudioDevice& device) {
  auto name = device.name();
  std::string_view trimmed = name.ok() ? trim_ascii_space(*name) : std::string_view();
  return trimmed.empty() ? "System Default Output" : std::string(trimmed);
}

template <class T>
T output_sample(float v);
template <>
float output_sample<float>(float v) {
  return v;
}
template <>
int16_t output_sample<int16_t>(float v) {
  return pcm16_from_f32(v);
}
template <>
uint16_t output_sample<uint16_t>(float v) {
  return pcm_u16_from_f32(v);
}

template <class T>
audio::OutputDataCallback output_callback(std::shared_ptr<CueQueue> queue,
                                          std::shared_ptr<AudioStreamHealth> health, uint16_t channels) {
  return [queue = std::move(queue), health = std::move(health), channels](void* out, size_t count) {
    T* dst = static_cast<T*>(out);
    {
      std::lock_guard lock(queue->mutex);
      // Dropped before filling, so a cancelled cue turns into silence from the next buffer onward.
      queue->discard_cancelled();
      queue->fill(count, [dst](size_t i, float v) { dst[i] = output_sample<T>(v); });
    }
    // Only buffers of at least one whole frame count as a sign of life.
    if (count >= channels && channels > 0) health->callback();
  };
}

// Builds in a fixed order: decode both cues, open the default output with its default config, pick
// the callback for its sample format, convert the cues, then build, start and wait for the first
// buffer. On any failure the partial runtime is destroyed, stream first.
Result<NativeCueRuntime> create_native_cue_runtime(audio::AudioHost& host) {
  VM_TRY(start_cue, decode_pcm16_wav(record_start_cue_wav()));
  VM_TRY(stop_cue, decode_pcm16_wav(record_stop_cue_wav()));
  auto device = host.default_output_device();
  if (!device) return fail("No audio output device is available for record cues.");
  auto config = device->default_output_config();
  if (!config.ok()) return fail("Could not read record cue output config: " + config.error());

  NativeCueRuntime runtime;
  runtime.device_name = output_device_name(*device);
  runtime.queue = std::make_shared<CueQueue>();
  runtime.health = std::make_shared<AudioStreamHealth>();
  auto on_error = [health = runtime.health](const std::string& message) {
    health->fail();
    std::cerr << "Native record cue output error: " << message << std::endl;
  };

  audio::OutputDataCallback on_data;
  const char* build_prefix = nullptr;
  switch (config->format) {
    case audio::SampleFormat::I16:
      on_data = output_callback<int16_t>(runtime.queue, runtime.health, config->channels);
      build_prefix = "Could not build i16 record cue output: ";
      break;
    case audio::SampleFormat::U16:
      on_data = output_callback<uint16_t>(runtime.queue, runtime.health, config->channels);
      build_prefix = "Could not build u16 record cue output: ";
      break;
    case audio::SampleFormat::F32:
      on_data = output_callback<float>(runtime.queue, runtime.health, config->channels);
      build_prefix = "Could not build f32 record cue output: ";
      break;
    default:
      return fail("Unsupported record cue output sample format: " +
                  std::string(audio::sample_format_name(config->format)));
  }

  // Converted before the stream starts, so the queue's storage can be reserved for
  // the longer cue and the callback never allocates.
  const size_t silence =
      size_t{config->sample_rate} * kCueTrailingSilenceMs / 1000 * std::max<uint16_t>(config->channels, 1);
  // The silence is whole frames times channels: at 48000 Hz stereo, 48000 × 100 / 1000 = 4800
  // frames, so 9600 zero samples follow each cue.
  runtime.start_samples = convert_cue_for_output(start_cue, config->sample_rate, config->channels);
  runtime.start_samples.resize(runtime.start_samples.size() + silence, 0.0f);
  runtime.stop_samples = convert_cue_for_output(stop_cue, config->sample_rate, config->channels);
  runtime.stop_samples.resize(runtime.stop_samples.size() + silence, 0.0f);
  runtime.queue->samples.reserve(std::max(runtime.start_samples.size(), runtime.stop_samples.size()));

  auto stream = device->build_output_stream(*config, std::move(on_data), on_error);
  if (!stream.ok()) return fail(build_prefix + stream.error());
  runtime.stream = std::move(*stream);
  auto started = runtime.stream->start();
  if (!started.ok()) return fail("Could not start native record cue output: " + started.error());
  if (!runtime.health->wait_until_ready()) {
    return fail("Record cue output did not deliver audio before the readiness timeout.");
  }
  return runtime;
}

// Keeps the existing runtime when its stream is healthy and, if check_device is set, the default
// output still has a readable name equal to the stored one. Otherwise the old runtime is reset
// before a new one is built, so its stream closes before another opens.
NativeCuePlayback prepare_runtime(std::optional<NativeCueRuntime>& runtime, bool check_device,
                                  audio::AudioHost& host) {
  if (runtime) {
    bool keep = runtime->healthy();
    if (keep && check_device) {
      auto device = host.default_output_device();
      auto name = device ? device->name() : Result<std::string>::failure("");
      keep = device && name.ok() && output_device_name(*device) == runtime->device_name;
    }
    if (keep) return NativeCuePlayback::success(runtime->device_name);
    runtime.reset();
  }
  auto created = create_native_cue_runtime(host);
  if (!created.ok()) return NativeCuePlayback::failure(created.error());
  runtime.emplace(std::move(*created));
  return NativeCuePlayback::success(runtime->device_name);
}

// Serves commands until every sender is gone, the alive flag is cleared or a Shutdown arrives; a
// default-built command is a Shutdown. The runtime lives only here, so its stream closes when the
// loop ends.
void run_cue_thread(ChannelReceiver<NativeRecordCueCommand> commands, SharedFlag alive,
                    std::shared_ptr<audio::AudioHost> host) {
  std::optional<NativeCueRuntime> runtime;
  using Kind = NativeRecordCueCommand::Kind;
  while (auto command = commands.recv()) {
    if (!alive->load() || command->kind == Kind::Shutdown) break;
    const CueRequest& request = command->request;
    if (!request.valid()) continue;  // its sender finds the reply channel closed
    switch (command->kind) {
      case Kind::Prepare:
      case Kind::Invalidate: {
        if (command->kind == Kind::Invalidate) runtime.reset();
        bool check_device = command->kind == Kind::Invalidate || command->flag;
        auto outcome = prepare_runtime(runtime, check_device, *host);
        // If the caller gave up while the stream was being built, no one is waiting for it, so it
        // is closed instead of kept.
        if (request.valid()) {
          command->reply.send(std::move(outcome));
        } else {
          runtime.reset();
        }
        break;
      }
      case Kind::Play:
        if (!runtime) {
          command->reply.send(NativeCuePlayback::failure("Native record cue output is unavailable."));
        } else {
          command->reply.send(runtime->enqueue(command->flag, request));
        }
        break;
      case Kind::Shutdown:
        break;
    }
  }
}

// ---- The player's client ----

Result<NativeRecordCueClient> ensure_native_cue_player(NativeRecordCueState& state) {
  // The state lock is held through spawning, so two callers cannot start two cue threads; an
  // existing client is returned, sharing its sender and alive flag.
  std::lock_guard lock(state.mutex);
  if (state.client) return *state.client;
  auto [sender, receiver] = make_channel<NativeRecordCueCommand>();
  auto alive = make_flag(true);
  auto receiver_holder = std::make_shared<ChannelReceiver<NativeRecordCueCommand>>(std::move(receiver));
  auto spawned = spawn_detached_thread([receiver_holder, alive, host = state.audio_host()]() mutable {
    run_cue_thread(std::move(*receiver_holder), alive, host);
  });
  if (!spawned.ok()) return fail(spawned.error());
  state.client = NativeRecordCueClient{sender, alive};
  return *state.client;
}

// Marks the client dead and wakes its thread with a Shutdown. The slot is cleared only if it still
// holds this client, compared by alive flag, so a replacement set up by another caller is kept.
void clear_player(NativeRecordCueState& state, const NativeRecordCueClient& client) {
  client.alive->store(false);
  client.sender.send(NativeRecordCueCommand{});
  std::lock_guard lock(state.mutex);
  if (state.client && state.client->alive == client.alive) state.client.reset();
}

NativeCuePlayback issue_request(NativeRecordCueState& state, NativeRecordCueCommand::Kind kind, bool flag,
                                SharedFlag cancel) {
  // Without a caller's cancel flag, the request gets a private one that only a timeout below sets.
  if (!cancel) cancel = make_flag();
  auto client = ensure_native_cue_player(state);
  if (!client.ok()) return NativeCuePlayback::failure(client.error());
  auto [reply_sender, reply_receiver] = make_channel<NativeCuePlayback>();
  CueRequest request{client->alive, cancel, Clock::now() + kCueResponseLimit};
  if (!client->sender.send(NativeRecordCueCommand{kind, flag, request, std::move(reply_sender)})) {
    clear_player(state, *client);
    return NativeCuePlayback::failure("Native record cue thread stopped.");
  }
  auto reply = reply_receiver.recv_until(Clock::now() + kCueResponseLimit);
  if (!reply) {
    // Cancelling makes the cue thread treat the request as invalid, dropping its queued samples or
    // the runtime built for it; the client is then discarded so the next call starts a new thread.
    cancel->store(true);
    clear_player(state, *client);
    return NativeCuePlayback::failure("Native record cue response timed out.");
  }
  return *reply;
}

}  // namespace

// Prepare with the device check set: an existing runtime is kept only if the default output is
// unchanged.
NativeCuePlayback prime_native_record_cues(NativeRecordCueState& state) {
  return issue_request(state, NativeRecordCueCommand::Kind::Prepare, true, nullptr);
}

NativeCuePlayback invalidate_native_record_cues(NativeRecordCueState& state) {
  return issue_request(state, NativeRecordCueCommand::Kind::Invalidate, false, nullptr);
}

NativeCuePlayback prepare_record_cues_for_capture(NativeRecordCueState& state) {
  return issue_request(state, NativeRecordCueCommand::Kind::Prepare, false, nullptr);
}

NativeCuePlayback play_record_start_cue(NativeRecordCueState& state, SharedFlag start_cancel) {
  return issue_request(state, NativeRecordCueCommand::Kind::Play, false, std::move(start_cancel));
}

NativeCuePlayback play_record_stop_cue(NativeRecordCueState& state) {
  return issue_request(state, NativeRecordCueCommand::Kind::Play, true, nullptr);
}

// The client is taken out under the lock and signalled after the lock is released, so the state
// lock is not held while sending.
void release_native_record_cues(NativeRecordCueState& state) {
  std::optional<NativeRecordCueClient> client;
  {
    std::lock_guard lock(state.mutex);
    client.swap(state.client);
  }
  if (!client) return;
  client->alive->store(false);
  client->sender.send(NativeRecordCueCommand{});
}

}  // namespace vm
