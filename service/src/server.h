#pragma once
// The HTTP front of the service: a table of routes, each with its access rule,
// served by cpp-httplib. The router does everything routes share: path
// decoding, cross-origin headers, body limits, the bearer token, the team
// check, the capability check and the error body of the call's family.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api_error.h"
#include "capabilities.h"
#include "context.h"
#include "json.h"

namespace httplib {
class Server;
struct Request;
}  // namespace httplib

namespace vms {

class Server;

inline constexpr size_t kJsonBodyLimit = 1 << 20;
inline constexpr size_t kRawBodyLimit = 64u << 20;
// HTTP worker threads: one per open connection.
inline constexpr size_t kHttpWorkers = 256;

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
  RequestContext(const httplib::Request& http, std::map<std::string, std::string> params, Context& service)
      : http(http), service(service), params_(std::move(params)) {}

  const httplib::Request& http;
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
};

class Server {
 public:
  explicit Server(Context& context);
  ~Server();

  void add(Route route);

  // Binds to host:port (0 picks a free port) and returns the bound port, or -1.
  // Any address other than loopback needs a certificate and key.
  int bind(const std::string& host, int port, const std::string& cert_file = "",
           const std::string& key_file = "");
  // Serves until stop(); blocks.
  bool serve();
  void stop();
  Context& context() { return context_; }

  void after_answer(std::function<void()> work);
  // Returns once every piece of work queued so far has run.
  void wait_for_background_work();

 private:
  struct Matched;
  void install_handlers();
  // `read_body` reads the request body within a limit; it is null for
  // requests that carry none.
  using BodyReader = std::function<void(RequestContext&, size_t limit)>;
  Reply dispatch(const httplib::Request& req, const BodyReader& read_body);

  Context& context_;
  std::unique_ptr<httplib::Server> http_;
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
