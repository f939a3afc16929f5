#pragma once
// Brings an uploaded clip to what the recogniser listens to: 16 kHz, mono,
// signed 16-bit samples. WAV is decoded here; other upload types go through a
// converter program from the system packages when one is installed.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vm::transcription {

inline constexpr int kRecogniserRate = 16000;

struct PcmAudio {
  int sample_rate = 0;
  int channels = 0;
  std::vector<float> samples;  // interleaved, -1..1
};

struct ConvertedAudio {
  bool ok = false;
  std::vector<int16_t> samples;  // 16 kHz mono
  std::string error;
  double seconds() const { return static_cast<double>(samples.size()) / kRecogniserRate; }
};

// Decodes a RIFF/WAVE file: PCM 8/16/24/32-bit, IEEE float 32/64, extensible
// headers, any channel count and rate. The error says what is wrong with it.
bool decode_wav(std::string_view bytes, PcmAudio& out, std::string& error);

// Mixes to mono and resamples with a windowed-sinc low-pass so that content
// above 8 kHz does not fold back into the speech band.
std::vector<int16_t> to_recogniser_format(const PcmAudio& audio);

// Reads the file and converts it. WAV types (or a file that starts with a RIFF
// header) are decoded directly; other types need sox or ffmpeg on the PATH.
ConvertedAudio convert_for_recogniser(const std::filesystem::path& path, std::string_view content_type);

}  // namespace vm::transcription
