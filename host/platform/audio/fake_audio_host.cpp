/*
 * Implements the audio interface with scripted, in-process devices for tests. FakeAudioHost hands
 * out a new FakeDevice per call from its current input or output script. Building a stream makes a
 * FakeStreamControl that the host records and a FakeStream that owns it. Once started, a control
 * either pumps buffers on its own thread at the real-time rate or is driven by the test through
 * deliver and pull, and output samples end up in a bounded played buffer. One mutex per control
 * serializes every callback against close.
 */
#include "platform/audio/fake_audio_host.h"

#include "platform/audio/sample_convert.h"

namespace vm::audio {
namespace {

constexpr size_t kFakeBufferFrames = 512;
// Enough of the output to hold a few cues; older samples are not kept.
constexpr size_t kMaxPlayedSamples = 48000 * 2 * 10;

class FakeStream final : public AudioStream {
 public:
  FakeStream(std::shared_ptr<FakeStreamControl> control, std::optional<std::string> start_error,
             std::chrono::milliseconds start_delay)
      : control_(std::move(control)), start_error_(std::move(start_error)), start_delay_(start_delay) {}
  ~FakeStream() override { control_->close(); }

  // The delay happens before the scripted error, so a test can make start both slow and failing.
  Status start() override {
    if (start_delay_.count() > 0) std::this_thread::sleep_for(start_delay_);
    if (start_error_) return fail(*start_error_);
    control_->start();
    return ok_status();
  }

 private:
  std::shared_ptr<FakeStreamControl> control_;
  std::optional<std::string> start_error_;
  std::chrono::milliseconds start_delay_;
};

class FakeDevice final : public AudioDevice {
 public:
  // The script is copied, so a later set_input or set_output leaves existing devices unchanged;
  // the host must outlive the device, which keeps a reference to it.
  FakeDevice(FakeAudioHost& host, FakeDeviceScript script, bool input)
      : host_(host), script_(std::move(script)), input_(input) {}

  Result<std::string> name() const override {
    if (!script_.name) return fail("The device name cannot be read.");
    return *script_.name;
  }
  Result<StreamConfig> default_input_config() const override { return config(); }
  Result<StreamConfig> default_output_config() const override { return config(); }

  Result<std::unique_ptr<AudioStream>> build_input_stream(const StreamConfig& config,
                                                          InputDataCallback on_data,
                                                          StreamErrorCallback on_error) override {
    return build(config, std::move(on_data), nullptr, std::move(on_error));
  }
  Result<std::unique_ptr<AudioStream>> build_output_stream(const StreamConfig& config,
                                                           OutputDataCallback on_data,
                                                           StreamErrorCallback on_error) override {
    return build(config, nullptr, std::move(on_data), std::move(on_error));
  }

 private:
  Result<StreamConfig> config() const {
    if (script_.config_error) return fail(*script_.config_error);
    return script_.config;
  }
  Result<std::unique_ptr<AudioStream>> build(const StreamConfig& config, InputDataCallback on_input,
                                             OutputDataCallback on_output, StreamErrorCallback on_error) {
    if (script_.build_error) return fail(*script_.build_error);
    auto control =
        std::make_shared<FakeStreamControl>(config, input_, script_.pump, std::move(on_input),
                                            std::move(on_output), std::move(on_error), script_.signal);
    // Every built stream is recorded, even one that is never started.
    host_.record_stream(input_, control);
    // The stream takes the script's start error and delay, while the control gets the pump flag
    // and signal.
    return std::unique_ptr<AudioStream>(
        std::make_unique<FakeStream>(control, script_.start_error, script_.start_delay));
  }

  FakeAudioHost& host_;
  FakeDeviceScript script_;
  bool input_;
};

}  // namespace

FakeStreamControl::FakeStreamControl(StreamConfig config, bool input, bool pump, InputDataCallback on_input,
                                     OutputDataCallback on_output, StreamErrorCallback on_error,
                                     std::function<float(uint64_t, uint16_t)> signal)
    : config_(config),
      input_(input),
      pump_(pump),
      on_input_(std::move(on_input)),
      on_output_(std::move(on_output)),
      on_error_(std::move(on_error)),
      signal_(std::move(signal)) {}

FakeStreamControl::~FakeStreamControl() { close(); }

void FakeStreamControl::start() {
  started_.store(true);
  // Only a pumping control gets a thread, and only once even if start is called again.
  if (pump_ && !pump_thread_.joinable()) pump_thread_ = std::thread([this] { pump_loop(); });
}

void FakeStreamControl::close() {
  {
    // Clearing open_ under the callback mutex waits out any callback in progress; the pump checks
    // open_ again under that lock before the next one.
    std::lock_guard lock(callback_mutex_);
    open_.store(false);
  }
  // A thread cannot join itself, so the join is skipped when close runs on the pump thread.
  if (pump_thread_.joinable() && pump_thread_.get_id() != std::this_thread::get_id()) pump_thread_.join();
}

void FakeStreamControl::pump_loop() {
  // One buffer's worth of time: at 48000 Hz, 512 * 1000000 / 48000 gives 10666 microseconds; a
  // zero rate is treated as 1 to avoid dividing by zero.
  const auto period =
      std::chrono::microseconds(kFakeBufferFrames * 1'000'000 / std::max<uint32_t>(config_.sample_rate, 1));
  const uint16_t channels = std::max<uint16_t>(config_.channels, 1);
  std::vector<float> buffer(kFakeBufferFrames * channels);
  uint64_t frame = 0;
  // Deadlines advance by a fixed period from the start, so a late wake-up does not shift later
  // buffers.
  auto next = std::chrono::steady_clock::now();
  while (open_.load()) {
    next += period;
    std::this_thread::sleep_until(next);
    // While silent, no callback runs and frame does not advance, so the signal resumes where it
    // stopped.
    if (silent_.load()) continue;
    std::lock_guard lock(callback_mutex_);
    if (!open_.load()) break;
    if (input_) {
      for (size_t f = 0; f < kFakeBufferFrames; ++f) {
        for (uint16_t c = 0; c < channels; ++c)
          buffer[f * channels + c] = signal_ ? signal_(frame + f, c) : 0.0f;
      }
      call_input_locked(buffer);
    } else {
      auto out = call_output_locked(buffer.size());
      // When the next buffer would pass the limit, everything played so far is dropped rather than
      // only the oldest part.
      if (played_.size() + out.size() > kMaxPlayedSamples) played_.clear();
      played_.insert(played_.end(), out.begin(), out.end());
    }
    frame += kFakeBufferFrames;
  }
}

void FakeStreamControl::call_input_locked(std::span<const float> samples) {
  switch (config_.format) {
    case SampleFormat::I16: {
      std::vector<int16_t> raw(samples.size());
      for (size_t i = 0; i < raw.size(); ++i) raw[i] = pcm16_from_f32(samples[i]);
      on_input_(raw.data(), raw.size());
      break;
    }
    case SampleFormat::U16: {
      std::vector<uint16_t> raw(samples.size());
      for (size_t i = 0; i < raw.size(); ++i) raw[i] = pcm_u16_from_f32(samples[i]);
      on_input_(raw.data(), raw.size());
      break;
    }
    // Every format other than I16 and U16 gets the float samples as they are.
    default:
      on_input_(samples.data(), samples.size());
  }
}

std::vector<float> FakeStreamControl::call_output_locked(size_t count) {
  std::vector<float> out(count);
  switch (config_.format) {
    case SampleFormat::I16: {
      std::vector<int16_t> raw(count);
      on_output_(raw.data(), count);
      for (size_t i = 0; i < count; ++i) out[i] = f32_from_pcm16(raw[i]);
      break;
    }
    case SampleFormat::U16: {
      std::vector<uint16_t> raw(count);
      on_output_(raw.data(), count);
      for (size_t i = 0; i < count; ++i) out[i] = f32_from_pcm_u16(raw[i]);
      break;
    }
    default:
      on_output_(out.data(), count);
  }
  return out;
}

// Ignored on a closed stream or an output stream; the caller's float samples go through the same
// format conversion as pumped ones.
void FakeStreamControl::deliver(std::span<const float> samples) {
  std::lock_guard lock(callback_mutex_);
  if (open_.load() && input_) call_input_locked(samples);
}

std::vector<float> FakeStreamControl::pull(size_t count) {
  std::lock_guard lock(callback_mutex_);
  // Gives an empty vector for a closed stream or an input stream.
  if (!open_.load() || input_) return {};
  return call_output_locked(count);
}

std::vector<float> FakeStreamControl::played() const {
  std::lock_guard lock(callback_mutex_);
  return played_;
}

void FakeStreamControl::raise_error(const std::string& message) {
  std::lock_guard lock(callback_mutex_);
  // The error callback runs only while the stream is open.
  if (open_.load()) on_error_(message);
}

// Both default devices exist from the start, with default scripts; set_input or set_output with
// nullopt removes one.
FakeAudioHost::FakeAudioHost() : input_(FakeDeviceScript{}), output_(FakeDeviceScript{}) {}

void FakeAudioHost::set_input(std::optional<FakeDeviceScript> script) {
  std::lock_guard lock(mutex_);
  input_ = std::move(script);
}
void FakeAudioHost::set_output(std::optional<FakeDeviceScript> script) {
  std::lock_guard lock(mutex_);
  output_ = std::move(script);
}

std::shared_ptr<AudioDevice> FakeAudioHost::default_input_device() {
  std::lock_guard lock(mutex_);
  if (!input_) return nullptr;
  return std::make_shared<FakeDevice>(*this, *input_, true);
}
std::shared_ptr<AudioDevice> FakeAudioHost::default_output_device() {
  std::lock_guard lock(mutex_);
  if (!output_) return nullptr;
  return std::make_shared<FakeDevice>(*this, *output_, false);
}

void FakeAudioHost::record_stream(bool input, std::shared_ptr<FakeStreamControl> control) {
  std::lock_guard lock(mutex_);
  (input ? inputs_ : outputs_).push_back(std::move(control));
}

std::vector<std::shared_ptr<FakeStreamControl>> FakeAudioHost::input_streams() const {
  std::lock_guard lock(mutex_);
  return inputs_;
}
std::vector<std::shared_ptr<FakeStreamControl>> FakeAudioHost::output_streams() const {
  std::lock_guard lock(mutex_);
  return outputs_;
}
std::shared_ptr<FakeStreamControl> FakeAudioHost::last_input_stream() const {
  std::lock_guard lock(mutex_);
  return inputs_.empty() ? nullptr : inputs_.back();
}
std::shared_ptr<FakeStreamControl> FakeAudioHost::last_output_stream() const {
  std::lock_guard lock(mutex_);
  return outputs_.empty() ? nullptr : outputs_.back();
}
int FakeAudioHost::open_input_streams() const {
  std::lock_guard lock(mutex_);
  int n = 0;
  // Recorded streams are kept after they close, so this counts only those still open.
  for (const auto& s : inputs_) n += s->is_open() ? 1 : 0;
  return n;
}

}  // namespace vm::audio
