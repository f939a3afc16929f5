/*
 * Turns a stored upload into 16 kHz mono signed 16-bit samples. convert_for_recogniser reads the
 * whole file and sends anything without a RIFF header to decode_compressed_audio. Otherwise
 * decode_wav walks the RIFF chunks and turns the data chunk into interleaved floats in -1..1
 * through sample_at. to_recogniser_format then averages the channels to mono and resamples with a
 * tabulated Blackman-windowed sinc. Failures come back as text, either in ConvertedAudio or in the
 * error argument.
 */
#include "audio_conversion.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "compressed_audio.h"

namespace vm::transcription {
namespace {

// Little-endian: bytes 01 02 03 04 give 0x04030201. The top byte is widened to uint32_t before its
// shift so it never lands in an int's sign bit. The caller must make sure four bytes exist at at.
uint32_t read_u32(std::string_view b, size_t at) {
  return static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8 |
         static_cast<uint8_t>(b[at + 2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}
uint16_t read_u16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;

// Float samples are clamped to -1..1, and NaN or infinity becomes silence. Integer PCM is divided
// by its full scale: 8-bit is unsigned and centred on 128, so byte 0 gives -1.0, and 16-bit bytes
// 00 80 give -32768/32768 = -1.0. A float depth other than 32 is read as 64-bit, and an integer
// depth other than 8, 16 or 24 is read as 32-bit.
float sample_at(const char* p, uint16_t format, int bits) {
  if (format == kFormatFloat) {
    if (bits == 32) {
      float f;
      std::memcpy(&f, p, 4);
      return std::isfinite(f) ? std::clamp(f, -1.0f, 1.0f) : 0.0f;
    }
    double d;
    std::memcpy(&d, p, 8);
    return std::isfinite(d) ? static_cast<float>(std::clamp(d, -1.0, 1.0)) : 0.0f;
  }
  const auto* u = reinterpret_cast<const uint8_t*>(p);
  switch (bits) {
    case 8:
      return (static_cast<int>(u[0]) - 128) / 128.0f;
    case 16:
      return static_cast<int16_t>(u[0] | u[1] << 8) / 32768.0f;
    case 24: {
      // Sign-extends from bit 23, so 0xFFFFFF becomes -1 and gives -1/8388608.
      int32_t v = u[0] | u[1] << 8 | u[2] << 16;
      if (v & 0x800000) v -= 0x1000000;
      return v / 8388608.0f;
    }
    default: {
      int32_t v = static_cast<int32_t>(u[0] | u[1] << 8 | u[2] << 16 | static_cast<uint32_t>(u[3]) << 24);
      return static_cast<float>(v / 2147483648.0);
    }
  }
}

}  // namespace

// Takes chunks in order after the 12-byte header and keeps the values of the latest "fmt " chunk.
// It decodes the first "data" chunk that comes after a format, so a data chunk before any fmt
// stops the walk.
bool decode_wav(std::string_view b, PcmAudio& out, std::string& error, double max_seconds) {
  if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") {
    error = "The audio is not a WAV file.";
    return false;
  }
  uint16_t format = 0, channels = 0, bits = 0;
  uint32_t rate = 0;
  bool have_format = false;
  size_t at = 12;
  while (at + 8 <= b.size()) {
    std::string_view id = b.substr(at, 4);
    uint32_t size = read_u32(b, at + 4);
    size_t body = at + 8;
    // Recorders that stop abruptly leave a data size that overruns the file;
    // the bytes that are there are still good audio.
    size_t available = std::min<size_t>(size, b.size() - body);
    if (id == "fmt ") {
      if (available < 16) break;
      format = read_u16(b, body);
      channels = read_u16(b, body + 2);
      rate = read_u32(b, body + 4);
      bits = read_u16(b, body + 14);
      // An extensible header keeps the real format code 24 bytes into the chunk. If the chunk is
      // shorter, the format stays 0xFFFE and is refused below as compressed.
      if (format == kFormatExtensible && available >= 26) format = read_u16(b, body + 24);
      have_format = true;
    } else if (id == "data") {
      if (!have_format) break;
      if (format != kFormatPcm && format != kFormatFloat) {
        error = "The WAV file uses a compressed encoding.";
        return false;
      }
      bool bits_ok = format == kFormatPcm ? (bits == 8 || bits == 16 || bits == 24 || bits == 32)
                                          : (bits == 32 || bits == 64);
      if (channels == 0 || channels > 32 || rate < 1000 || rate > 768000 || !bits_ok) {
        error = "The WAV file has an unsupported sample format.";
        return false;
      }
      const size_t frame = static_cast<size_t>(channels) * (bits / 8);
      // Example: stereo 16-bit has 4-byte frames, so 10 available bytes hold 2 frames and the last
      // 2 bytes are ignored.
      const size_t frames = available / frame;
      // Refused before any sample is stored: an hour of 8 kHz audio fits the
      // upload limit and would take a gigabyte on its way to 16 kHz.
      if (frames > max_seconds * rate) {
        error = "The recording is too long to transcribe.";
        return false;
      }
      out.sample_rate = static_cast<int>(rate);
      out.channels = channels;
      out.samples.resize(frames * channels);
      const char* p = b.data() + body;
      for (size_t i = 0; i < frames * channels; ++i)
        out.samples[i] = sample_at(p + i * (bits / 8), format, bits);
      return true;
    }
    // Chunks are padded to an even length, so an odd size skips one more byte. A declared size
    // larger than the whole buffer ends the walk with the no-data or no-format error.
    at = body + size + (size & 1);
    if (size > b.size()) break;
  }
  error = have_format ? "The WAV file has no audio data." : "The WAV file has no format description.";
  return false;
}

// Returns an empty vector when the channel count or rate is not positive. Channels are averaged,
// not summed, so the mix stays in -1..1. At 16 kHz the mono samples are only scaled; at any other
// rate each output sample is a normalised weighted sum of nearby input samples.
std::vector<int16_t> to_recogniser_format(const PcmAudio& audio) {
  if (audio.channels <= 0 || audio.sample_rate <= 0) return {};
  const size_t frames = audio.samples.size() / audio.channels;
  std::vector<float> mono(frames);
  for (size_t f = 0; f < frames; ++f) {
    float sum = 0;
    for (int c = 0; c < audio.channels; ++c) sum += audio.samples[f * audio.channels + c];
    mono[f] = sum / audio.channels;
  }
  std::vector<int16_t> out;
  auto push = [&out](double v) {
    // -1 and 1 map to -32767 and 32767; clamping first keeps the cast from wrapping.
    out.push_back(static_cast<int16_t>(std::lround(std::clamp(v, -1.0, 1.0) * 32767.0)));
  };
  if (audio.sample_rate == kRecogniserRate) {
    out.reserve(frames);
    for (float v : mono) push(v);
    return out;
  }
  // Example at 48 kHz: ratio is 1/3, cutoff 0.95/3 ≈ 0.317, half_width ceil(16/0.317) = 51 input
  // samples each side, and out_frames floor(frames/3). At 8 kHz the ratio is 2, the cutoff 0.95
  // and half_width 17.
  const double ratio = static_cast<double>(kRecogniserRate) / audio.sample_rate;
  // Cut-off just below the lower Nyquist frequency, Blackman-windowed sinc.
  const double cutoff = 0.95 * std::min(1.0, ratio);
  const int half_width = static_cast<int>(std::ceil(16.0 / cutoff));
  const size_t out_frames = static_cast<size_t>(std::floor(frames * ratio));
  // The kernel is tabulated once at a fine step instead of evaluating three
  // trigonometric functions per tap.
  constexpr int kSteps = 512;
  // Covers x from -half_width to +half_width in steps of 1/512, which at 48 kHz is 2*51*512+1 =
  // 52225 entries.
  std::vector<float> kernel(2 * half_width * kSteps + 1);
  for (size_t i = 0; i < kernel.size(); ++i) {
    const double x = static_cast<double>(i) / kSteps - half_width;
    const double arg = M_PI * cutoff * x;
    const double sinc = std::abs(x) < 1e-9 ? 1.0 : std::sin(arg) / arg;
    const double w =
        0.42 + 0.5 * std::cos(M_PI * x / half_width) + 0.08 * std::cos(2 * M_PI * x / half_width);
    // The window reaches zero at ±half_width; max clamps any slightly negative value there.
    kernel[i] = static_cast<float>(sinc * std::max(0.0, w));
  }
  out.reserve(out_frames);
  for (size_t n = 0; n < out_frames; ++n) {
    // centre is the output sample's position measured in input samples. The taps run from first to
    // first+2*half_width-1, clipped to the input, so fewer taps contribute near either end.
    const double centre = n / ratio;
    const long first = static_cast<long>(std::floor(centre)) - half_width + 1;
    double acc = 0, weight = 0;
    for (long k = std::max(0L, first); k < std::min<long>(first + 2 * half_width, frames); ++k) {
      const double x = k - centre;
      const long index = std::lround((x + half_width) * kSteps);
      if (index < 0 || index >= static_cast<long>(kernel.size())) continue;
      const double h = kernel[index];
      acc += mono[k] * h;
      weight += h;
    }
    // Dividing by the summed weights keeps a constant signal at its level and makes up for taps
    // lost at the edges. With no weight, the sample is silence.
    push(weight > 1e-9 ? acc / weight : 0.0);
  }
  return out;
}

// A file that cannot be opened is retryable, while an empty one is not. Only the compressed path
// receives the cancel flag.
ConvertedAudio convert_for_recogniser(const std::filesystem::path& path, const std::atomic<bool>* cancelled,
                                      double max_seconds) {
  ConvertedAudio result;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    result.error = "The stored audio could not be read.";
    result.retryable = true;
    return result;
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) {
    result.error = "The stored audio is empty.";
    return result;
  }
  // The bytes decide, not the declared type: phones and browsers do not always
  // label what they record correctly.
  const bool riff = bytes.size() >= 12 && bytes.compare(0, 4, "RIFF") == 0;
  // A RIFF file that is not WAVE still goes to decode_wav and is refused there, not passed to the
  // compressed decoder.
  if (!riff) return decode_compressed_audio(bytes, {max_seconds, cancelled});

  PcmAudio pcm;
  if (!decode_wav(bytes, pcm, result.error, max_seconds)) return result;
  // Releases the file's bytes before resampling, so they are not held alongside the float samples
  // and the output.
  bytes.clear();
  bytes.shrink_to_fit();
  result.samples = to_recogniser_format(pcm);
  result.ok = true;
  return result;
}

}  // namespace vm::transcription
