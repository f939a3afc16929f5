#include "tempo_change.h"

#include <algorithm>
#include <cmath>

namespace vm::transcription {

std::vector<int16_t> change_tempo(const std::vector<int16_t>& samples, double speed, int sample_rate) {
  if (!(speed >= 0.5 && speed <= 2.0) || std::abs(speed - 1.0) < 1e-6 || sample_rate <= 0) return samples;
  // 30 ms frames overlapping by half: long enough to hold two periods of a
  // low voice, short enough not to smear a consonant. Each frame may start up
  // to 7.5 ms off its ideal place, wherever it best continues the previous one.
  const long frame = std::max(16L, std::lround(0.030 * sample_rate)) & ~1L;
  const long hop = frame / 2;
  const long tolerance = std::lround(0.0075 * sample_rate);
  const long n = static_cast<long>(samples.size());
  if (n < frame + 2 * tolerance) return samples;

  std::vector<float> input(n);
  for (long i = 0; i < n; ++i) input[i] = samples[i];
  auto at = [&](long i) { return i >= 0 && i < n ? input[i] : 0.0f; };
  std::vector<float> window(frame);
  for (long i = 0; i < frame; ++i) window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * i / frame));

  const long frames = static_cast<long>(std::floor((n - frame) / (hop * speed))) + 1;
  std::vector<float> output(frames * hop + frame, 0.0f);
  long previous = 0;  // where the last frame was taken from
  for (long k = 0; k < frames; ++k) {
    const long ideal = std::lround(k * hop * speed);
    long chosen = ideal;
    if (k > 0) {
      // The frame should sound like what naturally followed the previous one.
      const long natural = previous + hop;
      double best = -1e300;
      for (long p = std::max(0L, ideal - tolerance); p <= std::min(n - frame, ideal + tolerance); ++p) {
        double c = 0;
        for (long i = 0; i < frame; i += 2) c += at(natural + i) * input[p + i];
        if (c > best) best = c, chosen = p;
      }
    }
    chosen = std::clamp(chosen, 0L, n - frame);
    for (long i = 0; i < frame; ++i) output[k * hop + i] += window[i] * input[chosen + i];
    previous = chosen;
  }
  const long length = std::min<long>(output.size(), std::lround(n / speed));
  std::vector<int16_t> out(length);
  for (long i = 0; i < length; ++i)
    out[i] = static_cast<int16_t>(std::clamp(std::lround(output[i]), -32768L, 32767L));
  return out;
}

}  // namespace vm::transcription
