#pragma once
// Speech made slower or faster without changing its pitch (waveform-similarity
// overlap-add): the same clip at another speaking rate, for a second and third
// hearing by the recogniser.

#include <cstdint>
#include <vector>

namespace vm::transcription {

// `speed` above 1 shortens the clip, below 1 lengthens it; pitch and timbre
// stay. Returns the samples unchanged for a speed of 1 or one that is not
// between 0.5 and 2.
std::vector<int16_t> change_tempo(const std::vector<int16_t>& samples, double speed, int sample_rate);

}  // namespace vm::transcription
