#pragma once
// Start-up marks for measuring the desktop's launch without a driver in the way:
// with VELLUMARK_STARTUP_TRACE=1 each mark is one line on standard error,
//
//   vellumark-startup EVENT MONOTONIC_MS
//
// where MONOTONIC_MS is CLOCK_MONOTONIC in milliseconds (the clock a launcher such
// as bench/desktop_startup.mjs reads before it starts the process). Off, nothing
// is printed and nothing else changes.

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vm {

inline bool startup_trace_enabled() {
  static const bool enabled = [] {
    const char* set = std::getenv("VELLUMARK_STARTUP_TRACE");
    return set && std::strcmp(set, "1") == 0;
  }();
  return enabled;
}

inline double monotonic_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
}

// `at_ms` is when the event happened, if not now.
inline void startup_mark(const char* event, double at_ms = -1) {
  if (!startup_trace_enabled()) return;
  std::fprintf(stderr, "vellumark-startup %s %.3f\n", event, at_ms < 0 ? monotonic_ms() : at_ms);
  std::fflush(stderr);
}

}  // namespace vm
