#pragma once
// The cue player: plays the short start and stop sounds of a recording on the
// default output. One cue thread owns the open output stream and both cues; callers
// talk to it over a channel and wait at most two seconds for each answer. A cue that
// cannot be played never fails a recording: every outcome is a NativeCuePlayback.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/native_audio_health.h"
#include "audio/native_recorder_runtime.h"
#include "base/support.h"
#include "bridge/command_table.h"
#include "platform/audio/audio_device.h"

namespace vm {

// The compiled-in cue sounds (16-bit mono PCM WAV, 44.1 kHz, 0.24 s).
std::span<const uint8_t> record_start_cue_wav();
std::span<const uint8_t> record_stop_cue_wav();

inline constexpr std::chrono::milliseconds kCueResponseLimit{2000};
// Silence played after each cue: the sound server drops the tail of a short sound
// that is not followed by more audio.
inline constexpr uint32_t kCueTrailingSilenceMs = 100;

struct NativeCuePlayback {
  std::optional<std::string> error;
  bool ok = false;
  std::optional<std::string> output_device_name;

  static NativeCuePlayback success(std::string device_name) {
    return {std::nullopt, true, std::move(device_name)};
  }
  static NativeCuePlayback failure(std::string message) { return {std::move(message), false, std::nullopt}; }
  Json to_json() const;
};

using SharedFlag = std::shared_ptr<std::atomic<bool>>;
inline SharedFlag make_flag(bool value = false) { return std::make_shared<std::atomic<bool>>(value); }

// One request to the cue thread: valid while its client is alive, it is not
// cancelled and its two seconds have not passed.
struct CueRequest {
  SharedFlag active;
  SharedFlag cancel;
  std::chrono::steady_clock::time_point deadline;
  bool valid() const;
};

struct NativeRecordCueCommand {
  enum class Kind { Invalidate, Play, Prepare, Shutdown };
  Kind kind = Kind::Shutdown;
  // Play: true for the stop cue. Prepare: true to check that the default output
  // device is still the one the stream was opened on.
  bool flag = false;
  CueRequest request;
  ChannelSender<NativeCuePlayback> reply;
};

struct NativeRecordCueClient {
  ChannelSender<NativeRecordCueCommand> sender;
  SharedFlag alive;
};

// The player's slot, shared by every command.
class NativeRecordCueState {
 public:
  explicit NativeRecordCueState(std::shared_ptr<audio::AudioHost> audio_host);
  const std::shared_ptr<audio::AudioHost>& audio_host() const { return audio_host_; }

  std::mutex mutex;  // guards `client`; never held with the cue queue's lock
  std::optional<NativeRecordCueClient> client;

 private:
  std::shared_ptr<audio::AudioHost> audio_host_;
};

// Commands.
NativeCuePlayback prime_native_record_cues(NativeRecordCueState& state);
NativeCuePlayback invalidate_native_record_cues(NativeRecordCueState& state);

// Used by the recorder.
NativeCuePlayback prepare_record_cues_for_capture(NativeRecordCueState& state);
// The start cue is bound to the recording start's cancel flag, so cancelling the
// start silences it.
NativeCuePlayback play_record_start_cue(NativeRecordCueState& state, SharedFlag start_cancel);
NativeCuePlayback play_record_stop_cue(NativeRecordCueState& state);
void release_native_record_cues(NativeRecordCueState& state);

// Cue decoding and resampling, apart from any device.
struct DecodedCue {
  std::vector<float> samples;
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
};
Result<DecodedCue> decode_pcm16_wav(std::span<const uint8_t> bytes);
// Linear interpolation of the cue's first channel, copied to every output channel.
std::vector<float> convert_cue_for_output(const DecodedCue& cue, uint32_t output_rate,
                                          uint16_t output_channels);

// The samples waiting to be played and the request that owns them, shared by the cue
// thread and the output callback. Storage is reserved when the runtime is built so
// that neither queuing nor playing allocates.
struct CueQueue {
  std::mutex mutex;  // guards every field
  std::vector<float> samples;
  size_t position = 0;
  std::optional<CueRequest> owner;

  // Drops the queued samples when their owner is no longer valid.
  void discard_cancelled();
  // Writes `count` samples (the cue, then silence) through `write`.
  template <class Write>
  void fill(size_t count, Write write) {
    for (size_t i = 0; i < count; ++i) write(i, position < samples.size() ? samples[position++] : 0.0f);
  }
};

}  // namespace vm
