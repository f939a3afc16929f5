// Several service processes on one PostgreSQL database behave as one service:
// racing saves, locks and clip processing across processes; a database that
// restarts under a serving process; a process killed mid-stream; the copy of a
// SQLite data directory. Every test needs the server in VMS_TEST_POSTGRES
// (scripts/test.sh starts one) and fails with the reason when there is none.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <fstream>
#include <set>
#include <thread>

#include "service_harness.h"
#include "store_migration.h"
#include "temp_dir.h"

namespace vms::testing {
namespace {

namespace fs = std::filesystem;
using vm::testing::TempDir;

// One `vellumark-team-service serve` process on a free port.
class ServiceProcess {
 public:
  // Forks and execs the service binary on port 0 with the given database and its own local data
  // directory, then reads the child's first line of standard output to learn the port it reports.
  // The constructor throws when that line lacks the listening prefix, including when the child
  // exits before writing it.
  ServiceProcess(const std::string& database, const fs::path& local_dir,
                 std::vector<std::string> extra = {}) {
    int out[2];
    // The child's standard output goes into this pipe, and the parent reads the other end.
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> args = {VM_SERVICE_BINARY,  "serve",  "--database", database, "--data-dir",
                                     local_dir.string(), "--port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = fork();
    // In the child, stdout becomes the pipe and argv points into args, which lives until execv
    // replaces the process; if execv fails, _exit(127) ends the child without running the copied
    // destructors or exit handlers.
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(VM_SERVICE_BINARY, argv.data());
      _exit(127);
    }
    // The parent closes its write end so read sees end-of-file once the child exits without
    // printing a full line.
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    const std::string prefix = "listening on http://127.0.0.1:";
    auto at = line.find(prefix);
    if (at == std::string::npos) throw std::runtime_error("the service did not start: " + line);
    // stoi reads the digits after the prefix and stops at the first character that is not a digit.
    port = std::stoi(line.substr(at + prefix.size()));
  }
  // Kills the child at once unless stop already ran; stop sets pid_ to 0, so a later stop or this
  // destructor then does nothing.
  ~ServiceProcess() { stop(SIGKILL); }
  // Returns the exit status.
  int stop(int signal = SIGTERM) {
    if (pid_ <= 0) return -1;
    kill(pid_, signal);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
    return status;
  }

  // Opens a new client for each call with a 30-second read timeout; with a session it sends the
  // bearer token and the desktop client header. Only GET, PUT and POST are sent, and a failed
  // request or any other method returns the Answer as default-constructed.
  Answer call(const std::string& method, const std::string& path, const Session* session,
              const Json& body = nullptr) const {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30, 0);
    httplib::Headers headers;
    if (session) {
      headers.emplace("Authorization", "Bearer " + session->token);
      headers.emplace("X-Vellumark-Client", "desktop");
    }
    const std::string payload = body.is_null() ? "" : body.dump();
    // Starts as a failed result, so a method not listed below takes the early return.
    httplib::Result r{nullptr, httplib::Error::Unknown};
    if (method == "GET")
      r = client.Get(path, headers);
    else if (method == "PUT")
      r = client.Put(path, headers, payload, "application/json");
    else if (method == "POST")
      r = client.Post(path, headers, payload, "application/json");
    Answer a;
    if (!r) return a;
    a.status = r->status;
    a.headers = r->headers;
    // A body that is not JSON becomes a discarded value instead of throwing.
    a.body = Json::parse(r->body, nullptr, false);
    return a;
  }

  // Signs into the seeded team with the shared test password, using the display name as the device
  // label; any status but 200 throws with the answer's body.
  Session sign_in(const std::string& name, const std::string& device) const {
    Answer a = call("POST", "/teams/login", nullptr,
                    Json{{"productionTeam", "Spring Musical"},
                         {"deviceLabel", name},
                         {"password", kPassword},
                         {"deviceId", device}});
    if (a.status != 200) throw std::runtime_error("sign-in failed: " + a.body.dump());
    return Session{a.body["sessionToken"], a.body["team"]["id"], a.body["member"]["id"], a.body["deviceId"],
                   name};
  }

  int port = -1;

 private:
  pid_t pid_ = 0;
};

// A shorter save body than a full desktop client sends; fields it leaves out are left to the
// server.
Json note_body(const std::string& text, Json base) {
  return Json{{"rawText", text},
              {"body", text},
              {"baseVersion", base},
              {"tagIds", Json::array()},
              {"createdAt", "2026-03-01T19:00:00.000Z"},
              {"contentRevision", 1},
              {"source", "desktop"},
              {"clientUpdatedAt", "2026-03-01T19:00:00.000Z"}};
}

// A team whose owner and one member have personal passwords, in `db`.
std::string seed_team(Database& db) {
  SystemClock clock;
  // In one write, creates the team, clears the owner's temporary-password flag and inserts an
  // active member with the same test hash; the team id is returned.
  return db.write([&](Connection& c) {
    auto created = vms::create_team(c, clock, "Spring Musical", "Dana Director", password_hash_for_tests(),
                                    std::nullopt);
    c.run("UPDATE members SET password_temporary = 0 WHERE id = ?", created.owner_id);
    c.run(
        "INSERT INTO members (id, team_id, display_name, name_key, role, status, password_hash, created_ms) "
        "VALUES (?, ?, 'Morgan Member', ?, 'member', 'active', ?, ?)",
        "mem-" + random_hex(8), created.team_id, name_key("Morgan Member"), password_hash_for_tests(),
        clock.now_ms());
    return created.team_id;
  });
}

class TwoProcesses : public ::testing::Test {
 protected:
  // Opens the test schema, seeds it and starts two processes on it, each with its own local
  // directory and the fixture transcription engine, whose default text any clip gets.
  TwoProcesses() {
    StoreLocation where;
    where.kind = StoreKind::postgres;
    where.postgres = schema.conninfo();
    db = open_database(where);
    seed_team(*db);
    fs::create_directories(dir.path / "fixtures");
    const std::vector<std::string> engine = {
        "--transcription-engine",       "fixture",
        "--transcription-fixtures",     (dir.path / "fixtures").string(),
        "--transcription-default-text", "check the sound cue in scene four"};
    a = std::make_unique<ServiceProcess>(schema.conninfo(), dir.path / "a", engine);
    b = std::make_unique<ServiceProcess>(schema.conninfo(), dir.path / "b", engine);
  }

  // Members are destroyed in reverse order, so both processes are killed before the connection,
  // the directory and the schema go away.
  TestSchema schema;
  TempDir dir;
  std::unique_ptr<Database> db;
  std::unique_ptr<ServiceProcess> a, b;
};

TEST_F(TwoProcesses, OfFourRacingSavesExactlyOneWinsEachRound) {
  // Two desktops on each process, all four saving from the same base.
  std::vector<std::pair<const ServiceProcess*, Session>> clients = {
      {a.get(), a->sign_in("Dana Director", "desktop-a1")},
      {a.get(), a->sign_in("Morgan Member", "desktop-a2")},
      {b.get(), b->sign_in("Dana Director", "desktop-b1")},
      {b.get(), b->sign_in("Morgan Member", "desktop-b2")}};
  const std::string path = "/teams/" + clients[0].second.team_id + "/notes/1772391600000-race";
  ASSERT_EQ(a->call("PUT", path, &clients[0].second, note_body("first words", nullptr)).status, 201);

  int64_t version = 1;
  std::string last_synced;
  for (int round = 0; round < 8; ++round) {
    std::vector<int> statuses(clients.size());
    std::vector<Json> answers(clients.size());
    // The barrier holds every thread until all four are ready, so their saves reach the servers
    // together.
    std::barrier start(static_cast<std::ptrdiff_t>(clients.size()));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < clients.size(); ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        Answer r = clients[i].first->call(
            "PUT", path, &clients[i].second,
            note_body("round " + std::to_string(round) + " from " + std::to_string(i), version));
        statuses[i] = r.status;
        answers[i] = r.body;
      });
    }
    for (auto& t : threads) t.join();
    int won = 0, refused = 0;
    for (size_t i = 0; i < clients.size(); ++i) {
      if (statuses[i] == 200) {
        ++won;
        EXPECT_EQ(answers[i]["note"]["version"], version + 1);
        const std::string synced = answers[i]["note"]["syncedAt"];
        // syncedAt strings of equal width compare in time order; each round's winner must be later
        // than the last one, whichever process served it.
        EXPECT_GT(synced, last_synced) << "the change clock only moves forward across processes";
        last_synced = synced;
      } else if (statuses[i] == 409) {
        ++refused;
        EXPECT_TRUE(answers[i].contains("conflict")) << answers[i].dump();
      }
    }
    EXPECT_EQ(won, 1) << "round " << round;
    EXPECT_EQ(refused, 3) << "round " << round;
    ++version;
  }
  // Both processes list the same final note.
  Answer via_a = a->call("GET", "/teams/" + clients[0].second.team_id + "/notes", &clients[0].second);
  Answer via_b = b->call("GET", "/teams/" + clients[2].second.team_id + "/notes", &clients[2].second);
  ASSERT_EQ(via_a.status, 200);
  EXPECT_EQ(via_a.body["notes"], via_b.body["notes"]);
  // Eight rounds on top of the create leave version 9.
  EXPECT_EQ(via_a.body["notes"][0]["version"], version);
}

TEST_F(TwoProcesses, ALockTakenThroughOneIsSeenByTheOther) {
  Session on_a = a->sign_in("Dana Director", "desktop-a");
  Session on_b = b->sign_in("Morgan Member", "desktop-b");
  const std::string team = "/teams/" + on_a.team_id;
  // A lock taken through a is listed by b with a's device, and b's own request for the same lock
  // gets 423 naming that device.
  ASSERT_EQ(a->call("PUT", team + "/notes/n1/lock", &on_a, Json{{"field", "note"}}).status, 200);
  Answer locks = b->call("GET", team + "/note-locks", &on_b);
  ASSERT_EQ(locks.status, 200);
  ASSERT_EQ(locks.body["locks"].size(), 1u);
  EXPECT_EQ(locks.body["locks"][0]["noteId"], "n1");
  EXPECT_EQ(locks.body["locks"][0]["deviceId"], "desktop-a");
  Answer refused = b->call("PUT", team + "/notes/n1/lock", &on_b, Json{{"field", "note"}});
  EXPECT_EQ(refused.status, 423);
  EXPECT_EQ(refused.body["lock"]["deviceId"], "desktop-a");
}

TEST_F(TwoProcesses, AClipUploadedThroughOneIsProcessedOnce) {
  Session on_a = a->sign_in("Dana Director", "phone-a");
  httplib::Client client("127.0.0.1", a->port);
  std::vector<std::string> clip_ids;
  for (int i = 0; i < 4; ++i) {
    // A body of 1000 zero bytes, uploaded as the phone client.
    std::string wav(1000, '\0');
    auto r = client.Post("/teams/" + on_a.team_id + "/audio-clips",
                         httplib::Headers{{"Authorization", "Bearer " + on_a.token},
                                          {"X-Vellumark-Client", "phone"},
                                          {"X-Vellumark-File-Name", "phone-" + std::to_string(i) + ".wav"}},
                         wav, "audio/wav");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 201) << r->body;
    clip_ids.push_back(Json::parse(r->body)["clip"]["clipId"]);
  }
  // Both processes' workers look for work; each clip is claimed by one.
  bool all_done = false;
  // Polls every 100 ms for up to 200 tries, about 20 seconds, counting finished clips through the
  // test's own connection.
  for (int i = 0; i < 200 && !all_done; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    all_done = db->read([&](Connection& c) {
      Statement st = c.query("SELECT COUNT(*) FROM audio_clips WHERE transcription_status = 'done'");
      return st.step() && st.int64(0) == 4;
    });
  }
  ASSERT_TRUE(all_done);
  db->read([&](Connection& c) {
    for (const auto& id : clip_ids) {
      Statement st = c.query(
          "SELECT c.job_attempts, n.version, n.raw_text FROM audio_clips c JOIN notes n ON n.note_id = "
          "c.note_id "
          "WHERE c.clip_id = ?",
          id);
      if (!st.step()) {
        ADD_FAILURE() << id << " has no note";
        continue;
      }
      // A job_attempts of 1 shows that no clip was claimed by both processes.
      EXPECT_EQ(st.int64(0), 1) << "claimed once";
      EXPECT_EQ(st.int64(1), 2) << "the phone note, then one transcript";
      // The default text given to both processes through the fixture flags.
      EXPECT_EQ(st.text(2), "check the sound cue in scene four");
    }
    return 0;
  });
}

TEST_F(TwoProcesses, NothingAcknowledgedIsLostWhenAProcessIsKilled) {
  Session on_a = a->sign_in("Dana Director", "desktop-a");
  Session on_b = b->sign_in("Morgan Member", "desktop-b");
  std::atomic<bool> stop{false};
  std::atomic<size_t> acknowledged_count{0};
  std::vector<std::string> acknowledged;
  // Creates one new note after another through a; only 201 answers are recorded, and status 0, no
  // answer at all, ends the loop.
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      const std::string id = "1772391600000-k" + std::to_string(i);
      Answer r = a->call("PUT", "/teams/" + on_a.team_id + "/notes/" + id, &on_a,
                         note_body("note " + std::to_string(i), nullptr));
      if (r.status == 201) {
        // Only this thread writes acknowledged, and the main thread reads it after join; meanwhile
        // the main thread polls the atomic count.
        acknowledged.push_back(id);
        ++acknowledged_count;
      }
      if (r.status == 0) break;  // the process is gone
    }
  });
  // Killed mid-stream, once a few saves are through (a slow machine takes longer to
  // get there), so the kill lands among writes rather than before them.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Waits for six acknowledged saves or 60 seconds, whichever comes first, then 100 ms more.
  while (acknowledged_count < 6 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // SIGKILL ends the process with no chance to finish requests in flight.
  a->stop(SIGKILL);
  stop = true;
  writer.join();
  ASSERT_GT(acknowledged.size(), 3u);
  // limit=1000 keeps every note written here on one page.
  Answer listed = b->call("GET", "/teams/" + on_b.team_id + "/notes?limit=1000", &on_b);
  ASSERT_EQ(listed.status, 200);
  std::set<std::string> there;
  for (const auto& n : listed.body["notes"]) there.insert(n["noteId"].get<std::string>());
  // Each save that a answered with 201 must be readable through b.
  for (const auto& id : acknowledged) EXPECT_TRUE(there.count(id)) << id << " was acknowledged and lost";
}

TEST(PostgresStore, ServeStopsWithAPlainMessageWhenTheDatabaseCannotBeReached) {
  TempDir dir;
  // host names a socket directory in the empty temp dir, where no server listens, and
  // connect_timeout bounds the wait to 2 seconds.
  ProgramOutcome r = run_service_program(
      "serve --port 0 --database 'host=" + (dir.path / "nowhere").string() +
      " user=nobody dbname=none connect_timeout=2' --data-dir '" + dir.path.string() + "'");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("could not reach the database"), std::string::npos) << r.out;
  // The service must never report that it is listening.
  EXPECT_EQ(r.out.find("listening"), std::string::npos) << r.out;
}

// A database restart under a serving process: 503 while it is down, served
// again once it is back, without restarting the service.
TEST(PostgresStore, ADatabaseRestartGives503AndTheServiceRecovers) {
  TempDir dir;
  const fs::path cluster = dir.path / "cluster";
  // The rig starts a PostgreSQL cluster of this test's own, so stopping it disturbs no other test.
  const std::string rig = VM_POSTGRES_RIG;
  std::string conninfo;
  {
    FILE* p = popen((rig + " start '" + cluster.string() + "'").c_str(), "r");
    ASSERT_TRUE(p);
    char buf[512];
    while (fgets(buf, sizeof buf, p)) conninfo += buf;
    ASSERT_EQ(pclose(p), 0) << "could not start a PostgreSQL server of its own";
    while (!conninfo.empty() && conninfo.back() == '\n') conninfo.pop_back();
  }
  // The destructor stops the cluster however the test ends, including an ASSERT that returns
  // early; its output is discarded.
  struct Stopper {
    std::string command;
    ~Stopper() { std::system(command.c_str()); }
  } stopper{rig + " stop '" + cluster.string() + "' >/dev/null 2>&1"};
  {
    // Scoped so the seeding connection is closed before the service starts.
    StoreLocation where;
    where.kind = StoreKind::postgres;
    where.postgres = conninfo;
    auto db = open_database(where);
    seed_team(*db);
  }
  ServiceProcess service(conninfo, dir.path / "local");
  Session s = service.sign_in("Dana Director", "desktop-1");
  const std::string notes = "/teams/" + s.team_id + "/notes";
  ASSERT_EQ(service.call("GET", notes, &s).status, 200);

  // Stopping the cluster under the running service must give 503 with a Retry-After header.
  ASSERT_EQ(std::system((rig + " stop '" + cluster.string() + "'").c_str()), 0);
  Answer down = service.call("GET", notes, &s);
  EXPECT_EQ(down.status, 503) << down.body.dump();
  EXPECT_FALSE(down.header("Retry-After").empty());

  ASSERT_EQ(std::system((rig + " start '" + cluster.string() + "' >/dev/null").c_str()), 0);
  int status = 0;
  // Up to 50 tries 200 ms apart, about 10 seconds, for the same process to serve again.
  for (int i = 0; i < 50 && status != 200; ++i) {
    status = service.call("GET", notes, &s).status;
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(status, 200);
  // Writes work again too, not only reads.
  EXPECT_EQ(service.call("PUT", notes + "/1772391600000-back", &s, note_body("back again", nullptr)).status,
            201);
}

TEST(PostgresStore, MigrationCopiesADataDirectoryAndChecksTheCounts) {
  TempDir dir;
  TestSchema schema;
  const std::string data = "--data-dir '" + (dir.path / "data").string() + "'";
  // Quoted so the whole connection string stays one argument.
  const std::string database = "--database \"" + schema.conninfo() + "\"";
  {
    // The first line of this file becomes the owner's temporary password.
    std::ofstream pw(dir.path / "pw");
    pw << "first-password\n";
  }
  ASSERT_EQ(run_service_program("create-team 'Spring Musical' --owner 'Dana Director' "
                                "--temporary-password-file '" +
                                (dir.path / "pw").string() + "' " + data)
                .code,
            0);
  {
    std::ofstream wav(dir.path / "clip.wav", std::ios::binary);
    wav << std::string(2048, 'x');
  }
  // Adds 2048 bytes of 'x' as a phone clip, read back after the copy below.
  ProgramOutcome clip = run_service_program("add-phone-clip 'Spring Musical' 'Dana Director' '" +
                                            (dir.path / "clip.wav").string() + "' " + data);
  ASSERT_EQ(clip.code, 0) << clip.out;

  ProgramOutcome copied = run_service_program("migrate-to-postgres " + data + " " + database);
  ASSERT_EQ(copied.code, 0) << copied.out;
  // The migration reports the rows and clips it copied.
  EXPECT_NE(copied.out.find("notes: 1 rows"), std::string::npos) << copied.out;
  EXPECT_NE(copied.out.find("audio: 1 clips"), std::string::npos) << copied.out;

  StoreLocation where;
  where.kind = StoreKind::postgres;
  where.postgres = schema.conninfo();
  auto db = open_database(where);
  db->read([&](Connection& c) {
    // One team, one member, the default tags, one clip and a change clock above zero.
    Statement st = c.query(
        "SELECT (SELECT COUNT(*) FROM teams), (SELECT COUNT(*) FROM members), (SELECT COUNT(*) FROM tags), "
        "(SELECT COUNT(*) FROM audio_clips), (SELECT last_ms FROM change_clock)");
    EXPECT_TRUE(st.step());
    EXPECT_EQ(st.int64(0), 1);
    EXPECT_EQ(st.int64(1), 1);
    EXPECT_GT(st.int64(2), 0) << "the default tags";
    EXPECT_EQ(st.int64(3), 1);
    EXPECT_GT(st.int64(4), 0) << "the change clock carries on from SQLite's";
    return 0;
  });
  // Reads the team and clip ids joined by a slash, then splits them to fetch the stored audio,
  // which must equal the uploaded bytes.
  std::string clip_id = db->read([](Connection& c) {
    Statement st = c.query("SELECT team_id, clip_id FROM audio_clips");
    return st.step() ? st.text(0) + "/" + st.text(1) : std::string();
  });
  auto slash = clip_id.find('/');
  auto audio = db->audio().get(clip_id.substr(0, slash), clip_id.substr(slash + 1));
  ASSERT_TRUE(audio);
  EXPECT_EQ(*audio, std::string(2048, 'x'));

  // The copy goes only into an empty database; the served copy signs in.
  ProgramOutcome again = run_service_program("migrate-to-postgres " + data + " " + database);
  // A second copy into the filled database exits with 1 and names the reason.
  EXPECT_EQ(again.code, 1);
  EXPECT_NE(again.out.find("already holds team data"), std::string::npos) << again.out;
  ServiceProcess service(schema.conninfo(), dir.path / "local");
  Answer login = service.call("POST", "/teams/login", nullptr,
                              Json{{"productionTeam", "Spring Musical"},
                                   {"deviceLabel", "Dana Director"},
                                   {"password", "first-password"},
                                   {"deviceId", "desktop-1"}});
  // The owner's password is still the temporary one from create-team, so sign-in asks for a new
  // one and opens no session.
  EXPECT_EQ(login.body["status"], "password_setup_required") << login.body.dump();
}

}  // namespace
}  // namespace vms::testing
