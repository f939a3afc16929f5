#pragma once
// Brings an uploaded clip to what the recogniser listens to: 16 kHz, mono,
// signed 16-bit samples.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vm::transcription {

inline constexpr int kRecogniserRate = 16000;
// Ten minutes: far past any spoken note, and 19 MB once converted.
inline constexpr double kMaxClipSeconds = 600;

struct PcmAudio {
  int sample_rate = 0;
  int channels = 0;
  std::vector<float> samples;  // interleaved, -1..1
};

struct ConvertedAudio {
  bool ok = false;
  std::vector<int16_t> samples;  // 16 kHz mono
  std::string error;
  // The file could not be read or the work was cancelled: the audio itself may
  // be fine. Otherwise a failure is the audio's own and will not change.
  bool retryable = false;
  double seconds() const { return static_cast<double>(samples.size()) / kRecogniserRate; }
};

// Decodes a RIFF/WAVE file: PCM 8/16/24/32-bit, IEEE float 32/64, extensible
// headers, any channel count and rate. The error says what is wrong with it.
// Audio longer than max_seconds is refused.
bool decode_wav(std::string_view bytes, PcmAudio& out, std::string& error,
                double max_seconds = kMaxClipSeconds);

// Mixes to mono and resamples with a windowed-sinc low-pass so that content
// above 8 kHz does not fold back into the speech band.
std::vector<int16_t> to_recogniser_format(const PcmAudio& audio);

// Reads the file and converts it. A file that starts with a RIFF header is
// decoded here, anything else by compressed_audio, whatever type the upload
// declared. Audio longer than max_seconds is refused.
ConvertedAudio convert_for_recogniser(const std::filesystem::path& path,
                                      const std::atomic<bool>* cancelled = nullptr,
                                      double max_seconds = kMaxClipSeconds);

}  // namespace vm::transcription
