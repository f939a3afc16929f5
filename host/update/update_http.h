#pragma once
// The updater's two requests over libcurl: the release description (small, in
// memory) and the archive (streamed to a file with progress). libcurl rather than
// the webview's HTTP library because these run on the command workers, which have
// no GLib main loop to drive it, and because libcurl gives a hard overall deadline
// and a stall limit per request.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/support.h"

namespace vm::update {

struct HttpAnswer {
  long status = 0;
  std::string body;
};

// GET with an overall deadline; bodies past `max_bytes` fail.
Result<HttpAnswer> http_get(const std::string& url, int64_t timeout_ms, uint64_t max_bytes = 1 << 20);

struct DownloadEvents {
  std::function<void(std::optional<uint64_t> content_length)> started;
  std::function<void(uint64_t chunk_length)> progress;
  std::function<void()> finished;
};

// Streams the body into `file` (created new). Progress is reported in chunks of at
// least `kProgressChunk` bytes (and the last one), so a large archive does not send
// the page one message per network read.
inline constexpr uint64_t kProgressChunk = 256 * 1024;
Status http_download(const std::string& url, const std::filesystem::path& file, int64_t timeout_ms,
                     uint64_t max_bytes, const DownloadEvents& events);

}  // namespace vm::update
