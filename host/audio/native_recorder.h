#pragma once
// The recorder: keeps the default microphone open on its own thread so that a
// hold-to-record press captures at once and the clip already holds the moment before
// the press.
//
// Lock order: the recorder slot, then a recorder's shared capture state, never the
// reverse. The start-intent slot is never held together with another lock. Every
// wait for the recorder thread is bounded by two seconds.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/native_audio_health.h"
#include "audio/native_record_cues.h"
#include "audio/native_recorder_runtime.h"
#include "base/support.h"
#include "base/text.h"
#include "bridge/command_table.h"
#include "platform/audio/audio_device.h"

namespace vm {

inline constexpr uint32_t kPreRollMs = 1500;
inline constexpr uint32_t kSavedLeadMs = 250;
inline constexpr uint32_t kStartCueGuardMs = 380;
inline constexpr uint32_t kMeterWindowMs = 120;
inline constexpr float kClippingThreshold = 0.96f;
inline constexpr std::chrono::milliseconds kRecorderPreparationLimit{2000};

struct NativeRecorderInfo {
  uint16_t channels = 0;
  std::string device_name;
  uint32_t pre_roll_ms = kPreRollMs;
  uint32_t sample_rate = 0;
  uint32_t saved_lead_ms = kSavedLeadMs;
  uint32_t start_cue_guard_ms = kStartCueGuardMs;
  Json to_json() const;
};

// The newest samples of the input, oldest first, in storage fixed at creation so the
// audio callback never allocates for it.
class PreRollRing {
 public:
  explicit PreRollRing(size_t limit) : storage_(limit) {}
  size_t limit() const { return storage_.size(); }
  size_t size() const { return size_; }
  void push(float sample) {
    if (size_ == storage_.size()) {
      storage_[head_] = sample;
      head_ = head_ + 1 == storage_.size() ? 0 : head_ + 1;
    } else {
      size_t at = head_ + size_;
      storage_[at >= storage_.size() ? at - storage_.size() : at] = sample;
      ++size_;
    }
  }
  // The i-th oldest sample.
  float at(size_t i) const {
    size_t pos = head_ + i;
    return storage_[pos >= storage_.size() ? pos - storage_.size() : pos];
  }
  // Appends the newest `count` samples (all when fewer are held), oldest first.
  void append_newest(size_t count, std::vector<float>& out) const;

 private:
  std::vector<float> storage_;
  size_t head_ = 0;
  size_t size_ = 0;
};

// The capture state one armed recorder shares with its input callback. `mutex`
// guards every field.
struct NativeRecorderShared {
  NativeRecorderShared(uint32_t sample_rate, uint16_t channels);

  std::mutex mutex;
  std::optional<uint64_t> start_time_ms;
  std::vector<float> recording;
  PreRollRing ring;
  uint32_t sample_rate;
  uint16_t channels;
  bool recording_flag = false;
};

// channels x (rate x 1500 / 1000) samples, at least 1.
size_t pre_roll_ring_limit(uint32_t sample_rate, uint16_t channels);
// (rate / 4) x channels samples.
size_t saved_lead_samples(uint32_t sample_rate, uint16_t channels);
size_t start_cue_guard_samples(uint32_t sample_rate, uint16_t channels);
size_t meter_window_samples(uint32_t sample_rate, uint16_t channels);

// The input callback's work: each sample goes into the ring and, while a clip is
// being recorded, onto the clip.
template <class T>
void process_f32_samples(const T* samples, size_t count, NativeRecorderShared& shared);

// Clip begin: seeds the clip with the saved lead-in from the ring. Caller holds the
// shared mutex.
void begin_clip_locked(NativeRecorderShared& shared, uint64_t now_ms);

struct FinishedClip {
  std::vector<uint8_t> wav;
  uint64_t sample_count = 0;
  double duration_seconds = 0;
  float peak = 0;
  float rms = 0;
};
// Clip end, after the lock is released: cuts the start-cue guard window after the
// lead-in, measures and encodes.
Result<FinishedClip> finish_clip(const std::vector<float>& samples, uint32_t sample_rate, uint16_t channels);

struct SignalLevel {
  float peak = 0;
  float rms = 0;
};
SignalLevel measure_level(std::span<const float> samples);

struct NativeAudioMeter {
  uint16_t channels = 0;
  bool clipping = false;
  std::string device_name;
  float peak_amplitude = 0;
  float rms_amplitude = 0;
  uint32_t sample_rate = 0;
  Json to_json() const;
};
// The level of the newest 120 ms of the ring. Caller holds the shared mutex.
NativeAudioMeter meter_from_ring_locked(const NativeRecorderShared& shared, const std::string& device_name);

// The handle to a live recorder thread. Dropping the sender ends the thread.
struct NativeRecorderCommand {};  // the release message

struct NativeRecorderClient {
  ChannelSender<NativeRecorderCommand> commands;
  NativeRecorderInfo info;
  std::shared_ptr<NativeRecorderShared> shared;
  std::shared_ptr<AudioStreamHealth> health;
};

struct NativeStartIntent {
  std::string request_id;
  SharedFlag cancel;
};

// The recorder's shared host state.
class NativeAudioState {
 public:
  explicit NativeAudioState(std::shared_ptr<audio::AudioHost> audio_host);
  const std::shared_ptr<audio::AudioHost>& audio_host() const { return audio_host_; }

  std::mutex recorder_mutex;  // the recorder slot; taken before any shared capture state
  std::optional<NativeRecorderClient> recorder;
  std::mutex intent_mutex;  // the start-intent slot; never held with another lock
  std::optional<NativeStartIntent> start_intent;
  // Moved on by every release; a preparation started under an older value is discarded.
  std::atomic<uint64_t> generation{0};

 private:
  std::shared_ptr<audio::AudioHost> audio_host_;
};

struct NativeRecordingStartResult {
  NativeCuePlayback cue_playback;
  NativeRecorderInfo recorder;
  Json to_json() const;
};

struct NativeRecordingResult {
  std::vector<uint8_t> audio_bytes;
  uint16_t channels = 0;
  NativeCuePlayback cue_playback;
  double duration_seconds = 0;
  float peak_amplitude = 0;
  float rms_amplitude = 0;
  uint32_t sample_rate = 0;
  uint64_t sample_count = 0;
  uint64_t started_at_unix_ms = 0;
  // Moves the clip into the record.
  Json to_json() &&;
};

struct NativeAudioInputInfo {
  std::string device_name;
  // Sent as `usesMacosDefaultInput`, the field's name on the page.
  bool uses_system_default_input = true;
  Json to_json() const;
};

inline constexpr const char* kSystemDefaultInput = "System Default Input";

// The trimmed device name, or "System Default Input" when it is empty or unreadable.
std::string default_input_device_name(const audio::AudioDevice& device);

Result<NativeRecorderInfo> ensure_native_recorder(NativeAudioState& state);
Result<SharedFlag> start_cancellation(NativeAudioState& state, const std::string& request_id,
                                      bool cancel_now);

Result<NativeRecorderInfo> prime_native_recorder(NativeAudioState& state);
Result<NativeRecordingStartResult> start_native_recording(NativeAudioState& state, NativeRecordCueState& cues,
                                                          std::optional<std::string> request_id);
Status cancel_native_recording_start(NativeAudioState& state, const std::string& request_id);
Result<NativeRecordingResult> stop_native_recording(NativeAudioState& state, NativeRecordCueState& cues);
Status release_native_recorder(NativeAudioState& state, NativeRecordCueState& cues);
Result<NativeAudioInputInfo> native_audio_input_info(NativeAudioState& state);
Result<NativeAudioMeter> native_audio_meter(NativeAudioState& state);

class CommandTable;
// Adds the recorder, cue and input-level commands.

}  // namespace vm
