#pragma once
// Liveness of one audio stream, shared between the stream's callbacks and the
// service thread that owns it. A stream can stop calling back without reporting an
// error (device unplugged, sound server gone, sleep), so readiness and liveness are
// judged from the time of the latest buffer.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vm {

inline constexpr uint64_t kAudioStreamLivenessMs = 2000;
inline constexpr int64_t kAudioReadinessLimitMs = 2000;

// True when a stream whose latest buffer arrived at `last_callback_ms` (0 = never)
// counts as alive at `now_ms`.
bool audio_stream_alive(uint64_t last_callback_ms, bool failed, uint64_t now_ms);

class AudioStreamHealth {
 public:
  // From the audio callback after each buffer of at least one whole frame. Lock-free
  // except on the very first buffer.
  void callback();
  void callback_at(uint64_t now_ms);
  // From the stream's error callback.
  void fail();

  bool healthy() const;
  bool healthy_at(uint64_t now_ms) const;
  // Blocks up to two seconds for the first buffer or a failure; answers healthy().
  bool wait_until_ready();

  uint64_t last_callback_ms() const { return last_callback_ms_.load(); }
  bool failed() const { return failed_.load(); }

 private:
  std::mutex mutex_;  // guards ready_; the atomics need no lock
  std::condition_variable ready_signal_;
  bool ready_ = false;
  std::atomic<uint64_t> last_callback_ms_{0};
  std::atomic<bool> failed_{false};
};

}  // namespace vm
