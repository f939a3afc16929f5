#pragma once
// The audio device layer: the system's default input and output devices, their
// default stream configuration, and streams that hand buffers to callbacks. The
// recorder and the cue player see only this interface; the PortAudio backend and
// the scripted fake used by tests implement it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/support.h"

namespace vm::audio {

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I16", "F32", ...: the names the error sentences carry.
std::string_view sample_format_name(SampleFormat format);

struct StreamConfig {
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;
};

// Called on the system's real-time audio thread with interleaved samples whose type
// follows the stream's format (int16_t for I16, uint16_t for U16, float for F32).
// `sample_count` counts samples, not frames.
using InputDataCallback = std::function<void(const void* samples, size_t sample_count)>;
using OutputDataCallback = std::function<void(void* samples, size_t sample_count)>;
// Stream error or device gone; may be called on any thread.
using StreamErrorCallback = std::function<void(const std::string& message)>;

// An open stream. Destroying it stops and closes it; no callback runs afterwards.
class AudioStream {
 public:
  virtual ~AudioStream() = default;
  virtual Status start() = 0;
};

class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  // The system's name for the device; fails when it cannot be read.
  virtual Result<std::string> name() const = 0;
  virtual Result<StreamConfig> default_input_config() const = 0;
  virtual Result<StreamConfig> default_output_config() const = 0;
  virtual Result<std::unique_ptr<AudioStream>> build_input_stream(const StreamConfig& config,
                                                                  InputDataCallback on_data,
                                                                  StreamErrorCallback on_error) = 0;
  virtual Result<std::unique_ptr<AudioStream>> build_output_stream(const StreamConfig& config,
                                                                   OutputDataCallback on_data,
                                                                   StreamErrorCallback on_error) = 0;
};

// The platform's default audio host. Safe to use from several threads at once.
class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // Null when the system has no such device.
  virtual std::shared_ptr<AudioDevice> default_input_device() = 0;
  virtual std::shared_ptr<AudioDevice> default_output_device() = 0;
};

// The real backend of this platform.
std::shared_ptr<AudioHost> make_system_audio_host();

}  // namespace vm::audio
