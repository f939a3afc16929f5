/*
 * Converts between Unix milliseconds and UTC calendar text, and reads the system clock.
 * days_from_civil and civil_from_days map a date to and from a day count, which iso_from_ms and
 * the parsers use. The parsers read text with a small Cursor that takes fixed-width digit groups
 * and single characters. valid_date rejects impossible dates before any conversion.
 */
#include "clock.h"

#include <chrono>
#include <cstdio>

namespace vms {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Counts from March, so February's leap day falls at the end of the counted year and the month
  // arithmetic below needs no leap case; January and February belong to the previous year.
  y -= m <= 2;
  // Rounds toward minus infinity, so years before 0 land in the right 400-year era instead of the
  // one above it.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Integer division rounded down rather than toward zero; floor_div(-1, 86400000) is -1, so
// iso_from_ms(-1) gives "1969-12-31T23:59:59.999Z" rather than a negative time of day.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

struct Cursor {
  std::string_view s;
  size_t i = 0;
  bool done() const { return i >= s.size(); }
  char peek() const { return done() ? '\0' : s[i]; }
  // Takes exactly n digits or nothing: on failure the position is left unmoved and out is
  // untouched.
  bool digits(size_t n, int& out) {
    if (i + n > s.size()) return false;
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += n;
    out = v;
    return true;
  }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i;
    return true;
  }
};

bool valid_date(int y, int m, int d) {
  // February is listed as 29 here; the leap test below cuts it to 28 in other years.
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1 || m < 1 || m > 12 || d < 1) return false;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (m == 2 && !leap) return d <= 28;
  return d <= kDays[m - 1];
}

}  // namespace

int64_t SystemClock::now_ms() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string iso_from_ms(int64_t ms) {
  // rest is always within 0..86399999 because days is rounded down, so every time field printed
  // below is non-negative.
  int64_t days = floor_div(ms, 86400000);
  int64_t rest = ms - days * 86400000;
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(y), m, d,
                static_cast<int>(rest / 3600000), static_cast<int>(rest / 60000 % 60),
                static_cast<int>(rest / 1000 % 60), static_cast<int>(rest % 1000));
  return buf;
}

std::optional<int64_t> ms_from_date(std::string_view text) {
  Cursor c{text};
  int y, m, d;
  if (!c.digits(4, y) || !c.eat('-') || !c.digits(2, m) || !c.eat('-') || !c.digits(2, d) || !c.done())
    return std::nullopt;
  if (!valid_date(y, m, d)) return std::nullopt;
  // The day's first millisecond in UTC; "1970-01-02" gives 86400000.
  return days_from_civil(y, m, d) * 86400000;
}

// The fixed width of iso_from_ms makes its first ten characters the date.
std::string date_from_ms(int64_t ms) { return iso_from_ms(ms).substr(0, 10); }

std::optional<int64_t> ms_from_iso(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  Cursor c{text};
  int y, mo, d, h = 0, mi = 0, s = 0;
  int64_t frac_ms = 0;
  // A bare date is accepted and reads as midnight UTC.
  if (!c.digits(4, y) || !c.eat('-') || !c.digits(2, mo) || !c.eat('-') || !c.digits(2, d))
    return std::nullopt;
  if (!valid_date(y, mo, d)) return std::nullopt;
  int64_t offset_min = 0;
  if (!c.done()) {
    // Date and time may be joined by "T", "t" or a space.
    if (!c.eat('T') && !c.eat('t') && !c.eat(' ')) return std::nullopt;
    if (!c.digits(2, h) || !c.eat(':') || !c.digits(2, mi)) return std::nullopt;
    if (c.eat(':')) {
      if (!c.digits(2, s)) return std::nullopt;
      if (c.eat('.') || c.eat(',')) {
        // Each digit weighs a tenth of the one before, and digits past the third add zero, so
        // ".1239" gives 123 ms (truncated, not rounded).
        int scale = 100, count = 0;
        while (!c.done() && c.peek() >= '0' && c.peek() <= '9') {
          frac_ms += (c.peek() - '0') * scale;
          scale /= 10;
          ++c.i;
          ++count;
        }
        if (count == 0) return std::nullopt;
      }
    }
    // A seconds value of 60 is let through and simply adds a full minute, landing on the next
    // minute's start.
    if (h > 23 || mi > 59 || s > 60) return std::nullopt;
    if (c.eat('Z') || c.eat('z')) {
    } else if (c.peek() == '+' || c.peek() == '-') {
      int sign = c.peek() == '-' ? -1 : 1;
      ++c.i;
      int oh, om = 0;
      if (!c.digits(2, oh)) return std::nullopt;
      if (c.eat(':')) {
        if (!c.digits(2, om)) return std::nullopt;
      } else if (!c.done() && !c.digits(2, om)) {
        return std::nullopt;
      }
      if (oh > 23 || om > 59) return std::nullopt;
      offset_min = sign * (oh * 60 + om);
    }
    if (!c.done()) return std::nullopt;
  }
  int64_t days = days_from_civil(y, mo, d);
  // Subtracting the offset turns local time into UTC: "2025-03-04T10:00+02:00" gives the
  // millisecond of 08:00Z.
  return days * 86400000 + (h * 3600 + mi * 60 + s) * int64_t{1000} + frac_ms - offset_min * 60000;
}

}  // namespace vms
