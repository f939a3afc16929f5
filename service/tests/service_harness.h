#pragma once
// Starts the real team service on a free loopback port, with a clock the test
// moves and a temporary data directory, and talks to it over real HTTP.

#include <httplib.h>
#include <libpq-fe.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "credentials.h"
#include "database.h"
#include "json.h"
#include "server.h"
#include "teams.h"

namespace vms::testing {

// 2026-03-01T19:00:00.000Z: rehearsal time.
inline constexpr int64_t kStartMs = 1772391600000;
inline constexpr const char* kPassword = "correct horse battery";

struct Answer {
  int status = 0;
  Json body;
  httplib::Headers headers;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

struct Session {
  std::string token, team_id, member_id, device_id, name;
};

// The HTTP tests run against SQLite, and again against PostgreSQL when
// VMS_TEST_STORE=postgres (ctest's postgres runs, which scripts/test.sh gives a
// server in VMS_TEST_POSTGRES). Each service then gets a schema of its own.
inline bool testing_postgres() {
  const char* store = std::getenv("VMS_TEST_STORE");
  return store && std::string(store) == "postgres";
}

// The server's connection string; throws with the reason when there is none.
inline std::string test_postgres_server() {
  const char* conninfo = std::getenv("VMS_TEST_POSTGRES");
  if (!conninfo || !*conninfo)
    throw std::runtime_error(
        "VMS_TEST_POSTGRES is not set: the PostgreSQL tests need a server (scripts/test.sh starts one; "
        "by hand: scripts/postgres-rig.sh start DIR)");
  return conninfo;
}

// Runs administrative SQL on the test server (schemas come and go).
inline void test_postgres_exec(const std::string& conninfo, const std::string& sql) {
  PGconn* c = PQconnectdb(conninfo.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::string message = PQerrorMessage(c);
    PQfinish(c);
    throw std::runtime_error("cannot reach the test PostgreSQL server (" + conninfo + "): " + message);
  }
  PQsetNoticeProcessor(
      c, [](void*, const char*) {}, nullptr);
  PGresult* r = PQexec(c, sql.c_str());
  std::string problem = PQresultStatus(r) == PGRES_COMMAND_OK ? "" : PQresultErrorMessage(r);
  PQclear(r);
  PQfinish(c);
  if (!problem.empty()) throw std::runtime_error(sql + ": " + problem);
}

// A fresh schema on the test server, dropped when this goes.
struct TestSchema {
  TestSchema() {
    static std::atomic<int> counter{0};
    server = test_postgres_server();
    name = "vms_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" + random_hex(3);
    test_postgres_exec(server, "CREATE SCHEMA " + name);
  }
  ~TestSchema() {
    try {
      test_postgres_exec(server, "DROP SCHEMA " + name + " CASCADE");
    } catch (...) {
    }
  }
  std::string conninfo() const { return server + " options='-csearch_path=" + name + "'"; }
  std::string server, name;
};

// The store a test service uses: a data directory's SQLite file, or a schema
// of the test PostgreSQL server.
inline std::unique_ptr<Database> open_test_store(const std::filesystem::path& dir,
                                                 std::unique_ptr<TestSchema>& schema) {
  if (!testing_postgres()) return std::make_unique<Database>(dir / "team-service.sqlite3");
  schema = std::make_unique<TestSchema>();
  StoreLocation where;
  where.kind = StoreKind::postgres;
  where.postgres = schema->conninfo();
  return open_database(where);
}

inline std::string password_hash_for_tests() {
  static const std::string hash = hash_password(kPassword);
  return hash;
}

class TestService {
 public:
  explicit TestService(const ConnectionLimits& limits = {}) : clock(kStartMs) {
    static std::atomic<int> counter{0};
    dir = std::filesystem::temp_directory_path() /
          ("vms-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    db = open_test_store(dir, schema);
    context = std::make_unique<Context>(Context{*db, clock, dir, {}});
    server = std::make_unique<Server>(*context);
    register_all_routes(*server);
    server->set_limits(limits);
    port = server->bind("127.0.0.1", 0);
    thread = std::thread([this] { server->serve(); });
    // Wait until the listener answers.
    for (int i = 0; i < 200; ++i) {
      httplib::Client probe("127.0.0.1", port);
      if (auto r = probe.Get("/healthz"); r && r->status == 200) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~TestService() {
    server->stop();
    thread.join();
    server.reset();
    context.reset();
    db.reset();
    schema.reset();
    std::filesystem::remove_all(dir);
  }

  // A team whose owner has a personal password (no setup step).
  std::string create_team(const std::string& name = "Spring Musical",
                          const std::string& owner = "Dana Director",
                          std::optional<int64_t> max_members = std::nullopt) {
    return db->write([&](Connection& c) {
      auto created = vms::create_team(c, clock, name, owner, password_hash_for_tests(), max_members);
      c.run("UPDATE members SET password_temporary = 0 WHERE id = ?", created.owner_id);
      return created.team_id;
    });
  }

  std::string add_member(const std::string& team_id, const std::string& name, const std::string& role) {
    std::string id = "mem-" + random_hex(8);
    db->write([&](Connection& c) {
      c.run(
          "INSERT INTO members (id, team_id, display_name, name_key, role, status, password_hash, "
          "created_ms) "
          "VALUES (?, ?, ?, ?, ?, 'active', ?, ?)",
          id, team_id, name, name_key(name), role, password_hash_for_tests(), clock.now_ms());
    });
    return id;
  }

  Session sign_in(const std::string& team, const std::string& name, const std::string& device_id = "") {
    std::string device = device_id.empty() ? "desktop-" + random_hex(4) : device_id;
    Answer a = call(
        "POST", "/teams/login", nullptr,
        Json{{"productionTeam", team}, {"deviceLabel", name}, {"password", kPassword}, {"deviceId", device}});
    if (a.status != 200 || !a.body.contains("sessionToken")) return {};
    return Session{a.body["sessionToken"], a.body["team"]["id"], a.body["member"]["id"], a.body["deviceId"],
                   name};
  }

  // A team with a signed-in owner.
  Session owner_session(const std::string& team = "Spring Musical") {
    create_team(team);
    return sign_in(team, "Dana Director");
  }

  Session member_session(const Session& owner, const std::string& name, const std::string& role) {
    add_member(owner.team_id, name, role);
    std::string team_name = db->read([&](Connection& c) { return find_team(c, owner.team_id)->name; });
    return sign_in(team_name, name);
  }

  Answer call(const std::string& method, const std::string& path, const Session* session,
              const Json& body = nullptr, httplib::Headers headers = {}, const std::string& raw_body = "") {
    httplib::Client client("127.0.0.1", port);
    client.set_url_encode(false);
    client.set_read_timeout(30, 0);
    if (session) {
      headers.emplace("Authorization", "Bearer " + session->token);
      headers.emplace("X-Vellumark-Client", "desktop");
      headers.emplace("X-Vellumark-Client-Version", "0.3.199");
    }
    std::string payload = body.is_null() ? raw_body : body.dump();
    httplib::Result r{nullptr, httplib::Error::Unknown};
    if (method == "GET")
      r = client.Get(path, headers);
    else if (method == "POST")
      r = client.Post(path, headers, payload, "application/json");
    else if (method == "PUT")
      r = client.Put(path, headers, payload, "application/json");
    else if (method == "DELETE")
      r = client.Delete(path, headers, payload, "application/json");
    else if (method == "OPTIONS")
      r = client.Options(path, headers);
    // Mail goes out after the answer; tests read it as soon as the call returns.
    server->wait_for_background_work();
    Answer a;
    if (!r) {
      a.body = httplib::to_string(r.error());
      return a;
    }
    a.status = r->status;
    a.headers = r->headers;
    a.body = Json::parse(r->body, nullptr, false);
    return a;
  }

  std::string team_path(const Session& s, const std::string& rest) const {
    return "/teams/" + s.team_id + rest;
  }

  ManualClock clock;
  std::filesystem::path dir;
  std::unique_ptr<TestSchema> schema;
  std::unique_ptr<Database> db;
  std::unique_ptr<Context> context;
  std::unique_ptr<Server> server;
  std::thread thread;
  int port = -1;
};

// The service program run with `args`, its exit code and everything it printed.
struct ProgramOutcome {
  int code;
  std::string out;
};

inline ProgramOutcome run_service_program(const std::string& args) {
  std::string command = std::string(VM_SERVICE_BINARY) + " " + args + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  std::array<char, 512> buf{};
  while (size_t n = fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

}  // namespace vms::testing
