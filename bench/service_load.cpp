// Load on the team service as a rehearsal room produces it: simulated
// desktops on loopback, each pulling notes every 5 s, polling the lock list
// every 2 s and saving a note every 10 s, against a team of 5,000 notes. Then
// one full pull of 20,000 notes. Prints figures; never fails.
//
// A desktop's timers are independent, so each simulated desktop keeps two
// connections: one for its note pulls, one for lock polls and saves. Pages are
// read the way a client must (every byte checked as JSON, the notes counted,
// the cursor fields taken) without building a document of every note: the
// simulated desktops share the service's machine, and a full document per page
// would measure the benchmark's own parsing rather than the service.
//
//   vellumark_service_load [--desktops 50] [--seconds 60] [--notes 5000] [--full-pull-notes 20000]
//                          [--database POSTGRESQL-CONNINFO [--processes 2]]
//
// With --database, the service runs as --processes separate processes (forked
// from this one, each with its own connections and HTTP server) on one
// PostgreSQL database, in a schema of its own that is dropped afterwards; the
// desktops are spread over the processes. Without it, one in-process service
// on SQLite in a temporary folder.

#include <httplib.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "change_clock.h"
#include "credentials.h"
#include "database.h"
#include "note_store.h"
#include "server.h"
#include "sessions.h"
#include "teams.h"

using namespace vms;
using Steady = std::chrono::steady_clock;

namespace {

double percentile(std::vector<double> v, double p);

// Every desktop starts with a full pull of the whole team within the first
// 5 s; figures are also given for the steady state once the last of those
// first full pulls has ended (and at least 10 s in).
constexpr double kWarmupSeconds = 10;

struct Stats {
  struct Sample {
    double at_s;  // when the request was answered, from the start
    double ms;
    bool ok;
  };
  std::mutex mutex;  // guards everything below
  Steady::time_point start = Steady::now();
  std::map<std::string, std::vector<Sample>> samples;
  // What the failed requests met: an HTTP status or the connection's error.
  std::map<std::string, int> causes;
  int resent = 0;
  double last_first_pull_s = 0;
  double now_s() const { return std::chrono::duration<double>(Steady::now() - start).count(); }
  void add_resend() {
    std::lock_guard<std::mutex> lock(mutex);
    ++resent;
  }
  void add_cause(const std::string& cause) {
    std::lock_guard<std::mutex> lock(mutex);
    ++causes[cause];
  }
  void add(const std::string& endpoint, double ms, bool ok) {
    std::lock_guard<std::mutex> lock(mutex);
    samples[endpoint].push_back({now_s(), ms, ok});
  }
  void first_pull_done() {
    std::lock_guard<std::mutex> lock(mutex);
    last_first_pull_s = std::max(last_first_pull_s, now_s());
  }
  double steady_from_s() const { return std::max(kWarmupSeconds, last_first_pull_s); }
};

void print_table(const char* title, const std::map<std::string, std::vector<Stats::Sample>>& samples,
                 double from_s, double seconds) {
  int64_t requests = 0, failed = 0;
  std::printf("%s\n%-30s %9s %9s %9s %9s\n", title, "endpoint", "requests", "p50 ms", "p99 ms", "errors");
  for (const auto& [endpoint, all] : samples) {
    std::vector<double> values;
    int errors = 0;
    for (const auto& sample : all) {
      if (sample.at_s < from_s) continue;
      values.push_back(sample.ms);
      if (!sample.ok) ++errors;
    }
    if (values.empty()) continue;
    requests += static_cast<int64_t>(values.size());
    failed += errors;
    std::printf("%-30s %9zu %9.2f %9.2f %9d\n", endpoint.c_str(), values.size(), percentile(values, 0.5),
                percentile(values, 0.99), errors);
  }
  std::printf("total: %lld HTTP requests in %.1f s = %.1f requests/s, %lld errors\n\n",
              static_cast<long long>(requests), seconds, requests / seconds, static_cast<long long>(failed));
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * (v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

struct Team {
  std::string id;
  std::vector<std::string> tokens;
};

// A team with `members` signed-in devices and `notes` notes, written directly.
Team seed(Database& db, const vms::Clock& clock, const std::string& name, int members, int notes) {
  Team team;
  const std::string hash = hash_password("load test password");
  db.write([&](Connection& c) {
    auto created = create_team(c, clock, name, "Owner", hash, std::nullopt);
    team.id = created.team_id;
    for (int i = 0; i < members; ++i) {
      std::string id = "mem-" + random_hex(8), display = "Desk " + std::to_string(i);
      c.run(
          "INSERT INTO members (id, team_id, display_name, name_key, role, status, password_hash, "
          "created_ms) "
          "VALUES (?, ?, ?, ?, 'admin', 'active', ?, ?)",
          id, team.id, display, name_key(display), hash, clock.now_ms());
      team.tokens.push_back(
          issue_access_token(c, clock, team.id, id, "desk-" + std::to_string(i), display).token);
    }
    for (int i = 0; i < notes; ++i) {
      NoteRow n;
      n.team_id = team.id;
      n.note_id = std::to_string(1772391600000 + i) + "-" + random_hex(8);
      n.version = 1;
      n.synced_ms = advance_change_clock(c, clock);
      n.created_at = iso_from_ms(n.synced_ms);
      n.raw_text = "Lighting: the wash in scene " + std::to_string(i % 40) + " is late on the cue, page " +
                   std::to_string(i % 120);
      n.body = n.raw_text;
      n.tag_ids = Json::array({"lighting"});
      n.primary_tag_id = "lighting";
      n.submitter_name = "Owner";
      n.device_label = "Owner";
      store_note(c, n);
    }
  });
  return team;
}

// The machine's load (1, 5 and 15 minutes), printed beside the figures.
std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

httplib::Headers auth(const std::string& token) {
  return {{"Authorization", "Bearer " + token},
          {"X-Vellumark-Client", "desktop"},
          {"X-Vellumark-Client-Version", "0.3.199"}};
}

// What paging needs from one notes page, read in one pass over its text.
class PageReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  size_t notes = 0;
  bool has_more = false;
  std::string bound, server_time, cursor_id, cursor_time;

  bool read(const std::string& text) { return nlohmann::json::sax_parse(text, this); }

  bool null() override { return leave_scalar(); }
  bool boolean(bool value) override {
    if (depth_ == 1 && key_ == "hasMore") has_more = value;
    return leave_scalar();
  }
  bool number_integer(number_integer_t) override { return leave_scalar(); }
  bool number_unsigned(number_unsigned_t) override { return leave_scalar(); }
  bool number_float(number_float_t, const string_t&) override { return leave_scalar(); }
  bool binary(binary_t&) override { return leave_scalar(); }
  bool string(string_t& value) override {
    if (depth_ == 1 && key_ == "syncWindowUpperBound") bound = value;
    if (depth_ == 1 && key_ == "serverTime") server_time = value;
    if (depth_ == 2 && in_cursor_ && key_ == "noteId") cursor_id = value;
    if (depth_ == 2 && in_cursor_ && key_ == "updatedAt") cursor_time = value;
    return leave_scalar();
  }
  bool start_object(std::size_t) override {
    if (depth_ == 2 && in_notes_) ++notes;
    if (depth_ == 1 && key_ == "nextCursor") in_cursor_ = true;
    ++depth_;
    return true;
  }
  bool end_object() override {
    if (--depth_ == 1) in_cursor_ = false;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 1 && key_ == "notes") in_notes_ = true;
    ++depth_;
    return true;
  }
  bool end_array() override {
    if (--depth_ == 1) in_notes_ = false;
    return true;
  }
  bool key(string_t& value) override {
    if (depth_ <= 2) key_ = value;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool leave_scalar() { return true; }
  int depth_ = 0;
  bool in_notes_ = false, in_cursor_ = false;
  std::string key_;
};

// The service closes a connection after 5 idle seconds, the note poll's own
// period, so a poll sometimes reuses a connection just as it is closed.
// Browsers send such a request again on a fresh connection without telling the
// page; the simulated desktops do the same, once, and count it.
template <class Send>
httplib::Result send_like_a_browser(Send send, Stats* stats) {
  httplib::Result r = send();
  if (!r && (r.error() == httplib::Error::Read || r.error() == httplib::Error::Write ||
             r.error() == httplib::Error::Connection)) {
    if (stats) stats->add_resend();
    r = send();
  }
  return r;
}

// Why a request failed, for the figures' footnote.
std::string failure_cause(const httplib::Result& r) {
  if (!r) return "no answer (" + httplib::to_string(r.error()) + ")";
  return "HTTP " + std::to_string(r->status);
}

// One keyset pull of every page; returns the server time, or empty on error.
std::string pull(httplib::Client& client, const std::string& team_id, const std::string& token,
                 const std::string& since, Stats* stats, size_t* count) {
  std::string bound, cursor_time, cursor_id, server_time;
  for (int page = 0; page < 1000; ++page) {
    std::string path = "/teams/" + team_id + "/notes";
    char sep = '?';
    if (!bound.empty()) path += sep + std::string("syncWindowUpperBound=") + bound, sep = '&';
    if (!cursor_id.empty())
      path += sep + std::string("cursorUpdatedAt=") + cursor_time + "&cursorNoteId=" + cursor_id;
    httplib::Headers headers = auth(token);
    if (!since.empty()) headers.emplace("X-Vellumark-Notes-Since", since);
    auto start = Steady::now();
    auto r = send_like_a_browser([&] { return client.Get(path, headers); }, stats);
    double ms = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
    bool ok = r && r->status == 200;
    if (stats) stats->add(since.empty() ? "GET notes (full pull page)" : "GET notes (incremental)", ms, ok);
    if (!ok) {
      if (stats) stats->add_cause(failure_cause(r));
      return "";
    }
    PageReader page_reader;
    if (!page_reader.read(r->body)) {
      if (stats) stats->add("unreadable notes page", 0, false);
      return "";
    }
    if (count) *count += page_reader.notes;
    bound = page_reader.bound;
    server_time = page_reader.server_time;
    if (!page_reader.has_more) break;
    cursor_time = page_reader.cursor_time;
    cursor_id = page_reader.cursor_id;
  }
  return server_time;
}

std::unique_ptr<httplib::Client> connection(int port) {
  auto client = std::make_unique<httplib::Client>("127.0.0.1", port);
  client->set_keep_alive(true);
  client->set_tcp_nodelay(true);
  client->set_url_encode(false);
  return client;
}

// The note poll: a pull every 5 s, incremental after the first, with the
// one-minute overlap the desktop uses.
void pull_lane(int index, int port, const Team& team, Steady::time_point end, Stats& stats,
               std::atomic<int64_t>& requests) {
  auto client = connection(port);
  std::mt19937 rng(index);
  // Staggered like desktops started at different moments.
  auto next_pull = Steady::now() + std::chrono::milliseconds(rng() % 5000);
  std::string since;
  while (next_pull < end) {
    std::this_thread::sleep_until(next_pull);
    std::string server_time = pull(*client, team.id, team.tokens[index], since, &stats, nullptr);
    if (!server_time.empty()) {
      if (since.empty()) stats.first_pull_done();
      since = iso_from_ms(*ms_from_iso(server_time) - 60000);
    }
    next_pull += std::chrono::seconds(5);
    ++requests;
  }
}

// The lock-list tick every 2 s and a save of the desktop's own note every 10 s.
void lock_and_save_lane(int index, int port, const Team& team, Steady::time_point end, Stats& stats,
                        std::atomic<int64_t>& requests) {
  auto client = connection(port);
  const std::string& token = team.tokens[index];
  std::mt19937 rng(1000 + index);
  const auto start = Steady::now();
  auto next_locks = start + std::chrono::milliseconds(rng() % 2000);
  auto next_save = start + std::chrono::milliseconds(rng() % 10000);
  const std::string note_id = std::to_string(1772391600000 + 100000 + index) + "-" + random_hex(8);
  Json version = nullptr;
  int edit = 0;
  while (true) {
    auto due = std::min(next_locks, next_save);
    if (due >= end) break;
    std::this_thread::sleep_until(due);
    if (due == next_locks) {
      auto t0 = Steady::now();
      auto r = send_like_a_browser(
          [&] { return client->Get("/teams/" + team.id + "/note-locks", auth(token)); }, &stats);
      stats.add("GET note-locks", std::chrono::duration<double, std::milli>(Steady::now() - t0).count(),
                r && r->status == 200);
      if (!(r && r->status == 200)) stats.add_cause(failure_cause(r));
      next_locks += std::chrono::seconds(2);
    } else {
      Json body{{"rawText", "Sound: mic " + std::to_string(index) + " check, edit " + std::to_string(++edit)},
                {"body", "Sound: mic check"},
                {"baseVersion", version},
                {"tagIds", {"sound"}},
                {"manualTagIds", Json::array()},
                {"suppressedTagIds", Json::array()},
                {"sceneRefs", Json::array()},
                {"createdAt", "2026-03-01T19:00:00.000Z"},
                {"contentRevision", edit},
                {"source", "desktop"},
                {"departmentCompletion", nullptr},
                {"completedAt", nullptr},
                {"completedBy", ""},
                {"primaryTagId", "sound"},
                {"audioClipId", nullptr},
                {"remoteClipStatus", nullptr},
                {"clientUpdatedAt", iso_from_ms(SystemClock().now_ms())},
                {"tags", Json::array()}};
      auto t0 = Steady::now();
      auto r = send_like_a_browser(
          [&] {
            return client->Put("/teams/" + team.id + "/notes/" + note_id, auth(token), body.dump(),
                               "application/json");
          },
          &stats);
      bool ok = r && (r->status == 200 || r->status == 201);
      stats.add("PUT note", std::chrono::duration<double, std::milli>(Steady::now() - t0).count(), ok);
      if (!ok) stats.add_cause(failure_cause(r));
      if (ok) version = Json::parse(r->body)["note"]["version"];
      next_save += std::chrono::seconds(10);
    }
    ++requests;
  }
}

// Administrative SQL for the benchmark's schema; false with a message on failure.
bool postgres_admin(const std::string& conninfo, const std::string& sql) {
  PGconn* c = PQconnectdb(conninfo.c_str());
  bool ok = PQstatus(c) == CONNECTION_OK;
  if (ok) {
    PQsetNoticeProcessor(
        c, [](void*, const char*) {}, nullptr);
    PGresult* r = PQexec(c, sql.c_str());
    ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    if (!ok) std::fprintf(stderr, "%s: %s", sql.c_str(), PQresultErrorMessage(r));
    PQclear(r);
  } else {
    std::fprintf(stderr, "cannot reach PostgreSQL: %s", PQerrorMessage(c));
  }
  PQfinish(c);
  return ok;
}

// Every simulated desktop connects from loopback, where real ones have an
// address each: the per-address cap (a defence against one client hogging the
// service) would evict the desktops' own kept-alive connections and count them
// as failures of the store.
ConnectionLimits desktops_limits() {
  ConnectionLimits limits;
  limits.per_address = limits.in_all;
  return limits;
}

// Forks a service process on `where`; returns its pid and port (-1 on failure).
std::pair<pid_t, int> fork_service(const StoreLocation& where, const std::filesystem::path& dir) {
  int channel[2];
  if (pipe(channel) != 0) return {-1, -1};
  pid_t pid = fork();
  if (pid == 0) {
    close(channel[0]);
    int port = -1;
    try {
      SystemClock clock;
      auto db = open_database(where);
      Context context{*db, clock, dir, {}};
      Server server(context);
      server.set_limits(desktops_limits());
      register_all_routes(server);
      port = server.bind("127.0.0.1", 0);
      (void)!write(channel[1], &port, sizeof port);
      close(channel[1]);
      server.serve();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "service process: %s\n", e.what());
      (void)!write(channel[1], &port, sizeof port);
    }
    _exit(0);
  }
  close(channel[1]);
  int port = -1;
  if (read(channel[0], &port, sizeof port) != sizeof port) port = -1;
  close(channel[0]);
  return {pid, port};
}

void desktop(int index, int port, const Team& team, double seconds, Stats& stats,
             std::atomic<int64_t>& requests) {
  const auto end = Steady::now() + std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
  std::thread pulls(pull_lane, index, port, std::cref(team), end, std::ref(stats), std::ref(requests));
  lock_and_save_lane(index, port, team, end, stats, requests);
  pulls.join();
}

}  // namespace

int main(int argc, char** argv) {
  int desktops = 50, notes = 5000, full_pull_notes = 20000, processes = 2;
  double seconds = 60;
  std::string database;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--desktops") desktops = std::stoi(argv[i + 1]);
    if (flag == "--seconds") seconds = std::stod(argv[i + 1]);
    if (flag == "--notes") notes = std::stoi(argv[i + 1]);
    if (flag == "--full-pull-notes") full_pull_notes = std::stoi(argv[i + 1]);
    if (flag == "--database") database = argv[i + 1];
    if (flag == "--processes") processes = std::max(1, std::stoi(argv[i + 1]));
  }
  auto dir =
      std::filesystem::temp_directory_path() / ("vellumark-service-load-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string schema = "vellumark_load_" + std::to_string(::getpid());
  StoreLocation where;
  where.sqlite_dir = dir;
  if (!database.empty()) {
    if (!postgres_admin(database, "CREATE SCHEMA " + schema)) return 1;
    where.kind = StoreKind::postgres;
    where.postgres = database + " options='-csearch_path=" + schema + "'";
  }
  {
    // Service processes first, before this one has threads or connections.
    std::vector<pid_t> children;
    std::vector<int> ports;
    if (where.kind == StoreKind::postgres) {
      for (int i = 0; i < processes; ++i) {
        auto [pid, port] = fork_service(where, dir);
        if (pid > 0) children.push_back(pid);
        if (port < 0) {
          for (pid_t c : children) kill(c, SIGKILL);
          return 1;
        }
        ports.push_back(port);
      }
    }
    SystemClock clock;
    auto db_owner = open_database(where);
    Database& db = *db_owner;
    Context context{db, clock, dir, {}};
    Server server(context);
    server.set_limits(desktops_limits());
    register_all_routes(server);
    std::thread serving;
    if (where.kind == StoreKind::sqlite) {
      ports.push_back(server.bind("127.0.0.1", 0));
      serving = std::thread([&] { server.serve(); });
    }
    const int port = ports[0];

    // The team's notes were written over earlier rehearsals, not in the last minute.
    ManualClock earlier(clock.now_ms() - 2 * 3600 * 1000);
    Team team = seed(db, earlier, "Load Test Musical", desktops, notes);
    std::printf("service load: %d desktops, %.0f s, team of %d notes, %s; load average %s\n", desktops,
                seconds, notes,
                where.kind == StoreKind::sqlite
                    ? "one service on SQLite"
                    : (std::to_string(processes) + " service processes on one PostgreSQL database").c_str(),
                load_average().c_str());
    std::atomic<int64_t> requests{0};
    Stats stats;
    auto t0 = Steady::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < desktops; ++i)
      threads.emplace_back(desktop, i, ports[static_cast<size_t>(i) % ports.size()], std::cref(team), seconds,
                           std::ref(stats), std::ref(requests));
    for (auto& t : threads) t.join();
    double elapsed = std::chrono::duration<double>(Steady::now() - t0).count();

    print_table("all requests:", stats.samples, 0, elapsed);
    const double steady_from = stats.steady_from_s();
    char steady_title[160];
    std::snprintf(steady_title, sizeof steady_title,
                  "after the first %.1f s (every first full pull done at %.1f s):", steady_from,
                  stats.last_first_pull_s);
    print_table(steady_title, stats.samples, steady_from, elapsed - steady_from);
    for (auto& [cause, count] : stats.causes) std::printf("failed: %d x %s\n", count, cause.c_str());
    std::printf("requests sent again after the service closed an idle connection: %d\n\n", stats.resent);

    Team big = seed(db, earlier, "Full Pull Musical", 1, full_pull_notes);
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    size_t count = 0;
    auto p0 = Steady::now();
    std::string server_time = pull(client, big.id, big.tokens[0], "", nullptr, &count);
    double pull_s = std::chrono::duration<double>(Steady::now() - p0).count();
    std::printf("full pull: %zu notes in %.3f s (default page size)%s; load average %s\n", count, pull_s,
                server_time.empty() ? " FAILED" : "", load_average().c_str());
    if (serving.joinable()) {
      server.stop();
      serving.join();
    }
    for (pid_t c : children) {
      kill(c, SIGKILL);
      waitpid(c, nullptr, 0);
    }
  }
  if (!database.empty()) postgres_admin(database, "DROP SCHEMA " + schema + " CASCADE");
  std::filesystem::remove_all(dir);
  return 0;
}
