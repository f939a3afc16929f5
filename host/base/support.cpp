/*
 * Reads the wall clock once as 128-bit milliseconds and narrows it per caller; a reading before
 * 1970 becomes 0, and the signed variant saturates at its maximum.
 */
#include "base/support.h"

#include <chrono>
#include <limits>

#include "common/utf8.h"

namespace vm {

namespace {
// Milliseconds since the epoch as a 128-bit count so no clock reading overflows.
__int128 raw_unix_ms() {
  using namespace std::chrono;
  auto since = system_clock::now().time_since_epoch();
  return static_cast<__int128>(duration_cast<milliseconds>(since).count());
}
}  // namespace

int64_t now_unix_ms() {
  __int128 ms = raw_unix_ms();
  if (ms < 0) return 0;
  if (ms > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(ms);
}

uint64_t now_unix_ms_u64() {
  __int128 ms = raw_unix_ms();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

unsigned __int128 now_unix_ms_u128() {
  __int128 ms = raw_unix_ms();
  return ms < 0 ? 0 : static_cast<unsigned __int128>(ms);
}

std::string sanitize_utf8(std::string_view s) { return utf8::sanitize(s); }

// Sanitising the native bytes means a non-UTF-8 file name still yields valid JSON text, with
// U+FFFD in place of bad bytes.
std::string path_to_text(const std::filesystem::path& path) { return sanitize_utf8(path.native()); }

}  // namespace vm
