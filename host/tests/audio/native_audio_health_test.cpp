/*
 * Tests the audio stream liveness rule, first as the pure function `audio_stream_alive` over a
 * last-callback time, a failed flag and a current time, then through `AudioStreamHealth`. The
 * object records callback times, can be marked failed and offers a blocking readiness wait. That
 * wait ends on the first buffer, on a failure, or after about two seconds.
 */
#include "audio/native_audio_health.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/support.h"

namespace vm {
namespace {

using namespace std::chrono_literals;

// Each case traces the rule: a last time of 0 means no callback yet, a failure always wins, and a
// callback counts only if it is not after now and at most 2000 ms before it, so 10000 − 8000 =
// 2000 is alive but 10000 − 7999 = 2001 is not.
TEST(AudioStreamHealth, LivenessRule) {
  struct Case {
    const char* name;
    uint64_t last;
    bool failed;
    uint64_t now;
    bool alive;
  } cases[] = {
      {"never called back", 0, false, 10'000, false},
      {"just now", 10'000, false, 10'000, true},
      {"2000 ms ago", 8'000, false, 10'000, true},
      {"2001 ms ago", 7'999, false, 10'000, false},
      {"in the future after a clock jump", 10'001, false, 10'000, false},
      {"failed", 10'000, true, 10'000, false},
      {"clock before 1970", 1, false, 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(audio_stream_alive(c.last, c.failed, c.now), c.alive) << c.name;
}

// A fresh object has no callback and reads as unhealthy; `healthy_at` lets the test pin the clock
// and probe the 2000 ms edge from both sides.
TEST(AudioStreamHealth, TurnsStaleTwoSecondsAfterTheLastBuffer) {
  AudioStreamHealth health;
  EXPECT_FALSE(health.healthy());
  uint64_t t = now_unix_ms_u64();
  health.callback_at(t);
  EXPECT_TRUE(health.healthy_at(t + 2000));
  EXPECT_FALSE(health.healthy_at(t + 2001));
  // Failing overrides even a callback stamped at the probe time itself.
  health.fail();
  EXPECT_FALSE(health.healthy_at(t));
}

TEST(AudioStreamHealth, ReadinessWaitEndsOnFirstBufferFailureOrLimit) {
  {
    AudioStreamHealth health;
    // The wait runs on its own thread so the main thread can deliver the event that ends it 20 ms
    // later; 500 ms is a generous bound for the waiter to notice.
    auto waiter = std::async(std::launch::async, [&] { return health.wait_until_ready(); });
    std::this_thread::sleep_for(20ms);
    health.callback();
    ASSERT_EQ(waiter.wait_for(500ms), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
  }
  {
    AudioStreamHealth health;
    auto waiter = std::async(std::launch::async, [&] { return health.wait_until_ready(); });
    std::this_thread::sleep_for(20ms);
    health.fail();
    ASSERT_EQ(waiter.wait_for(500ms), std::future_status::ready);
    EXPECT_FALSE(waiter.get());
  }
  {
    AudioStreamHealth health;
    auto begun = std::chrono::steady_clock::now();
    // With neither a callback nor a failure, the wait gives up on its own; the 1.9 to 3 second
    // band brackets a two-second limit with scheduling slack.
    EXPECT_FALSE(health.wait_until_ready());
    auto waited = std::chrono::steady_clock::now() - begun;
    EXPECT_GE(waited, 1900ms);
    EXPECT_LT(waited, 3000ms);
  }
}

TEST(AudioStreamHealth, FirstBufferLongAgoIsNotReady) {
  AudioStreamHealth health;
  // A first buffer 5000 ms old is already stale by the liveness rule, so readiness is refused.
  health.callback_at(now_unix_ms_u64() - 5000);
  EXPECT_FALSE(health.wait_until_ready());
}

}  // namespace
}  // namespace vm
