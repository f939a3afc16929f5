#pragma once
// The HTTP front of the service: a table of routes, each with its access rule,
// served by an event-driven HTTP server (only server.cpp knows which). The
// router does everything routes share: path decoding, cross-origin headers,
// body limits, the bearer token, the team check, the capability check and
// the error body of the call's family.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api_error.h"
#include "capabilities.h"
#include "context.h"
#include "json.h"

namespace vms {

class Server;

inline constexpr size_t kJsonBodyLimit = 1 << 20;
inline constexpr size_t kRawBodyLimit = 64u << 20;

// What one client, or all of them together, may hold of the service. Open
// sockets cost the server no thread, only these limits bound them.
struct ConnectionLimits {
  // From connecting (or the end of the previous answer on a kept-alive
  // connection) to the end of the request's headers: also how long a
  // kept-alive connection may idle. Clients' headers come in one piece.
  std::chrono::milliseconds headers = std::chrono::seconds(5);
  // From the end of the headers to the end of the body.
  std::chrono::milliseconds json_body = std::chrono::seconds(30);
  std::chrono::milliseconds raw_body = std::chrono::seconds(120);
  // Open connections per client address, and in all (lowered to what the
  // process may open). A new connection beyond either takes the place of
  // the oldest one that is waiting for a request, so a crowd of idle or
  // slow sockets never shuts new clients out.
  size_t per_address = 256;
  size_t in_all = 4096;
  // Threads running handlers: signed-in calls, and the account calls that
  // anyone may send (sign-in hashes passwords), kept apart so a burst of
  // the one never queues the other.
  size_t team_workers = 32;
  size_t account_workers = 8;
};

// One request as the router sees it: method, undecoded path, headers and
// decoded query values.
struct Incoming {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::pair<std::string, std::string>> query;
  // The first header of this name (any case), or "".
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

// The signed-in caller of a team call, read from the access token and the
// member row at the time of the request.
struct Caller {
  std::string token_hash;
  std::string team_id;
  std::string member_id;
  std::string display_name;
  std::string role;
  std::string device_id;
  std::string device_label;
  std::string client;
  bool can(Capability c) const { return role_has(role, c); }
};

// How a failure body is shaped (the desktop reads different fields per family).
enum class ErrorFamily { account, team, messages };

struct RouteAccess {
  // Team routes start with /teams/{teamId} and need a valid token of that team.
  bool team = true;
  // Required capability; none means any member of the team.
  std::optional<Capability> capability;
  // The refusal text when the capability is missing.
  std::string denial;
};

class RequestContext {
 public:
  RequestContext(const Incoming& http, std::map<std::string, std::string> params, Context& service)
      : http(http), service(service), params_(std::move(params)) {}

  const Incoming& http;
  Context& service;
  std::optional<Caller> caller;

  // A decoded path parameter, by its name in the pattern.
  const std::string& param(const std::string& name) const;
  std::string header(const std::string& name) const;
  bool has_query(const std::string& name) const;
  std::string query(const std::string& name) const;
  // The body as JSON: an empty body reads as {}, malformed text is a 400.
  const Json& body();
  const std::string& raw_body() const { return body_text_; }
  // Throws the 403 of a missing capability.
  void require(Capability c, const std::string& denial) const;
  const Caller& who() const { return *caller; }
  // Work whose duration must not show in the answer (mail that tells whether
  // an address is known): it runs in order on the server's background worker.
  void after_answer(std::function<void()> work);

 private:
  friend class Server;
  Server* server_ = nullptr;
  std::map<std::string, std::string> params_;
  std::optional<Json> body_;
  // Read by the router after the access checks, within the route's limit.
  std::string body_text_;
};

struct Reply {
  int status = 200;
  Json body = Json::object();
  // When set, sent as is instead of `body` (audio downloads).
  std::optional<std::string> raw;
  std::string content_type = "application/json; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
};

using RouteHandler = std::function<Reply(RequestContext&)>;

struct Route {
  std::string method;
  // Segments like "/teams/{teamId}/notes/{noteId}".
  std::string pattern;
  RouteAccess access;
  ErrorFamily family = ErrorFamily::team;
  RouteHandler handler;
  // Raw bodies (audio) may be larger than JSON bodies.
  bool raw_body = false;
  // Answers from memory alone (no store, no waiting): runs on the network
  // thread, so it answers even while every worker is busy.
  bool answered_inline = false;
};

class Server {
 public:
  explicit Server(Context& context);
  ~Server();

  void add(Route route);
  // Before bind().
  void set_limits(const ConnectionLimits& limits) { limits_ = limits; }

  // Binds to host:port (0 picks a free port) and returns the bound port, or -1.
  // Any address other than loopback needs a certificate and key.
  int bind(const std::string& host, int port, const std::string& cert_file = "",
           const std::string& key_file = "");
  // Serves until stop(); blocks.
  bool serve();
  // Lets running handlers finish, then closes every connection.
  void stop();
  Context& context() { return context_; }

  void after_answer(std::function<void()> work);
  // Returns once every piece of work queued so far has run.
  void wait_for_background_work();

 private:
  struct Http;
  struct Exchange;
  // The route of a method and undecoded path, with its decoded parameters.
  const Route* match(const std::string& method, const std::string& path,
                     std::map<std::string, std::string>& params) const;
  // Bearer token, team and capability: fills `ctx.caller` or throws.
  void authorize(const Route& route, RequestContext& ctx) const;
  // Runs the route's checks not yet done and its handler; every failure
  // becomes the error reply of the route's family.
  Reply execute(Exchange& exchange);
  // `work`'s reply, or the error reply of what it threw.
  static std::optional<Reply> guarded(const Route& route, const Incoming& in,
                                      const std::function<std::optional<Reply>()>& work);

  Context& context_;
  ConnectionLimits limits_;
  std::unique_ptr<Http> http_;
  std::vector<Route> routes_;
  struct Background;
  std::unique_ptr<Background> background_;
};

// Every feature's routes (routes.cpp lists them).
void register_all_routes(Server& server);

bool is_loopback_host(const std::string& host);

// The desktop's own document origin, always allowed to call.
inline constexpr std::string_view kDesktopOrigin = "vellumark-app://notebook";
// Whether a web page of `origin` may call the service: the desktop's own
// origin, or one the operator configured (an entry ending in ":*" allows any
// port of that scheme and host).
bool origin_allowed(const std::vector<std::string>& configured, std::string_view origin);

}  // namespace vms
