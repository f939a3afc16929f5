/*
 * Runs the HTTP front end on libmicrohttpd. bind() loads TLS material, sizes the connection
 * limits, opens the listening socket, starts two worker pools and a deadline sweeper, and then
 * starts the daemon; serve() blocks until stop() has shut it down. Each request becomes an
 * Exchange: begin() refuses a disallowed Origin, answers preflights and routes the request, and
 * for a team route with a body it authorizes on a worker before any of the body is read. take()
 * then collects the body under a size limit and a deadline, and execute() runs the handler,
 * usually with the connection suspended on a worker. Peer records under Http::mutex track each
 * connection's phase and age, so the sweeper and on_accept can evict idle or slow clients; work
 * queued with after_answer runs on a separate single thread.
 */
#include "server.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "sessions.h"

namespace vms {
namespace {

// Sent as Access-Control-Allow-Headers in the preflight answer. A browser client that sends a
// custom header not listed here has its preflight refused.
const char* kAllowHeaders =
    "Authorization, Content-Type, Accept, Idempotency-Key, X-Vellumark-Client, X-Vellumark-Client-Version, "
    "X-Vellumark-Client-Clip-Id, X-Vellumark-Clip-Size-Bytes, X-Vellumark-Duration-Seconds, "
    "X-Vellumark-File-Name, X-Vellumark-Local-Created-At, X-Vellumark-Note-Id, X-Vellumark-Notes-Since, "
    "X-Vellumark-Messages-Version";
// Clients see this text for any unexpected exception; the exception's own message goes only to
// stderr.
const char* kInternalText = "The team service hit an unexpected problem. Try again.";
// 4 MiB (4 << 20) of bytes past a route's limit that are still read and thrown away. A declared
// length over limit plus this amount is refused at once, and a streamed body is cut off once its
// dropped count passes it.
constexpr size_t kDrainAtMost = 4u << 20;

// Callers treat -1 as a malformed escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one path segment once; nullopt for a malformed escape.
std::optional<std::string> decode_segment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Two characters must follow '%'. For "a%4" (size 3), i is 1 and i + 2 is 3 >= 3, so the
    // result is nullopt.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Decoding can produce '/', '\\' or NUL. unusable_segment rejects them after decoding, so
    // "%2F" cannot split a segment in two.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// A decoded segment that can name no record: it would smuggle a separator or a
// relative step into a lookup.
bool unusable_segment(const std::string& s) {
  // An empty segment counts as unusable too: a trailing slash or "//" in a path matches no route.
  return s.empty() || s == "." || s == ".." || s.find('/') != std::string::npos ||
         s.find('\\') != std::string::npos || s.find('\0') != std::string::npos;
}

// Drops one leading '/' and splits on each remaining '/', keeping empty pieces. "/a/b/" gives "a",
// "b" and "", and an empty path gives one empty piece.
std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  if (!path.empty() && path[0] == '/') start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The messages family puts the code under "error"; the other families put the readable text there.
// Every family carries both code and message.
Json error_body(ErrorFamily family, const ApiError& e) {
  Json body = Json::object();
  if (family == ErrorFamily::messages) {
    body["error"] = e.code;
    body["code"] = e.code;
    body["message"] = e.text;
  } else {
    body["error"] = e.text;
    body["message"] = e.text;
    body["code"] = e.code;
  }
  // A 403 always carries requiredCapability, with an empty value when the error named none. Keys
  // in e.extra are copied last and overwrite any of these fields.
  if (e.status == 403 && !e.extra.contains("requiredCapability")) body["requiredCapability"] = "";
  for (auto it = e.extra.begin(); it != e.extra.end(); ++it) body[it.key()] = it.value();
  return body;
}

Reply error_reply(ErrorFamily family, const ApiError& e) {
  Reply r;
  r.status = e.status;
  r.body = error_body(family, e);
  // Retry-After takes retryAfterSeconds from the error's extra fields, or 60 when it is missing.
  // dump() writes the value as JSON, so a number comes out as plain digits.
  if (e.status == 429)
    r.headers.emplace_back("Retry-After", e.extra.value("retryAfterSeconds", Json(60)).dump());
  // A 503 always asks the client to retry after 5 seconds.
  if (e.status == 503) r.headers.emplace_back("Retry-After", "5");
  return r;
}

// Every notes page is a fresh buffer of a few hundred kilobytes, built on one
// worker thread and freed on another. With the allocator's defaults such
// buffers are mapped and unmapped, or trimmed from the heap, page after page;
// each unmapping stops every core that ran a worker to flush its address
// cache, and on a virtual machine that cost outweighed building the page.
// Keeping freed memory for reuse makes those buffers come from memory already
// in place.
void keep_freed_memory_for_reuse() {
  // These allocator settings apply to the whole process, so they are made only once, however many
  // times bind runs.
  static std::once_flag once;
  std::call_once(once, [] {
    // Blocks under 32 MiB come from the heap instead of separate mappings. The heap is given back
    // to the system only once 128 MiB are free at its top.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
  });
}

// Compares case-insensitively for ASCII, as HTTP header names require; strings of different
// lengths fail without any characters being compared.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A query value as sent: "+" is a space, %XX a byte; a malformed escape stays.
std::string query_decoded(std::string_view s) {
  // Unlike decode_segment, a bad escape is kept as written: "%zz" stays "%zz" and "50%" stays
  // "50%".
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

using SteadyClock = std::chrono::steady_clock;

// Handlers wait on the store and on password hashing, so they run on pools
// of their own, never on the network threads.
class WorkerPool {
 public:
  // Each thread runs loop() until stop(). Tasks posted before start wait in the queue until a
  // thread exists.
  void start(size_t threads) {
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
  }
  // notify_one is enough because any idle thread can take any task.
  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    changed_.notify_one();
  }
  // Runs what is queued, then ends the threads.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      // The thread ends only when it is stopping and the queue is empty. With tasks left, it keeps
      // running them even after stop has been called, so the join in stop() waits for all of them.
      if (tasks_.empty()) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

// How many files this process may open, raised to what it is allowed: every
// client connection is one.
size_t open_files_allowed() {
  rlimit limit{};
  // If the limit cannot be read, 1024 is assumed.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  // The soft limit is raised toward the hard limit, capped at 65536. With a soft limit of 1024 and
  // a hard limit of 1048576, it asks for 65536; if setrlimit fails, the unchanged soft limit is
  // returned.
  const rlim_t wanted = std::min<rlim_t>(limit.rlim_max, 65536);
  if (limit.rlim_cur < wanted) {
    rlimit raised = limit;
    raised.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<size_t>(limit.rlim_cur);
}

// A client address as a key: IPv4 addresses mapped into IPv6 count as IPv4.
std::string address_key(const sockaddr* addr) {
  // The key is the raw address bytes without the port: 4 bytes for IPv4, 16 for IPv6. Every
  // connection from one host therefore shares one per-address count, and all unknown families
  // share the key "?".
  if (!addr) return "?";
  if (addr->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(addr);
    return std::string(reinterpret_cast<const char*>(&v4->sin_addr), sizeof v4->sin_addr);
  }
  if (addr->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(addr);
    // A mapped address keeps its IPv4 part in its last 4 bytes. A client reached through an IPv6
    // socket therefore gets the same key as over IPv4.
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr))
      return std::string(reinterpret_cast<const char*>(&v6->sin6_addr) + 12, 4);
    return std::string(reinterpret_cast<const char*>(&v6->sin6_addr), sizeof v6->sin6_addr);
  }
  return "?";
}

// Returns nullopt only when the file cannot be opened; an empty file gives an empty string.
std::optional<std::string> read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A listening socket on host:port (0 picks a free port), or -1.
int listen_on(const std::string& host, int port) {
  // AF_UNSPEC with AI_PASSIVE tries each address the host resolves to, IPv4 or IPv6, and keeps the
  // first one that both binds and listens.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    // The socket is nonblocking because the daemon's epoll loop drives it, and CLOEXEC keeps it
    // out of child processes.
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 1024) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  return fd;
}

// Reads the port back from the socket. This is how a requested port of 0 becomes the real port
// that bind() returns.
int bound_port(int fd) {
  sockaddr_storage addr{};
  socklen_t length = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) return -1;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return -1;
}

}  // namespace

// Returns the first header with this name in any case. The result is "" both when the header is
// absent and when it is empty; has_header tells those apart.
std::string Incoming::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (same_name(key, name)) return value;
  return "";
}

bool Incoming::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return same_name(h.first, name); });
}

// An unknown name gets a reference to a static empty string, so the result stays valid after the
// call.
const std::string& RequestContext::param(const std::string& name) const {
  static const std::string kEmpty;
  auto it = params_.find(name);
  return it == params_.end() ? kEmpty : it->second;
}

std::string RequestContext::header(const std::string& name) const { return http.header(name); }
// Query keys are compared exactly, case included, unlike header names. When a key repeats, query()
// returns its first value.
bool RequestContext::has_query(const std::string& name) const {
  return std::any_of(http.query.begin(), http.query.end(), [&](const auto& q) { return q.first == name; });
}
std::string RequestContext::query(const std::string& name) const {
  for (const auto& [key, value] : http.query)
    if (key == name) return value;
  return "";
}
// The body is parsed on the first call and cached in body_. Empty or whitespace-only text counts
// as {}.
const Json& RequestContext::body() {
  if (!body_) {
    if (trim(body_text_).empty()) {
      body_ = Json::object();
    } else {
      // Deep nesting is refused before it can exhaust the stack of a later dump.
      bool too_deep = false;
      // The callback runs for each parse event, and once too_deep is set it discards everything
      // that follows. Because exceptions are turned off by the last argument, a failed parse gives
      // a discarded value instead of throwing.
      Json parsed = Json::parse(
          body_text_,
          [&too_deep](int depth, Json::parse_event_t, Json&) {
            if (depth > 64) too_deep = true;
            return !too_deep;
          },
          false);
      if (too_deep || parsed.is_discarded())
        throw ApiError(400, "invalid_json", "The request body is not valid JSON.");
      // Arrays and scalars at the top level are refused, so handlers can treat the result as an
      // object.
      if (!parsed.is_object()) throw ApiError(400, "invalid_json", "The request body must be a JSON object.");
      body_ = std::move(parsed);
    }
  }
  return *body_;
}

// A context with no caller, as on an open route, is refused in the same way as a caller without
// the capability: a 403 that names the capability.
void RequestContext::require(Capability c, const std::string& denial) const {
  if (!caller || !caller->can(c)) {
    throw ApiError(403, "forbidden", denial, Json{{"requiredCapability", std::string(capability_name(c))}});
  }
}

// A context made without a server, one that did not come from execute, does not run the work.
void RequestContext::after_answer(std::function<void()> work) {
  if (server_) server_->after_answer(std::move(work));
}

// One thread runs queued work one piece at a time, in order. running lets wait_for_background_work
// tell an empty queue apart from a piece still under way.
struct Server::Background {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::function<void()>> queue;
  bool running = false;  // a piece of work is under way
  bool stopping = false;
  std::thread thread;

  void loop() {
    std::unique_lock lock(mutex);
    while (true) {
      changed.wait(lock, [&] { return stopping || !queue.empty(); });
      if (queue.empty()) return;  // stopping, and nothing left
      auto work = std::move(queue.front());
      queue.pop_front();
      running = true;
      lock.unlock();
      try {
        work();
      } catch (const std::exception& e) {
        std::cerr << "vellumark-team-service: background work failed: " << e.what() << std::endl;
      }
      lock.lock();
      running = false;
      // notify_all is used because both this loop and wait_for_background_work wait on this
      // variable.
      changed.notify_all();
    }
  }
};

// The thread holds a raw pointer to Background. That is sound because the destructor joins the
// thread before background_ is freed.
Server::Server(Context& context) : context_(context), background_(std::make_unique<Background>()) {
  background_->thread = std::thread([b = background_.get()] { b->loop(); });
}

// HTTP is stopped first, so work queued by the last handlers is already in the queue when stopping
// is set. The loop runs all of it before it returns and the join completes.
Server::~Server() {
  stop();
  {
    std::lock_guard lock(background_->mutex);
    background_->stopping = true;
  }
  background_->changed.notify_all();
  background_->thread.join();
}

void Server::after_answer(std::function<void()> work) {
  {
    std::lock_guard lock(background_->mutex);
    background_->queue.push_back(std::move(work));
  }
  background_->changed.notify_all();
}

// Returns once the queue is empty and nothing is running; work queued in the meantime makes the
// wait longer.
void Server::wait_for_background_work() {
  std::unique_lock lock(background_->mutex);
  background_->changed.wait(lock, [&] { return background_->queue.empty() && !background_->running; });
}

// Registration order matters, because match returns the first route that fits.
void Server::add(Route route) { routes_.push_back(std::move(route)); }

bool origin_allowed(const std::vector<std::string>& configured, std::string_view origin) {
  if (origin == kDesktopOrigin) return true;
  for (const std::string& allowed : configured) {
    if (allowed == origin) return true;
    // The size check means an entry of just ":*" matches nothing through this branch.
    if (allowed.size() > 2 && allowed.ends_with(":*")) {
      const std::string_view prefix = std::string_view(allowed).substr(0, allowed.size() - 1);
      if (!origin.starts_with(prefix)) continue;
      const std::string_view port = origin.substr(prefix.size());
      if (!port.empty() && port.size() <= 5 &&
          std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return true;
    }
  }
  return false;
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost") return true;
  // Only address literals: a name that merely starts with "127." may resolve
  // to any interface.
  in_addr v4{};
  // Any 127.x.y.z literal counts, because the top byte of the host-order address is 127.
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  // For IPv6 only ::1 counts; a mapped IPv4 loopback does not pass IN6_IS_ADDR_LOOPBACK.
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

namespace {

// Where a connection is, for the limits: between requests or inside one.
enum class Phase {
  waiting,    // for a request (new, kept alive, or its headers still arriving)
  reading,    // a request's body
  working,    // a handler runs; the connection is parked
  answering,  // the answer goes out
};

// One open connection, known from its start to its close.
struct Peer {
  // evict() shuts fd down but does not close it; the library closes it and then reports the close.
  int fd = -1;
  std::string address;
  Phase phase = Phase::waiting;
  // since is reset at each phase change. allowed is the length of the body deadline and is checked
  // only while reading.
  SteadyClock::time_point since;
  SteadyClock::duration allowed{};
  // Shut down to make room or at its deadline; no longer counted.
  bool evicted = false;
};

}  // namespace

// One request, from its headers to its answer.
struct Server::Exchange {
  // While a worker holds the request, the stage is authorizing or working. authorized and done
  // tell on_request what to do when the library calls again after the resume.
  enum class Stage { authorizing, authorized, reading, working, done, answered };
  MHD_Connection* connection = nullptr;
  Peer* peer = nullptr;
  Incoming incoming;
  const Route* route = nullptr;
  std::map<std::string, std::string> params;
  Stage stage = Stage::reading;
  std::optional<Caller> caller;
  std::optional<Reply> reply;
  // declared is the Content-Length when one was sent, and limit is the route's body cap. dropped
  // counts the bytes thrown away once too_large is set.
  std::optional<uint64_t> declared;
  size_t limit = 0;
  std::string body;
  bool too_large = false;
  size_t dropped = 0;
  SteadyClock::time_point body_deadline;
};

struct Server::Http {
  Http(Server& server, ConnectionLimits limits) : server(server), limits(limits) {}

  Server& server;
  ConnectionLimits limits;
  MHD_Daemon* daemon = nullptr;
  // The daemon reads these while it runs.
  std::string tls_cert, tls_key;
  // Two pools, chosen by route.access.team in park(), so a backlog of one kind of request does not
  // hold up the other.
  WorkerPool team_workers, account_workers;

  std::mutex mutex;
  std::condition_variable changed;
  // peers holds every open connection. per_address and in_all count only those not evicted. parked
  // counts suspended connections, and stop() waits for it to reach zero.
  std::unordered_set<Peer*> peers;
  std::unordered_map<std::string, size_t> per_address;
  size_t in_all = 0;
  size_t parked = 0;
  bool stopping = false;
  bool stopped = false;
  std::thread sweeper;

  // ---- connections ----

  void uncount(Peer* peer) {
    auto it = per_address.find(peer->address);
    if (it != per_address.end() && --it->second == 0) per_address.erase(it);
    --in_all;
  }

  // Ends a connection from outside its network thread: the shut socket
  // wakes that thread, which closes it as if the client had left.
  void evict(Peer* peer) {
    ::shutdown(peer->fd, SHUT_RDWR);
    // evicted marks the peer as already uncounted. The close handler then does not uncount it a
    // second time, and both the sweeper and eviction skip it.
    peer->evicted = true;
    uncount(peer);
  }

  // Makes room by ending the connection (of `address`, or any) that has
  // waited longest for a request. Under `mutex`.
  bool evict_oldest_waiting(const std::string* address) {
    // Only connections waiting for a request can be chosen. A connection that is reading, working
    // or answering is never ended to make room, so if every connection is busy the newcomer is
    // refused.
    Peer* oldest = nullptr;
    for (Peer* p : peers) {
      if (p->evicted || p->phase != Phase::waiting || (address && p->address != *address)) continue;
      if (!oldest || p->since < oldest->since) oldest = p;
    }
    if (!oldest) return false;
    evict(oldest);
    return true;
  }

  // Makes room per address first and then overall, and each check evicts at most one connection.
  // Example: with a per-address limit of 8 and 8 connections from this address, one idle
  // connection is evicted and the new one admitted; if all 8 are busy, the new one is refused.
  bool on_accept(const sockaddr* addr) {
    const std::string key = address_key(addr);
    std::lock_guard lock(mutex);
    if (stopping) return false;
    auto it = per_address.find(key);
    if (it != per_address.end() && it->second >= limits.per_address && !evict_oldest_waiting(&key))
      return false;
    if (in_all >= limits.in_all && !evict_oldest_waiting(nullptr)) return false;
    return true;
  }

  // STARTED creates a Peer and stores it as the socket context; CLOSED frees it. Counts rise here,
  // not in on_accept.
  void on_connection(MHD_Connection* connection, void** socket_context, MHD_ConnectionNotificationCode code) {
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      auto* peer = new Peer;
      const MHD_ConnectionInfo* fd = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      const MHD_ConnectionInfo* addr =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
      peer->fd = fd ? fd->connect_fd : -1;
      peer->address = address_key(addr ? addr->client_addr : nullptr);
      peer->since = SteadyClock::now();
      std::lock_guard lock(mutex);
      peers.insert(peer);
      ++per_address[peer->address];
      ++in_all;
      *socket_context = peer;
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      auto* peer = static_cast<Peer*>(*socket_context);
      if (!peer) return;
      {
        std::lock_guard lock(mutex);
        // An evicted peer was uncounted when it was evicted.
        if (!peer->evicted) uncount(peer);
        peers.erase(peer);
      }
      delete peer;
      *socket_context = nullptr;
    }
  }

  static Peer* peer_of(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<Peer*>(info->socket_context) : nullptr;
  }

  // Resets since, so each phase's deadline counts from the start of that phase. A null peer, whose
  // connection info was missing, is ignored.
  void set_phase(Peer* peer, Phase phase, SteadyClock::duration allowed = {}) {
    if (!peer) return;
    std::lock_guard lock(mutex);
    peer->phase = phase;
    peer->since = SteadyClock::now();
    peer->allowed = allowed;
  }

  // Ends connections past their deadline: headers that take too long to
  // arrive (or a kept-alive connection idle that long), bodies too slow.
  void sweep() {
    std::unique_lock lock(mutex);
    while (!stopped) {
      // Wakes every 100 ms or when notified, so deadlines are enforced to within about a tenth of
      // a second. Connections that are working or answering are not timed here.
      changed.wait_for(lock, std::chrono::milliseconds(100));
      const auto now = SteadyClock::now();
      for (Peer* p : peers) {
        if (p->evicted) continue;
        if ((p->phase == Phase::waiting && now - p->since > limits.headers) ||
            (p->phase == Phase::reading && now - p->since > p->allowed))
          evict(p);
      }
    }
  }

  // ---- requests ----

  static MHD_Result collect(void* cls, MHD_ValueKind, const char* key, const char* value) {
    // A null key or value becomes "", so a bare query argument such as "?flag" is kept with an
    // empty value.
    static_cast<std::vector<std::pair<std::string, std::string>>*>(cls)->emplace_back(key ? key : "",
                                                                                      value ? value : "");
    return MHD_YES;
  }

  // The library calls this several times for one request. The first call has no Exchange yet and
  // only headers. Later calls bring body pieces in *size, then one call with *size 0 once the body
  // is complete, and another call after a suspended connection resumes. Setting *size to 0 tells
  // the library the piece was used.
  MHD_Result on_request(MHD_Connection* connection, const char* url, const char* method, const char* data,
                        size_t* size, void** request_context) {
    auto* ex = static_cast<Exchange*>(*request_context);
    if (!ex) {
      ex = new Exchange;
      *request_context = ex;
      ex->connection = connection;
      ex->peer = peer_of(connection);
      ex->incoming.method = method;
      ex->incoming.path = url;
      MHD_get_connection_values(connection, MHD_HEADER_KIND, &collect, &ex->incoming.headers);
      MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &collect, &ex->incoming.query);
      // Query pieces are decoded here because keep_escapes turns off the library's own unescaping.
      for (auto& [key, value] : ex->incoming.query) {
        key = query_decoded(key);
        value = query_decoded(value);
      }
      return begin(*ex);
    }
    switch (ex->stage) {
      case Exchange::Stage::authorized:
        // Called again after the token check, still before the body.
        if (ex->reply) return answer(*ex);
        return start_reading(*ex);
      case Exchange::Stage::reading:
        if (*size > 0) {
          const size_t n = *size;
          *size = 0;
          return take(*ex, data, n) ? MHD_YES : MHD_NO;
        }
        return finish_reading(*ex);
      case Exchange::Stage::done:
        return answer(*ex);
      // authorizing, working and answered: a call while parked or after the answer only consumes
      // any data.
      default:
        *size = 0;
        return MHD_YES;
    }
  }

  // Runs when a request ends, whether or not it was answered. The connection goes back to waiting,
  // which restarts its header deadline for the next request.
  void on_completed(void** request_context) {
    auto* ex = static_cast<Exchange*>(*request_context);
    if (!ex) return;
    set_phase(ex->peer, Phase::waiting);
    delete ex;
    *request_context = nullptr;
  }

  MHD_Result refuse(Exchange& ex, ErrorFamily family, const ApiError& error) {
    ex.reply = error_reply(family, error);
    return answer(ex);
  }

  MHD_Result begin(Exchange& ex) {
    const Incoming& in = ex.incoming;
    // Any web page on this machine can reach a loopback port, so a page
    // from an origin that is not allowed is refused before its request
    // does anything, not merely kept from reading the answer.
    if (in.has_header("Origin") &&
        !origin_allowed(server.context_.settings.allowed_origins, in.header("Origin"))) {
      ex.reply = error_reply(ErrorFamily::team, ApiError(403, "origin_not_allowed",
                                                         "This web page may not use the team service."));
      // Connection: close keeps a refused page's connection from being reused.
      ex.reply->headers.emplace_back("Connection", "close");
      return answer(ex);
    }
    // Preflights are answered for any path, before routing. answer() adds Allow-Origin only for an
    // allowed origin.
    if (in.method == "OPTIONS") {
      Reply r;
      r.status = 204;
      r.raw = "";
      r.headers = {{"Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS"},
                   {"Access-Control-Allow-Headers", kAllowHeaders},
                   {"Access-Control-Max-Age", "600"}};
      ex.reply = std::move(r);
      return answer(ex);
    }
    ex.route = server.match(in.method, in.path, ex.params);
    if (!ex.route) {
      // Unknown paths under /teams/ get the team family's error shape; all other paths get the
      // account shape.
      const bool team_path = in.path.rfind("/teams/", 0) == 0;
      return refuse(ex, team_path ? ErrorFamily::team : ErrorFamily::account, not_found("Not found."));
    }
    const std::string length = in.header("Content-Length");
    if (!length.empty()) {
      // More than 19 digits is refused so stoull cannot overflow; any 19-digit number fits in 64
      // bits.
      if (length.size() > 19 ||
          !std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return refuse(ex, ex.route->family, ApiError(400, "bad_request", "The request could not be read."));
      ex.declared = std::stoull(length);
    }
    ex.limit = ex.route->raw_body ? kRawBodyLimit : kJsonBodyLimit;
    // A Transfer-Encoding header without a Content-Length also counts as a body, of unknown size.
    const bool has_body = (ex.declared && *ex.declared > 0) || in.has_header("Transfer-Encoding");
    if (ex.route->access.team && has_body) {
      // The token is checked before any of the body is read: only a
      // signed-in caller can make the service hold an audio body.
      ex.stage = Exchange::Stage::authorizing;
      if (!park(ex, [this, &ex] {
            ex.reply = server.guarded(*ex.route, ex.incoming, [&] {
              RequestContext ctx(ex.incoming, ex.params, server.context_);
              // A mismatched team or a missing capability throws. guarded turns any throw into
              // ex.reply, which stops the body from being read.
              server.authorize(*ex.route, ctx);
              ex.caller = ctx.caller;
              return std::optional<Reply>();
            });
            ex.stage = Exchange::Stage::authorized;
          }))
        return refuse(ex, ex.route->family, unavailable());
      return MHD_YES;
    }
    return start_reading(ex);
  }

  static ApiError unavailable() {
    return ApiError(503, "service_unavailable",
                    "The team service is briefly unavailable. Try again shortly.");
  }

  // With a route limit L, a declared size of L + 1 sets too_large and the body is read and thrown
  // away. A declared size of L + 4 MiB + 1 is refused at once with 413.
  MHD_Result start_reading(Exchange& ex) {
    if (ex.declared && *ex.declared > ex.limit) {
      // A body a little too large is read and dropped, so the client sees
      // the answer rather than a reset connection; a huge one is not
      // waited for.
      if (*ex.declared > ex.limit + kDrainAtMost)
        return refuse(ex, ex.route->family,
                      ApiError(413, "payload_too_large", "The request body is too large."));
      ex.too_large = true;
    } else if (ex.declared) {
      // Memory is reserved only after the declared size passed the limit check, so a header cannot
      // make the server allocate more than the limit.
      ex.body.reserve(static_cast<size_t>(*ex.declared));
    }
    ex.stage = Exchange::Stage::reading;
    const auto allowed = ex.route->raw_body ? limits.raw_body : limits.json_body;
    // One deadline covers the whole body, however it arrives in pieces.
    ex.body_deadline = SteadyClock::now() + allowed;
    set_phase(ex.peer, Phase::reading, allowed);
    return MHD_YES;
  }

  // Takes the next piece of the body; false ends the connection.
  bool take(Exchange& ex, const char* data, size_t n) {
    // A piece that arrives after the deadline ends the connection here, even before the sweeper
    // sees it.
    if (SteadyClock::now() > ex.body_deadline) return false;
    if (!ex.too_large && ex.body.size() + n > ex.limit) {
      ex.too_large = true;
      // Bytes already kept count as dropped and are released (the swap frees the capacity). An
      // undeclared body that goes over the limit therefore never holds more than the limit in
      // memory.
      ex.dropped = ex.body.size();
      std::string().swap(ex.body);
    }
    if (ex.too_large) {
      ex.dropped += n;
      return ex.dropped <= ex.limit + kDrainAtMost;
    }
    ex.body.append(data, n);
    return true;
  }

  MHD_Result finish_reading(Exchange& ex) {
    if (ex.too_large)
      return refuse(ex, ex.route->family,
                    ApiError(413, "payload_too_large", "The request body is too large."));
    // Routes marked answered_inline run their handler on the network thread, without parking.
    if (ex.route->answered_inline) {
      ex.reply = server.execute(ex);
      return answer(ex);
    }
    ex.stage = Exchange::Stage::working;
    if (!park(ex, [this, &ex] {
          ex.reply = server.execute(ex);
          ex.stage = Exchange::Stage::done;
        }))
      return refuse(ex, ex.route->family, unavailable());
    return MHD_YES;
  }

  // Parks the connection while `work` runs on a worker; the server calls
  // back once the worker wakes it. False while stopping.
  bool park(Exchange& ex, std::function<void()> work) {
    {
      std::lock_guard lock(mutex);
      if (stopping) return false;
      ++parked;
      if (ex.peer) {
        ex.peer->phase = Phase::working;
        ex.peer->since = SteadyClock::now();
      }
    }
    // The connection is suspended before the task is posted, so the worker's resume always comes
    // after the suspend.
    MHD_suspend_connection(ex.connection);
    WorkerPool& pool = ex.route->access.team ? team_workers : account_workers;
    pool.post([this, &ex, work = std::move(work)] {
      work();
      // The resume comes after work has set ex.reply and the stage, so the library's next call
      // sees both. Lowering parked and notifying wakes a stop() that is waiting for zero.
      MHD_resume_connection(ex.connection);
      {
        std::lock_guard lock(mutex);
        --parked;
      }
      changed.notify_all();
    });
    return true;
  }

  MHD_Result answer(Exchange& ex) {
    Reply& r = *ex.reply;
    // The text moves into a heap string that the response owns. The library frees it through the
    // callback, and it is deleted here if no response could be made.
    auto* text = new std::string(r.raw ? std::move(*r.raw) : json_text(r.body));
    MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
        text->size(), text->data(), [](void* owned) { delete static_cast<std::string*>(owned); }, text);
    if (!response) {
      delete text;
      return MHD_NO;
    }
    for (const auto& [key, value] : r.headers) MHD_add_response_header(response, key.c_str(), value.c_str());
    MHD_add_response_header(response, "Content-Type", r.content_type.c_str());
    const std::string origin = ex.incoming.header("Origin");
    // The cross-origin headers go out only when the Origin header is present and allowed.
    if (!origin.empty() && origin_allowed(server.context_.settings.allowed_origins, origin)) {
      MHD_add_response_header(response, "Access-Control-Allow-Origin", origin.c_str());
      MHD_add_response_header(response, "Vary", "Origin");
      MHD_add_response_header(response, "Access-Control-Expose-Headers",
                              "Retry-After, Content-Length, Content-Disposition");
    }
    const MHD_Result queued = MHD_queue_response(ex.connection, static_cast<unsigned>(r.status), response);
    // Destroying the response here drops only this reference; the queued response stays alive
    // until it has been sent.
    MHD_destroy_response(response);
    ex.stage = Exchange::Stage::answered;
    set_phase(ex.peer, Phase::answering);
    return queued;
  }

  // ---- the daemon's callbacks ----

  static MHD_Result accept_cb(void* cls, const sockaddr* addr, socklen_t) {
    return static_cast<Http*>(cls)->on_accept(addr) ? MHD_YES : MHD_NO;
  }
  static void connection_cb(void* cls, MHD_Connection* connection, void** socket_context,
                            MHD_ConnectionNotificationCode code) {
    static_cast<Http*>(cls)->on_connection(connection, socket_context, code);
  }
  static MHD_Result request_cb(void* cls, MHD_Connection* connection, const char* url, const char* method,
                               const char*, const char* data, size_t* size, void** request_context) {
    return static_cast<Http*>(cls)->on_request(connection, url, method, data, size, request_context);
  }
  static void completed_cb(void* cls, MHD_Connection*, void** request_context, MHD_RequestTerminationCode) {
    static_cast<Http*>(cls)->on_completed(request_context);
  }
  // The router decodes each path segment itself, once, after splitting.
  static size_t keep_escapes(void*, MHD_Connection*, char* text) { return std::strlen(text); }
};

int Server::bind(const std::string& host, int port, const std::string& cert_file,
                 const std::string& key_file) {
  keep_freed_memory_for_reuse();
  auto http = std::make_unique<Http>(*this, limits_);
  // TLS is skipped only for a loopback host with no certificate given. A loopback host given a
  // certificate uses TLS too.
  const bool tls = !(is_loopback_host(host) && cert_file.empty());
  if (tls) {
    if (cert_file.empty() || key_file.empty()) {
      std::cerr << "Listening beyond loopback needs --tls-cert and --tls-key.\n";
      return -1;
    }
    auto cert = read_whole_file(cert_file), key = read_whole_file(key_file);
    if (!cert || !key || MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
      std::cerr << "The certificate or key could not be loaded.\n";
      return -1;
    }
    http->tls_cert = std::move(*cert);
    http->tls_key = std::move(*key);
  }

  // Room for every connection the limits allow, and for the store's files.
  const size_t files = open_files_allowed();
  ConnectionLimits& limits = http->limits;
  // Leaves file descriptors free for the store. With 65536 files the cap is 65280 (files minus
  // 256), with 400 files it is 200, and it never drops below 16.
  limits.in_all = std::max<size_t>(16, std::min(limits.in_all, files > 512 ? files - 256 : files / 2));
  limits.per_address = std::min(limits.per_address, limits.in_all);

  const int fd = listen_on(host, port);
  if (fd < 0) return -1;
  const int bound = bound_port(fd);
  http->team_workers.start(limits.team_workers);
  http->account_workers.start(limits.account_workers);

  // Connections evicted to make room are counted by the library until
  // their thread closes them.
  const auto library_limit = static_cast<unsigned>(std::min(files - 16, limits.in_all * 2 + 64));
  Http* h = http.get();
  auto start = [&](unsigned flags, auto... more) {
    return MHD_start_daemon(flags, 0, &Http::accept_cb, h, &Http::request_cb, h, MHD_OPTION_LISTEN_SOCKET,
                            static_cast<MHD_socket>(fd), MHD_OPTION_THREAD_POOL_SIZE, 2u,
                            MHD_OPTION_CONNECTION_LIMIT, library_limit, MHD_OPTION_CONNECTION_TIMEOUT, 30u,
                            MHD_OPTION_NOTIFY_CONNECTION, &Http::connection_cb, h,
                            MHD_OPTION_NOTIFY_COMPLETED, &Http::completed_cb, h, MHD_OPTION_UNESCAPE_CALLBACK,
                            &Http::keep_escapes, h, more..., MHD_OPTION_END);
  };
  // The library runs epoll on its own threads (a pool of 2), and suspend/resume is enabled so
  // park() can hold connections.
  const unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME;
  http->daemon = tls ? start(flags | MHD_USE_TLS, MHD_OPTION_HTTPS_MEM_KEY, http->tls_key.c_str(),
                             MHD_OPTION_HTTPS_MEM_CERT, http->tls_cert.c_str())
                     : start(flags);
  // The worker pools are already running, so they must be stopped before returning.
  if (!http->daemon) {
    ::close(fd);
    http->team_workers.stop();
    http->account_workers.stop();
    if (tls) std::cerr << "The certificate or key could not be loaded.\n";
    return -1;
  }
  // The sweeper starts only after the daemon is up; stop() joins it.
  http->sweeper = std::thread([h] { h->sweep(); });
  http_ = std::move(http);
  return bound;
}

bool Server::serve() {
  if (!http_) return false;
  std::unique_lock lock(http_->mutex);
  // Returns after stop() has ended the daemon and both worker pools.
  http_->changed.wait(lock, [&] { return http_->stopped; });
  return true;
}

void Server::stop() {
  if (!http_) return;
  Http& h = *http_;
  {
    std::unique_lock lock(h.mutex);
    // A second call returns at once, even while the first call is still waiting.
    if (h.stopping) return;
    h.stopping = true;
    // The library may only stop once no connection is parked.
    h.changed.wait(lock, [&] { return h.parked == 0; });
  }
  MHD_stop_daemon(h.daemon);
  h.daemon = nullptr;
  // The pools stop after the daemon, and each runs out the tasks still queued.
  h.team_workers.stop();
  h.account_workers.stop();
  {
    std::lock_guard lock(h.mutex);
    h.stopped = true;
  }
  h.changed.notify_all();
  // Setting stopped wakes both the sweeper and serve() through the same variable.
  h.sweeper.join();
}

const Route* Server::match(const std::string& method, const std::string& path,
                           std::map<std::string, std::string>& params) const {
  std::vector<std::string> segments;
  for (const auto& part : split(path)) {
    auto decoded = decode_segment(part);
    // One bad segment anywhere fails the whole path before any route is tried.
    if (!decoded || unusable_segment(*decoded)) return nullptr;
    segments.push_back(std::move(*decoded));
  }
  for (const Route& route : routes_) {
    if (route.method != method) continue;
    std::vector<std::string> pattern = split(route.pattern);
    if (pattern.size() != segments.size()) continue;
    std::map<std::string, std::string> found;
    bool ok = true;
    for (size_t i = 0; i < pattern.size() && ok; ++i) {
      const std::string& p = pattern[i];
      // "{name}" captures the decoded segment. "{}" is compared as literal text, because a capture
      // needs a size over 2.
      if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
        found[p.substr(1, p.size() - 2)] = segments[i];
      } else {
        ok = p == segments[i];
      }
    }
    if (ok) {
      // params is replaced only on a match, and only with this route's captures.
      params = std::move(found);
      return &route;
    }
  }
  return nullptr;
}

void Server::authorize(const Route& route, RequestContext& ctx) const {
  auto clipped = [&](const char* name) {
    std::string v = ctx.header(name);
    // Client name and version headers are cut to 100 bytes before they reach authenticate.
    if (v.size() > 100) v.resize(100);
    return v;
  };
  ctx.caller = authenticate(context_, ctx.header("Authorization"), clipped("X-Vellumark-Client"),
                            clipped("X-Vellumark-Client-Version"));
  // A token for another team is answered 404 "Team not found.", the same answer an unknown team
  // gets.
  if (ctx.caller->team_id != ctx.param("teamId")) throw not_found("Team not found.");
  if (route.access.capability) ctx.require(*route.access.capability, route.access.denial);
}

std::optional<Reply> Server::guarded(const Route& route, const Incoming& in,
                                     const std::function<std::optional<Reply>()>& work) {
  // ApiError keeps its status, StorageUnavailable becomes 503, and any other std::exception
  // becomes 500 with kInternalText. All of them use the route's error family.
  try {
    return work();
  } catch (const ApiError& e) {
    return error_reply(route.family, e);
  } catch (const StorageUnavailable& e) {
    // The database is restarting or out of reach: the client retries and
    // the store reconnects by itself.
    std::cerr << "vellumark-team-service: " << in.method << " " << route.pattern << ": " << e.what()
              << std::endl;
    return error_reply(route.family, ApiError(503, "service_unavailable",
                                              "The team service is briefly unavailable. Try again shortly."));
  } catch (const std::exception& e) {
    std::cerr << "vellumark-team-service: " << in.method << " " << route.pattern << " failed: " << e.what()
              << std::endl;
    return error_reply(route.family, ApiError(500, "internal_error", kInternalText));
  }
}

Reply Server::execute(Exchange& ex) {
  const Route& route = *ex.route;
  // The optional is never empty here: the lambda returns the handler's Reply, and each of
  // guarded's error paths returns a reply.
  return *guarded(route, ex.incoming, [&]() -> std::optional<Reply> {
    RequestContext ctx(ex.incoming, ex.params, context_);
    ctx.server_ = this;
    if (route.access.team) {
      // Reuses the caller found before the body was read; a team route without a body is
      // authorized here instead.
      if (ex.caller)
        ctx.caller = ex.caller;
      else
        authorize(route, ctx);
    }
    // The body is moved into the context, which leaves ex.body empty.
    ctx.body_text_ = std::move(ex.body);
    return route.handler(ctx);
  });
}

}  // namespace vms
