/*
 * Performs the updater's two HTTP GETs with libcurl: http_get collects the body in memory, and
 * http_download streams it into a newly created file. Both share the one-time global init, the
 * options of set_common and the wording of network_error. Each request owns its easy handle
 * through a unique_ptr, and its sink lives on the stack while curl_easy_perform runs. The write
 * callbacks stop a transfer by returning 0 after setting a flag, and the callers check those flags
 * before the curl code, so a size limit or a failed write gets its own message instead of curl's
 * generic write error.
 */
#include "update_http.h"

#include <curl/curl.h>

#include <cstdio>
#include <memory>
#include <mutex>

namespace vm::update {

namespace {

// curl_global_init runs once per process, on whichever thread makes the first request.
void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// Common options: http and https only (redirects too), a connect limit inside the
// overall deadline, and a stall limit: a server that sends nothing for a while ends
// the request before the deadline would.
void set_common(CURL* c, const std::string& url, int64_t timeout_ms) {
  // A zero or negative deadline becomes 1 ms, because curl reads a timeout of 0 as no limit.
  if (timeout_ms <= 0) timeout_ms = 1;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  // Stops curl from using signals for its timeouts, which matters because these requests run on
  // worker threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min<int64_t>(timeout_ms, 10000)));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // For example, 120000 ms gives a 10000 ms connect limit and a 30 s stall limit. 5000 ms gives
  // 5000 ms and 5 s. 500 ms gives 500 ms and 1 s, because 500/1000 is 0 and is raised to 1.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(std::max<int64_t>(1, std::min<int64_t>(timeout_ms / 1000, 30))));
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Vellumark-Updater");
}

// Timeouts and cut-short bodies get their own sentences. Any other failure uses the error buffer's
// text when curl filled it, and curl's generic text for the code otherwise.
std::string network_error(CURLcode code, const char* detail) {
  if (code == CURLE_OPERATION_TIMEDOUT) return "The update server did not answer in time.";
  if (code == CURLE_PARTIAL_FILE)
    return "The update download was cut short. Check your connection and try again.";
  std::string text = detail && *detail ? detail : curl_easy_strerror(code);
  return "Could not reach the update server: " + text;
}

struct MemorySink {
  std::string body;
  uint64_t max = 0;
  bool too_large = false;
};

// Returning 0 instead of n makes curl end the transfer with a write error; too_large records the
// reason.
size_t to_memory(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<MemorySink*>(user);
  size_t n = size * count;
  // The check comes before appending, so body never exceeds max. For example, a 1 MiB limit with 1
  // MiB already held rejects the next byte.
  if (sink->body.size() + n > sink->max) {
    sink->too_large = true;
    return 0;
  }
  sink->body.append(data, n);
  return n;
}

struct FileSink {
  FILE* file = nullptr;
  CURL* curl = nullptr;
  const DownloadEvents* events = nullptr;
  uint64_t max = 0;
  uint64_t total = 0;
  uint64_t unreported = 0;
  bool started = false;
  bool too_large = false;
  bool write_failed = false;
  long status = 0;
};

// Sends Started only once, with the Content-Length when curl knows it; -1 means unknown and is
// sent as nullopt.
void report_start(FileSink& sink) {
  if (sink.started) return;
  sink.started = true;
  curl_off_t length = -1;
  curl_easy_getinfo(sink.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (sink.events->started)
    sink.events->started(length >= 0 ? std::optional<uint64_t>(length) : std::nullopt);
}

size_t to_file(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<FileSink*>(user);
  size_t n = size * count;
  // The status is read before any byte is written, so a body with a non-2xx status never reaches
  // the file.
  curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &sink->status);
  // Error bodies are not the archive: stop at once and report the status.
  if (sink->status < 200 || sink->status >= 300) return 0;
  if (sink->total + n > sink->max) {
    sink->too_large = true;
    return 0;
  }
  report_start(*sink);
  if (std::fwrite(data, 1, n, sink->file) != n) {
    sink->write_failed = true;
    return 0;
  }
  sink->total += n;
  sink->unreported += n;
  // For example, 16 KiB reads produce one report every 16 reads (256 KiB); the remainder below a
  // chunk is reported after the transfer.
  if (sink->unreported >= kProgressChunk) {
    if (sink->events->progress) sink->events->progress(sink->unreported);
    sink->unreported = 0;
  }
  return n;
}

}  // namespace

Result<HttpAnswer> http_get(const std::string& url, int64_t timeout_ms, uint64_t max_bytes) {
  ensure_curl();
  std::unique_ptr<CURL, CurlDeleter> c(curl_easy_init());
  if (!c) return fail("Could not start the update request.");
  MemorySink sink;
  sink.max = max_bytes;
  char detail[CURL_ERROR_SIZE] = {0};
  set_common(c.get(), url, timeout_ms);
  curl_easy_setopt(c.get(), CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, to_memory);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &sink);
  CURLcode code = curl_easy_perform(c.get());
  // too_large is checked before the curl code, because the aborted write also makes that code
  // non-OK.
  if (sink.too_large) return fail("Could not fetch a valid release JSON from the remote");
  if (code != CURLE_OK) return fail(network_error(code, detail));
  HttpAnswer answer;
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(sink.body);
  return answer;
}

Status http_download(const std::string& url, const std::filesystem::path& file, int64_t timeout_ms,
                     uint64_t max_bytes, const DownloadEvents& events) {
  ensure_curl();
  std::unique_ptr<CURL, CurlDeleter> c(curl_easy_init());
  if (!c) return fail("Could not start the update download.");
  // The "x" mode makes fopen fail if the file already exists, so an existing file is never written
  // over.
  FILE* out = std::fopen(file.c_str(), "wbx");
  if (!out) return fail("Could not save the update download.");
  FileSink sink;
  sink.file = out;
  sink.curl = c.get();
  sink.events = &events;
  sink.max = max_bytes;
  char detail[CURL_ERROR_SIZE] = {0};
  set_common(c.get(), url, timeout_ms);
  curl_easy_setopt(c.get(), CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, to_file);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &sink);
  CURLcode code = curl_easy_perform(c.get());
  // The file is closed before any return, and a failed close counts as a failed save.
  const bool closed = std::fclose(out) == 0;
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &sink.status);
  // A non-2xx answer makes to_file abort, which also leaves a write-error code, so the status is
  // checked first. A status of 0 means no response arrived, and that case falls through to the
  // network error.
  if (sink.status != 0 && (sink.status < 200 || sink.status >= 300))
    return fail("Download request failed with status: " + std::to_string(sink.status));
  if (sink.too_large) return fail("The update download is larger than this app allows.");
  if (sink.write_failed || !closed) return fail("Could not save the update download.");
  if (code != CURLE_OK) return fail(network_error(code, detail));
  // This covers an empty body, where to_file never ran, so on success Started always comes before
  // Finished.
  report_start(sink);
  if (sink.unreported > 0 && events.progress) events.progress(sink.unreported);
  if (events.finished) events.finished();
  return ok_status();
}

}  // namespace vm::update
