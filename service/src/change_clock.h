#pragma once
// The service-wide change clock. Every accepted change of a note or tag, and
// every read that reports a "now" to a client, takes the next value, so values
// are unique and strictly increasing even within one millisecond or when the
// wall clock steps back. Incremental pulls are lossless because of this.

#include <cstdint>

namespace vms {

class Connection;
class Clock;

inline int64_t next_change_ms(int64_t now_ms, int64_t last_ms) {
  return now_ms > last_ms ? now_ms : last_ms + 1;
}

// Advances the stored clock and returns the new value. Call only inside a write
// transaction (Database::write), so the value and the change that uses it
// commit together.
int64_t advance_change_clock(Connection& db, const Clock& clock);

}  // namespace vms
