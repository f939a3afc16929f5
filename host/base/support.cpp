#include "base/support.h"

#include <chrono>
#include <limits>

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

std::string sanitize_utf8(const std::string& s) {
  static const char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    bool valid = i + len <= n;
    for (size_t k = 1; valid && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80)
        valid = false;
      else
        cp = (cp << 6) | (cc & 0x3F);
    }
    if (valid) {
      // Reject overlong forms, surrogates and values past U+10FFFF.
      if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
          (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
        valid = false;
    }
    if (!valid) {
      out += kReplacement;
      ++i;
      continue;
    }
    out.append(s, i, len);
    i += len;
  }
  return out;
}

std::string path_to_text(const std::filesystem::path& path) { return sanitize_utf8(path.native()); }

}  // namespace vm
