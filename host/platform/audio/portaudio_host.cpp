// The audio device layer over PortAudio (ALSA's "default" device, which the
// desktop's sound server serves).
//
// Measured with PortAudio 19.6 through a PulseAudio server: the default buffer size
// gives callbacks of 1-95 frames, so streams use a fixed 512-frame buffer; output
// needs at least 50 ms of latency or short sounds are cut; ALSA's "default" device
// claims 32 input channels, so the input is capped at two. When the sound server
// dies the data callbacks stop and only the stream-finished callback fires, which is
// reported as a stream error.

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <portaudio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/audio/audio_device.h"

namespace vm::audio {
namespace {

constexpr unsigned long kFramesPerBuffer = 512;
constexpr uint16_t kMaxChannels = 2;
constexpr double kMinOutputLatencySeconds = 0.05;

void quiet_alsa_errors(const char*, int, const char*, int, const char*, ...) {}

std::string pa_text(PaError err) { return Pa_GetErrorText(err); }

// PortAudio's device list is read once per initialisation. Reading it again costs a
// few hundred milliseconds of the two seconds a stream has to come up, so it is only
// re-read after something went wrong (no default device, a stream that would not
// open or start, a stream that died) and no stream is open: a sound server that
// comes back after a crash is then seen by the next query. Device indices are only
// valid for the initialisation they came from (`epoch`).
class PortAudioSession {
 public:
  ~PortAudioSession() {
    std::lock_guard lock(mutex_);
    if (initialized_) Pa_Terminate();
  }

  // Refreshes the device list if possible and runs `fn` with the lock held.
  template <class Fn>
  auto with_fresh_devices(Fn fn) {
    std::lock_guard lock(mutex_);
    if (!initialized_ || (stale_.load() && open_streams_ == 0)) reinitialize_locked();
    return fn(initialized_, epoch_);
  }

  // Safe from any thread, including PortAudio's own, without the lock.
  void mark_stale() { stale_.store(true); }

  template <class Fn>
  auto with_devices(Fn fn) {
    std::lock_guard lock(mutex_);
    return fn(initialized_, epoch_);
  }

  void stream_opened_locked() { ++open_streams_; }
  void stream_closed() {
    std::lock_guard lock(mutex_);
    --open_streams_;
  }
  std::mutex& mutex() { return mutex_; }

 private:
  void reinitialize_locked() {
    if (initialized_) Pa_Terminate();
    snd_lib_error_set_handler(quiet_alsa_errors);
    // Probing the JACK backend prints several lines when no JACK server runs; they
    // carry nothing for us, so standard error is parked while the devices are read.
    int saved_stderr = dup(STDERR_FILENO);
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_stderr >= 0 && null_fd >= 0) dup2(null_fd, STDERR_FILENO);
    initialized_ = Pa_Initialize() == paNoError;
    stale_.store(!initialized_);
    if (saved_stderr >= 0) {
      dup2(saved_stderr, STDERR_FILENO);
      close(saved_stderr);
    }
    if (null_fd >= 0) close(null_fd);
    ++epoch_;
  }

  std::mutex mutex_;  // guards everything below and every PortAudio open/close call
  bool initialized_ = false;
  std::atomic<bool> stale_{true};
  uint64_t epoch_ = 0;
  int open_streams_ = 0;
};

class PortAudioStream final : public AudioStream {
 public:
  PortAudioStream(std::shared_ptr<PortAudioSession> session, StreamConfig config, bool input,
                  InputDataCallback on_input, OutputDataCallback on_output, StreamErrorCallback on_error)
      : session_(std::move(session)),
        config_(config),
        input_(input),
        on_input_(std::move(on_input)),
        on_output_(std::move(on_output)),
        on_error_(std::move(on_error)),
        unsigned_scratch_(config.format == SampleFormat::U16 ? kFramesPerBuffer * config.channels : 0) {}

  ~PortAudioStream() override {
    closing_.store(true);
    if (stream_ != nullptr) {
      {
        std::lock_guard lock(session_->mutex());
        Pa_CloseStream(stream_);
      }
      session_->stream_closed();
    }
  }

  // Called with the session lock held.
  PaError open(PaDeviceIndex device, double latency) {
    PaStreamParameters params{};
    params.device = device;
    params.channelCount = config_.channels;
    params.sampleFormat = config_.format == SampleFormat::F32 ? paFloat32 : paInt16;
    params.suggestedLatency = latency;
    PaError err =
        Pa_OpenStream(&stream_, input_ ? &params : nullptr, input_ ? nullptr : &params, config_.sample_rate,
                      kFramesPerBuffer, paNoFlag, &PortAudioStream::on_buffer, this);
    if (err != paNoError) {
      stream_ = nullptr;
      return err;
    }
    session_->stream_opened_locked();
    Pa_SetStreamFinishedCallback(stream_, &PortAudioStream::on_finished);
    return paNoError;
  }

  Status start() override {
    std::lock_guard lock(session_->mutex());
    PaError err = Pa_StartStream(stream_);
    if (err != paNoError) {
      session_->mark_stale();
      return fail(pa_text(err));
    }
    return ok_status();
  }

 private:
  static int on_buffer(const void* in, void* out, unsigned long frames, const PaStreamCallbackTimeInfo*,
                       PaStreamCallbackFlags, void* user) {
    auto* self = static_cast<PortAudioStream*>(user);
    size_t count = frames * self->config_.channels;
    if (self->input_) {
      if (in == nullptr) return paContinue;
      if (self->config_.format != SampleFormat::U16) {
        self->on_input_(in, count);
        return paContinue;
      }
      // PortAudio has no unsigned 16-bit format: shift signed samples up.
      const auto* src = static_cast<const int16_t*>(in);
      auto& scratch = self->unsigned_scratch_;
      for (size_t done = 0; done < count;) {
        size_t n = std::min(scratch.size(), count - done);
        for (size_t i = 0; i < n; ++i) scratch[i] = static_cast<uint16_t>(src[done + i] + 32768);
        self->on_input_(scratch.data(), n);
        done += n;
      }
      return paContinue;
    }
    if (self->config_.format != SampleFormat::U16) {
      self->on_output_(out, count);
      return paContinue;
    }
    auto* dst = static_cast<int16_t*>(out);
    auto& scratch = self->unsigned_scratch_;
    for (size_t done = 0; done < count;) {
      size_t n = std::min(scratch.size(), count - done);
      self->on_output_(scratch.data(), n);
      for (size_t i = 0; i < n; ++i)
        dst[done + i] = static_cast<int16_t>(static_cast<int32_t>(scratch[i]) - 32768);
      done += n;
    }
    return paContinue;
  }

  static void on_finished(void* user) {
    auto* self = static_cast<PortAudioStream*>(user);
    if (self->closing_.load()) return;
    self->session_->mark_stale();
    self->on_error_("The audio stream stopped unexpectedly.");
  }

  std::shared_ptr<PortAudioSession> session_;
  StreamConfig config_;
  bool input_;
  InputDataCallback on_input_;
  OutputDataCallback on_output_;
  StreamErrorCallback on_error_;
  std::vector<uint16_t> unsigned_scratch_;
  std::atomic<bool> closing_{false};
  PaStream* stream_ = nullptr;
};

class PortAudioDevice final : public AudioDevice {
 public:
  PortAudioDevice(std::shared_ptr<PortAudioSession> session, PaDeviceIndex index, uint64_t epoch,
                  const PaDeviceInfo& info)
      : session_(std::move(session)),
        index_(index),
        epoch_(epoch),
        name_(info.name != nullptr ? info.name : ""),
        has_name_(info.name != nullptr),
        sample_rate_(info.defaultSampleRate),
        max_input_(info.maxInputChannels),
        max_output_(info.maxOutputChannels),
        input_latency_(info.defaultLowInputLatency),
        output_latency_(info.defaultLowOutputLatency) {}

  Result<std::string> name() const override {
    if (!has_name_) return fail("The device has no name.");
    return name_;
  }

  Result<StreamConfig> default_input_config() const override { return config_for(max_input_); }
  Result<StreamConfig> default_output_config() const override { return config_for(max_output_); }

  Result<std::unique_ptr<AudioStream>> build_input_stream(const StreamConfig& config,
                                                          InputDataCallback on_data,
                                                          StreamErrorCallback on_error) override {
    auto stream = std::make_unique<PortAudioStream>(session_, config, true, std::move(on_data), nullptr,
                                                    std::move(on_error));
    return open(std::move(stream), input_latency_);
  }

  Result<std::unique_ptr<AudioStream>> build_output_stream(const StreamConfig& config,
                                                           OutputDataCallback on_data,
                                                           StreamErrorCallback on_error) override {
    auto stream = std::make_unique<PortAudioStream>(session_, config, false, nullptr, std::move(on_data),
                                                    std::move(on_error));
    return open(std::move(stream), std::max(output_latency_, kMinOutputLatencySeconds));
  }

 private:
  Result<StreamConfig> config_for(int max_channels) const {
    if (max_channels <= 0 || sample_rate_ < 1.0) return fail("The device has no such stream configuration.");
    StreamConfig config;
    config.sample_rate = static_cast<uint32_t>(sample_rate_ + 0.5);
    config.channels = static_cast<uint16_t>(std::min<int>(max_channels, kMaxChannels));
    config.format = SampleFormat::F32;
    return config;
  }

  Result<std::unique_ptr<AudioStream>> open(std::unique_ptr<PortAudioStream> stream, double latency) {
    return session_->with_devices(
        [&](bool initialized, uint64_t epoch) -> Result<std::unique_ptr<AudioStream>> {
          if (!initialized || epoch != epoch_) return fail("The audio device list changed.");
          PaError err = stream->open(index_, latency);
          if (err != paNoError) {
            session_->mark_stale();
            return fail(pa_text(err));
          }
          return std::unique_ptr<AudioStream>(std::move(stream));
        });
  }

  std::shared_ptr<PortAudioSession> session_;
  PaDeviceIndex index_;
  uint64_t epoch_;
  std::string name_;
  bool has_name_;
  double sample_rate_;
  int max_input_;
  int max_output_;
  double input_latency_;
  double output_latency_;
};

class PortAudioHost final : public AudioHost {
 public:
  std::shared_ptr<AudioDevice> default_input_device() override { return default_device(true); }
  std::shared_ptr<AudioDevice> default_output_device() override { return default_device(false); }

 private:
  std::shared_ptr<AudioDevice> default_device(bool input) {
    auto device =
        session_->with_fresh_devices([&](bool initialized, uint64_t epoch) -> std::shared_ptr<AudioDevice> {
          if (!initialized) return nullptr;
          PaDeviceIndex index = input ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice();
          if (index == paNoDevice) return nullptr;
          const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
          if (info == nullptr) return nullptr;
          return std::make_shared<PortAudioDevice>(session_, index, epoch, *info);
        });
    if (!device) session_->mark_stale();
    return device;
  }

  std::shared_ptr<PortAudioSession> session_ = std::make_shared<PortAudioSession>();
};

}  // namespace

std::shared_ptr<AudioHost> make_system_audio_host() { return std::make_shared<PortAudioHost>(); }

}  // namespace vm::audio
