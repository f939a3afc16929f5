/*
 * Builds a 16-bit PCM WAV file in memory from float samples. The header's 32-bit and 16-bit fields
 * are range-checked first. The 44-byte header is then written field by field in little-endian
 * order, and the samples are appended after it, converted in fixed blocks. The single-span
 * overload forwards to the pieces overload, so a clip held in several spans becomes one data chunk
 * without being joined first.
 */
#include "audio/native_audio_format.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace vm {
namespace {

// The RIFF size (data bytes + 36) must fit in 32 bits.
constexpr uint64_t kMaxWavSamples = 0x7FFFFFEE;

void put_u32(uint8_t* at, uint32_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
  at[2] = static_cast<uint8_t>(v >> 16);
  at[3] = static_cast<uint8_t>(v >> 24);
}

void put_u16(uint8_t* at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

Result<std::vector<uint8_t>> wav_bytes_from_f32(std::span<const float> samples, uint32_t sample_rate,
                                                uint16_t channels) {
  return wav_bytes_from_f32({samples}, sample_rate, channels);
}

Result<std::vector<uint8_t>> wav_bytes_from_f32(std::initializer_list<std::span<const float>> pieces,
                                                uint32_t sample_rate, uint16_t channels) {
  uint64_t count = 0;
  for (auto piece : pieces) count += piece.size();
  if (count >= kMaxWavSamples) return fail("Recording is too large for a WAV file.");
  // The byte rate written below is rate × channels × 2, so rate × channels must stay under 2^31;
  // 48000 Hz stereo gives 96000, far inside.
  if (static_cast<uint64_t>(sample_rate) * channels >= (uint64_t{1} << 31))
    return fail("Invalid WAV byte rate.");
  // Block alignment is channels × 2 in a 16-bit field, so 32767 channels is the most it can hold.
  if (channels >= 32768) return fail("Invalid WAV block alignment.");

  auto data_bytes = static_cast<uint32_t>(count * 2);
  uint8_t header[kWavHeaderBytes];
  uint8_t* h = header;
  std::memcpy(h, "RIFF", 4);
  put_u32(h + 4, data_bytes + 36);
  std::memcpy(h + 8, "WAVE", 4);
  std::memcpy(h + 12, "fmt ", 4);
  put_u32(h + 16, 16);
  put_u16(h + 20, 1);
  put_u16(h + 22, channels);
  put_u32(h + 24, sample_rate);
  put_u32(h + 28, sample_rate * channels * 2);
  put_u16(h + 32, static_cast<uint16_t>(channels * 2));
  put_u16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put_u32(h + 40, data_bytes);

  // Appended to reserved storage rather than written into a sized vector, which
  // would first fill tens of megabytes with zeros. Samples are converted in blocks
  // into native 16-bit values and copied out little-endian.
  static_assert(std::endian::native == std::endian::little);
  std::vector<uint8_t> out;
  out.reserve(kWavHeaderBytes + data_bytes);
  out.insert(out.end(), header, header + kWavHeaderBytes);
  int16_t block[4096];
  for (auto piece : pieces) {
    for (size_t done = 0; done < piece.size();) {
      size_t n = std::min(piece.size() - done, std::size(block));
      const float* src = piece.data() + done;
      for (size_t i = 0; i < n; ++i) block[i] = pcm16_from_f32(src[i]);
      // With little-endian native order the block's raw bytes are already in the file's byte
      // order.
      const auto* bytes = reinterpret_cast<const uint8_t*>(block);
      out.insert(out.end(), bytes, bytes + n * 2);
      done += n;
    }
  }
  return out;
}

}  // namespace vm
