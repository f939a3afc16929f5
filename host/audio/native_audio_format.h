#pragma once
// Recorded clips as 16-bit PCM WAV files. The sample conversions the recorder and
// the cue player share with the audio devices are in platform/audio/sample_convert.h.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "base/support.h"
#include "platform/audio/sample_convert.h"

namespace vm {

inline constexpr size_t kWavHeaderBytes = 44;

// A WAV file of the interleaved samples. Fails with the sentence of the first limit
// the header cannot express.
Result<std::vector<uint8_t>> wav_bytes_from_f32(std::span<const float> samples, uint32_t sample_rate,
                                                uint16_t channels);
// The same for a clip held in pieces, written one after the other without first
// joining them (a two-minute clip is tens of megabytes).
Result<std::vector<uint8_t>> wav_bytes_from_f32(std::initializer_list<std::span<const float>> pieces,
                                                uint32_t sample_rate, uint16_t channels);

}  // namespace vm
