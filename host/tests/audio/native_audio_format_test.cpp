/*
 * Tests the conversion of float samples to 16-bit PCM WAV bytes and between float and integer
 * sample formats. The helpers read little-endian fields at fixed offsets of the 44-byte header, so
 * each header field is checked at its own position.
 */
#include "audio/native_audio_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace vm {
namespace {

uint32_t u32_at(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}
uint16_t u16_at(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}
int16_t sample_at(const std::vector<uint8_t>& b, size_t index) {
  return static_cast<int16_t>(u16_at(b, kWavHeaderBytes + index * 2));
}

TEST(WavEncoding, HeaderDescribesStereo48kPcm) {
  std::vector<float> samples(6, 0.25f);
  auto wav = wav_bytes_from_f32(samples, 48000, 2);
  ASSERT_TRUE(wav.ok()) << wav.error();
  const auto& b = *wav;
  ASSERT_EQ(b.size(), 44u + 12u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
  EXPECT_EQ(u32_at(b, 4), 12u + 36u);
  EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(u32_at(b, 16), 16u);
  EXPECT_EQ(u16_at(b, 20), 1u);
  EXPECT_EQ(u16_at(b, 22), 2u);
  EXPECT_EQ(u32_at(b, 24), 48000u);
  // Byte rate is rate × channels × 2 bytes = 192000, and block alignment is channels × 2 = 4.
  EXPECT_EQ(u32_at(b, 28), 48000u * 2 * 2);
  EXPECT_EQ(u16_at(b, 32), 4u);
  EXPECT_EQ(u16_at(b, 34), 16u);
  EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
  EXPECT_EQ(u32_at(b, 40), 12u);
}

TEST(WavEncoding, EmptyClipIsBareHeader) {
  auto wav = wav_bytes_from_f32(std::span<const float>(), 44100, 1);
  ASSERT_TRUE(wav.ok());
  ASSERT_EQ(wav->size(), 44u);
  EXPECT_EQ(u32_at(*wav, 4), 36u);
  EXPECT_EQ(u32_at(*wav, 40), 0u);
}

// Samples are clamped to [-1, 1] and scaled by 32767, so -1 gives -32767, never -32768; 0.5 gives
// 16383.5, which rounds to 16384; NaN becomes 0.
TEST(WavEncoding, SamplesAreClampedAndRoundedHalfAwayFromZero) {
  struct Case {
    float in;
    int16_t out;
  } cases[] = {
      {1.0f, 32767},   {-1.0f, -32767},
      {1.5f, 32767},   {-1.5f, -32767},
      {0.0f, 0},       {0.5f, 16384},
      {-0.5f, -16384}, {std::numeric_limits<float>::quiet_NaN(), 0},
      {1e-6f, 0},      {std::numeric_limits<float>::infinity(), 32767},
  };
  std::vector<float> samples;
  for (const auto& c : cases) samples.push_back(c.in);
  auto wav = wav_bytes_from_f32(samples, 8000, 1);
  ASSERT_TRUE(wav.ok());
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(sample_at(*wav, i), cases[i].out) << cases[i].in;
}

TEST(WavEncoding, PiecesAreWrittenInOrder) {
  std::vector<float> a = {0.5f, -0.5f}, b = {1.0f};
  auto wav = wav_bytes_from_f32({std::span<const float>(a), std::span<const float>(b)}, 8000, 1);
  ASSERT_TRUE(wav.ok());
  EXPECT_EQ(u32_at(*wav, 40), 6u);
  EXPECT_EQ(sample_at(*wav, 0), 16384);
  EXPECT_EQ(sample_at(*wav, 1), -16384);
  EXPECT_EQ(sample_at(*wav, 2), 32767);
}

TEST(WavEncoding, LimitsTheHeaderCannotExpress) {
  std::vector<float> one(1);
  // The size check runs before any sample is read, so a span that only claims to be
  // that long is enough to reach it.
  std::span<const float> huge(one.data(), 0x7FFFFFEE);
  std::span<const float> just_fits(one.data(), 1);
  // Each row crosses exactly one limit: 2 × 0x7FFFFFEE data bytes plus 36 reach 2^32; 2^30 × 2
  // channels × 2 bytes and 65536 × 32768 × 2 are each 2^32 bytes per second; and 32768 × 2 = 65536
  // does not fit a 16-bit block alignment.
  struct Case {
    std::span<const float> samples;
    uint32_t rate;
    uint32_t channels;
    const char* error;
  } cases[] = {
      {huge, 48000, 2, "Recording is too large for a WAV file."},
      {just_fits, 1u << 30, 2, "Invalid WAV byte rate."},
      {just_fits, 65536, 32768, "Invalid WAV byte rate."},
      {just_fits, 8, 32768, "Invalid WAV block alignment."},
  };
  for (const auto& c : cases) {
    auto wav = wav_bytes_from_f32(c.samples, c.rate, static_cast<uint16_t>(c.channels));
    ASSERT_FALSE(wav.ok()) << c.error;
    EXPECT_EQ(wav.error(), c.error);
  }
  // One step below each limit is accepted: (2^30 − 1) × 4 and 32767 × 2 = 65534 still fit.
  EXPECT_TRUE(wav_bytes_from_f32(just_fits, (1u << 30) - 1, 2).ok());
  EXPECT_TRUE(wav_bytes_from_f32(just_fits, 8, 32767).ok());
}

TEST(SampleConversion, IntegerFormatsMapOntoUnitRange) {
  EXPECT_FLOAT_EQ(f32_from_pcm16(32767), 1.0f);
  EXPECT_FLOAT_EQ(f32_from_pcm16(0), 0.0f);
  // Reading divides by 32767, so -32768 lands just below -1.
  EXPECT_NEAR(f32_from_pcm16(-32768), -1.0000305f, 1e-7);
  // Unsigned 16-bit maps 0..65535 onto -1..1 and back, clamping above 1.
  EXPECT_FLOAT_EQ(f32_from_pcm_u16(0), -1.0f);
  EXPECT_FLOAT_EQ(f32_from_pcm_u16(65535), 1.0f);
  EXPECT_EQ(pcm_u16_from_f32(-1.0f), 0);
  EXPECT_EQ(pcm_u16_from_f32(1.0f), 65535);
  EXPECT_EQ(pcm_u16_from_f32(2.0f), 65535);
  EXPECT_EQ(pcm_u16_from_f32(0.0f), 32768);  // 32767.5 rounds away from zero
}

}  // namespace
}  // namespace vm
