/*
 * Keeps the time of a stream's latest buffer in an atomic and counts the stream alive only while
 * no failure was reported and that time is within two seconds of now; the first buffer or a
 * failure also wakes a waiter.
 */
#include "audio/native_audio_health.h"

#include <chrono>

#include "base/support.h"

namespace vm {

bool audio_stream_alive(uint64_t last_callback_ms, bool failed, uint64_t now_ms) {
  if (failed || now_ms == 0) return false;
  return last_callback_ms >= 1 && last_callback_ms <= now_ms &&
         now_ms - last_callback_ms <= kAudioStreamLivenessMs;
}

void AudioStreamHealth::callback() { callback_at(now_unix_ms_u64()); }

void AudioStreamHealth::callback_at(uint64_t now_ms) {
  // exchange returns the previous time, so only the first buffer, whose predecessor is 0, takes
  // the lock to mark readiness.
  if (last_callback_ms_.exchange(now_ms) != 0) return;
  std::lock_guard lock(mutex_);
  ready_ = true;
  ready_signal_.notify_all();
}

void AudioStreamHealth::fail() {
  failed_.store(true);
  std::lock_guard lock(mutex_);
  ready_signal_.notify_all();
}

bool AudioStreamHealth::healthy() const { return healthy_at(now_unix_ms_u64()); }

bool AudioStreamHealth::healthy_at(uint64_t now_ms) const {
  return audio_stream_alive(last_callback_ms_.load(), failed_.load(), now_ms);
}

bool AudioStreamHealth::wait_until_ready() {
  std::unique_lock lock(mutex_);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAudioReadinessLimitMs);
  ready_signal_.wait_until(lock, deadline, [&] { return ready_ || failed_.load(); });
  return healthy();
}

}  // namespace vm
