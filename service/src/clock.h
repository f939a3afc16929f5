#pragma once
// Wall-clock time for the service, behind an interface so tests can move time
// forward to expire tokens and locks without sleeping.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vms {

class Clock {
 public:
  virtual ~Clock() = default;
  // Unix milliseconds.
  virtual int64_t now_ms() const = 0;
  // False for a clock a test moves by hand; the database's own clock may then
  // not stand in for it.
  virtual bool is_wall_clock() const { return true; }
};

class SystemClock final : public Clock {
 public:
  int64_t now_ms() const override;
};

// A clock that only moves when told to; safe to move from a test thread while
// server threads read it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t start_ms) : ms_(start_ms) {}
  int64_t now_ms() const override { return ms_.load(); }
  bool is_wall_clock() const override { return false; }
  void set(int64_t ms) { ms_.store(ms); }
  void advance(int64_t delta_ms) { ms_.fetch_add(delta_ms); }

 private:
  std::atomic<int64_t> ms_;
};

// The wire's fixed-width form, "2025-03-04T19:05:00.123Z": text order equals
// time order for every year from 0 to 9999, which clients rely on.
std::string iso_from_ms(int64_t ms);

// Lenient reading of an ISO-8601 time: date alone, optional seconds and
// fraction, "Z", a numeric offset or no zone (read as UTC).
std::optional<int64_t> ms_from_iso(std::string_view text);

// "YYYY-MM-DD" only; the day's first millisecond.
std::optional<int64_t> ms_from_date(std::string_view text);
std::string date_from_ms(int64_t ms);

}  // namespace vms
