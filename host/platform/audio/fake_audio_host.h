#pragma once
// A scripted audio host for tests: devices whose names, configurations and failures
// are set by the test, and streams that call back in real time from their own thread
// (or only when the test delivers a buffer), so readiness, liveness and the data path
// can be exercised without a sound card.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/audio_device.h"

namespace vm::audio {

struct FakeDeviceScript {
  std::optional<std::string> name = std::string("Fake Device");  // nullopt: unreadable
  StreamConfig config{48000, 2, SampleFormat::F32};
  std::optional<std::string> config_error;
  std::optional<std::string> build_error;
  std::optional<std::string> start_error;
  // start() blocks this long first (a device that is slow to come up).
  std::chrono::milliseconds start_delay{0};
  // Started streams call back every 512 frames, in real time, from their own thread.
  bool pump = true;
  // The input's content; silence when unset.
  std::function<float(uint64_t frame, uint16_t channel)> signal;
};

// The test's handle on one stream the fake built.
class FakeStreamControl {
 public:
  FakeStreamControl(StreamConfig config, bool input, bool pump, InputDataCallback on_input,
                    OutputDataCallback on_output, StreamErrorCallback on_error,
                    std::function<float(uint64_t, uint16_t)> signal);
  ~FakeStreamControl();

  // Hands one buffer of float samples to the input callback in the stream's format.
  void deliver(std::span<const float> samples);
  // Asks the output callback for `count` samples and returns them as floats.
  std::vector<float> pull(size_t count);
  // Everything the pumped output callback has written so far, as floats.
  std::vector<float> played() const;
  // Stops (or resumes) calling back without reporting anything, like a stream whose
  // device went away silently.
  void set_silent(bool silent) { silent_.store(silent); }
  void raise_error(const std::string& message);

  bool is_open() const { return open_.load(); }
  bool is_started() const { return started_.load(); }
  const StreamConfig& config() const { return config_; }

  // Used by the fake stream object.
  void start();
  void close();

 private:
  void pump_loop();
  void call_input_locked(std::span<const float> samples);
  std::vector<float> call_output_locked(size_t count);

  StreamConfig config_;
  bool input_;
  bool pump_;
  InputDataCallback on_input_;
  OutputDataCallback on_output_;
  StreamErrorCallback on_error_;
  std::function<float(uint64_t, uint16_t)> signal_;
  mutable std::mutex callback_mutex_;  // held while a callback runs; guards played_
  std::vector<float> played_;
  std::atomic<bool> open_{true};
  std::atomic<bool> started_{false};
  std::atomic<bool> silent_{false};
  std::thread pump_thread_;
};

class FakeAudioHost final : public AudioHost {
 public:
  FakeAudioHost();
  // nullopt: the system has no such device.
  void set_input(std::optional<FakeDeviceScript> script);
  void set_output(std::optional<FakeDeviceScript> script);

  std::shared_ptr<AudioDevice> default_input_device() override;
  std::shared_ptr<AudioDevice> default_output_device() override;

  std::vector<std::shared_ptr<FakeStreamControl>> input_streams() const;
  std::vector<std::shared_ptr<FakeStreamControl>> output_streams() const;
  std::shared_ptr<FakeStreamControl> last_input_stream() const;
  std::shared_ptr<FakeStreamControl> last_output_stream() const;
  int open_input_streams() const;

  // Used by the fake devices.
  void record_stream(bool input, std::shared_ptr<FakeStreamControl> control);

 private:
  mutable std::mutex mutex_;  // guards everything below
  std::optional<FakeDeviceScript> input_;
  std::optional<FakeDeviceScript> output_;
  std::vector<std::shared_ptr<FakeStreamControl>> inputs_;
  std::vector<std::shared_ptr<FakeStreamControl>> outputs_;
};

}  // namespace vm::audio
