#include "server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <malloc.h>
#include <netinet/in.h>

#include <cstdio>
#include <iostream>
#include <mutex>

#include "sessions.h"

namespace vms {
namespace {

const char* kAllowHeaders =
    "Authorization, Content-Type, Accept, Idempotency-Key, X-Vellumark-Client, X-Vellumark-Client-Version, "
    "X-Vellumark-Client-Clip-Id, X-Vellumark-Clip-Size-Bytes, X-Vellumark-Duration-Seconds, "
    "X-Vellumark-File-Name, X-Vellumark-Local-Created-At, X-Vellumark-Note-Id, X-Vellumark-Notes-Since, "
    "X-Vellumark-Messages-Version";
const char* kInternalText = "The team service hit an unexpected problem. Try again.";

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
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// A decoded segment that can name no record: it would smuggle a separator or a
// relative step into a lookup.
bool unusable_segment(const std::string& s) {
  return s.empty() || s == "." || s == ".." || s.find('/') != std::string::npos ||
         s.find('\\') != std::string::npos || s.find('\0') != std::string::npos;
}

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
  if (e.status == 403 && !e.extra.contains("requiredCapability")) body["requiredCapability"] = "";
  for (auto it = e.extra.begin(); it != e.extra.end(); ++it) body[it.key()] = it.value();
  return body;
}

Reply error_reply(ErrorFamily family, const ApiError& e) {
  Reply r;
  r.status = e.status;
  r.body = error_body(family, e);
  if (e.status == 429)
    r.headers.emplace_back("Retry-After", e.extra.value("retryAfterSeconds", Json(60)).dump());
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
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
  });
}

std::string clipped_header(const httplib::Request& req, const char* name) {
  std::string v = req.get_header_value(name);
  if (v.size() > 100) v.resize(100);
  return v;
}

}  // namespace

struct Server::Matched {
  const Route* route = nullptr;
  std::map<std::string, std::string> params;
};

const std::string& RequestContext::param(const std::string& name) const {
  static const std::string kEmpty;
  auto it = params_.find(name);
  return it == params_.end() ? kEmpty : it->second;
}

std::string RequestContext::header(const std::string& name) const {
  return http.get_header_value(name.c_str());
}
bool RequestContext::has_query(const std::string& name) const { return http.has_param(name.c_str()); }
std::string RequestContext::query(const std::string& name) const {
  return http.get_param_value(name.c_str());
}
const std::string& RequestContext::raw_body() const { return http.body; }

const Json& RequestContext::body() {
  if (!body_) {
    if (trim(http.body).empty()) {
      body_ = Json::object();
    } else {
      // Deep nesting is refused before it can exhaust the stack of a later dump.
      bool too_deep = false;
      Json parsed = Json::parse(
          http.body,
          [&too_deep](int depth, Json::parse_event_t, Json&) {
            if (depth > 64) too_deep = true;
            return !too_deep;
          },
          false);
      if (too_deep || parsed.is_discarded())
        throw ApiError(400, "invalid_json", "The request body is not valid JSON.");
      if (!parsed.is_object()) throw ApiError(400, "invalid_json", "The request body must be a JSON object.");
      body_ = std::move(parsed);
    }
  }
  return *body_;
}

void RequestContext::require(Capability c, const std::string& denial) const {
  if (!caller || !caller->can(c)) {
    throw ApiError(403, "forbidden", denial, Json{{"requiredCapability", std::string(capability_name(c))}});
  }
}

Server::Server(Context& context) : context_(context) {}
Server::~Server() = default;

void Server::add(Route route) { routes_.push_back(std::move(route)); }

bool is_loopback_host(const std::string& host) {
  if (host == "localhost") return true;
  // Only address literals: a name that merely starts with "127." may resolve
  // to any interface.
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

int Server::bind(const std::string& host, int port, const std::string& cert_file,
                 const std::string& key_file) {
  keep_freed_memory_for_reuse();
  if (is_loopback_host(host) && cert_file.empty()) {
    http_ = std::make_unique<httplib::Server>();
  } else {
    if (cert_file.empty() || key_file.empty()) {
      std::cerr << "Listening beyond loopback needs --tls-cert and --tls-key.\n";
      return -1;
    }
    auto tls = std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str());
    if (!tls->is_valid()) {
      std::cerr << "The certificate or key could not be loaded.\n";
      return -1;
    }
    http_ = std::move(tls);
  }
  install_handlers();
  if (port == 0) return http_->bind_to_any_port(host.c_str());
  return http_->bind_to_port(host.c_str(), port) ? port : -1;
}

bool Server::serve() { return http_ && http_->listen_after_bind(); }

void Server::stop() {
  if (http_) http_->stop();
}

void Server::install_handlers() {
  // Desktops keep connections open, and each open connection holds a worker
  // until it has been idle for the keep-alive time (5 s); a request on a
  // connection beyond the pool waits that long. A webview opens a few
  // connections per origin (note poll, lock tick and saves run on separate
  // timers), so the pool is sized for a room of 50 desktops with several each.
  http_->new_task_queue = [] { return new httplib::ThreadPool(kHttpWorkers); };
  http_->set_payload_max_length(kRawBodyLimit);
  http_->set_keep_alive_max_count(1000);
  // Answers go out as header and body writes; without this, delayed
  // acknowledgements hold small answers back by tens of milliseconds.
  http_->set_tcp_nodelay(true);

  auto cors = [this](const httplib::Request& req, httplib::Response& res) {
    std::string origin = req.get_header_value("Origin");
    if (origin.empty()) return;
    const auto& allowed = context_.settings.allowed_origins;
    if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), origin) == allowed.end()) return;
    res.set_header("Access-Control-Allow-Origin", origin);
    res.set_header("Vary", "Origin");
    res.set_header("Access-Control-Expose-Headers", "Retry-After, Content-Length, Content-Disposition");
  };

  http_->set_pre_routing_handler([cors](const httplib::Request& req, httplib::Response& res) {
    if (req.method != "OPTIONS") return httplib::Server::HandlerResponse::Unhandled;
    cors(req, res);
    res.status = 204;
    res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    res.set_header("Access-Control-Allow-Headers", kAllowHeaders);
    res.set_header("Access-Control-Max-Age", "600");
    return httplib::Server::HandlerResponse::Handled;
  });

  auto handle = [this, cors](const httplib::Request& req, httplib::Response& res) {
    Reply reply = dispatch(req);
    res.status = reply.status;
    for (auto& [k, v] : reply.headers) res.set_header(k, v);
    // Moved, not copied: a notes page is a few hundred kilobytes.
    res.body = reply.raw ? std::move(*reply.raw) : json_text(reply.body);
    res.set_header("Content-Type", reply.content_type);
    cors(req, res);
  };
  http_->Get(".*", handle);
  http_->Post(".*", handle);
  http_->Put(".*", handle);
  http_->Delete(".*", handle);
  http_->Patch(".*", handle);

  // Failures the HTTP layer answers itself (oversized or unreadable requests).
  http_->set_error_handler([cors](const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty()) return;
    std::string text =
        res.status == 413 ? "The request body is too large." : "The request could not be read.";
    std::string code = res.status == 413 ? "payload_too_large" : "bad_request";
    if (res.status >= 500) {
      text = kInternalText;
      code = "internal_error";
    }
    res.set_content(json_text(error_body(ErrorFamily::team, ApiError(res.status, code, text))),
                    "application/json; charset=utf-8");
    cors(req, res);
  });
  http_->set_exception_handler([cors](const httplib::Request& req, httplib::Response& res,
                                      std::exception_ptr) {
    res.status = 500;
    res.set_content(json_text(error_body(ErrorFamily::team, ApiError(500, "internal_error", kInternalText))),
                    "application/json; charset=utf-8");
    cors(req, res);
  });
}

Reply Server::dispatch(const httplib::Request& req) {
  std::string_view target = req.target;
  target = target.substr(0, target.find('?'));
  std::vector<std::string> raw = split(target);
  std::vector<std::string> segments;
  bool usable = true;
  for (const auto& part : raw) {
    auto decoded = decode_segment(part);
    if (!decoded || unusable_segment(*decoded)) {
      usable = false;
      break;
    }
    segments.push_back(std::move(*decoded));
  }

  Matched match;
  if (usable) {
    for (const Route& route : routes_) {
      if (route.method != req.method) continue;
      std::vector<std::string> pattern = split(route.pattern);
      if (pattern.size() != segments.size()) continue;
      std::map<std::string, std::string> params;
      bool ok = true;
      for (size_t i = 0; i < pattern.size() && ok; ++i) {
        const std::string& p = pattern[i];
        if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
          params[p.substr(1, p.size() - 2)] = segments[i];
        } else {
          ok = p == segments[i];
        }
      }
      if (ok) {
        match.route = &route;
        match.params = std::move(params);
        break;
      }
    }
  }
  if (!match.route) {
    bool team_path = !segments.empty() && segments[0] == "teams";
    return error_reply(team_path ? ErrorFamily::team : ErrorFamily::account, not_found("Not found."));
  }

  const Route& route = *match.route;
  RequestContext ctx(req, std::move(match.params), context_);
  try {
    if (!route.raw_body && req.body.size() > kJsonBodyLimit)
      throw ApiError(413, "payload_too_large", "The request body is too large.");
    if (route.access.team) {
      ctx.caller = authenticate(context_, req.get_header_value("Authorization"),
                                clipped_header(req, "X-Vellumark-Client"),
                                clipped_header(req, "X-Vellumark-Client-Version"));
      if (ctx.caller->team_id != ctx.param("teamId")) throw not_found("Team not found.");
      if (route.access.capability) ctx.require(*route.access.capability, route.access.denial);
    }
    return route.handler(ctx);
  } catch (const ApiError& e) {
    return error_reply(route.family, e);
  } catch (const StorageUnavailable& e) {
    // The database is restarting or out of reach: the client retries and
    // the store reconnects by itself.
    std::cerr << "vellumark-team-service: " << req.method << " " << route.pattern << ": " << e.what()
              << std::endl;
    return error_reply(route.family, ApiError(503, "service_unavailable",
                                              "The team service is briefly unavailable. Try again shortly."));
  } catch (const std::exception& e) {
    std::cerr << "vellumark-team-service: " << req.method << " " << route.pattern << " failed: " << e.what()
              << std::endl;
    return error_reply(route.family, ApiError(500, "internal_error", kInternalText));
  }
}

}  // namespace vms
