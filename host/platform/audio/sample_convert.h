#pragma once
// Conversions between float samples and the integer formats devices deliver, shared
// by the devices, the recorder and the cue player.

#include <cmath>
#include <cstdint>

namespace vm {

// Clamped to [-1, 1], scaled by 32767, rounded half away from zero; NaN becomes 0.
// Written without a library rounding call so that encoding a long clip vectorises.
inline int16_t pcm16_from_f32(float sample) {
  if (!(sample == sample)) return 0;
  double clamped = sample < -1.0f ? -1.0 : (sample > 1.0f ? 1.0 : static_cast<double>(sample));
  double scaled = clamped * 32767.0;
  return static_cast<int16_t>(scaled + (scaled < 0 ? -0.5 : 0.5));
}

// Clamped to [-1, 1], mapped onto 0..65535, rounded half away from zero.
inline uint16_t pcm_u16_from_f32(float sample) {
  if (std::isnan(sample)) sample = 0.0f;
  float clamped = sample < -1.0f ? -1.0f : (sample > 1.0f ? 1.0f : sample);
  float scaled = std::round((clamped + 1.0f) * 0.5f * 65535.0f);
  return static_cast<uint16_t>(scaled > 65535.0f ? 65535.0f : scaled);
}

inline float f32_from_pcm16(int16_t sample) { return static_cast<float>(sample / 32767.0); }
inline float f32_from_pcm_u16(uint16_t sample) { return static_cast<float>((sample / 65535.0) * 2.0 - 1.0); }

}  // namespace vm
