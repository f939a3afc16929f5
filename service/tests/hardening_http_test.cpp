// What callers acting at once, or sending more than any desktop sends, can
// make the service do: attempts beyond the sign-in limit, bodies the service
// would have to hold, work done for people who are not signed in.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "credentials.h"
#include "service_harness.h"
#include "teams.h"

namespace vms::testing {
namespace {

// Runs `count` calls at the same moment, each on its own thread and connection.
std::vector<Answer> at_once(int count, const std::function<Answer(int)>& call) {
  // Answers are sized first and each thread writes only its own slot, so no lock is needed. Each
  // thread counts itself into `ready` and spins until all have started, so the calls begin as
  // close together as thread start-up allows. The joins make every answer visible before
  // returning.
  std::vector<Answer> answers(count);
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < count) std::this_thread::yield();
      answers[i] = call(i);
    });
  }
  for (auto& t : threads) t.join();
  return answers;
}

int count_status(const std::vector<Answer>& answers, int status) {
  return static_cast<int>(
      std::count_if(answers.begin(), answers.end(), [&](const Answer& a) { return a.status == status; }));
}

// Every sign-in built here uses the same device id.
Json sign_in_body(const std::string& team, const std::string& name, const std::string& password) {
  return Json{{"productionTeam", team}, {"deviceLabel", name}, {"password", password}, {"deviceId", "d-1"}};
}

// A plain socket, for requests no HTTP client library would send.
class RawConnection {
 public:
  // A failed connect is recorded in connected_ rather than thrown, and the 30-second receive
  // timeout bounds how long status waits.
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv{30, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  // Loops because send may take only part of the text. MSG_NOSIGNAL turns a closed peer into an
  // error return instead of a SIGPIPE that would end the test. On error it stops quietly, leaving
  // the outcome to the read that follows.
  void send_text(const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
      ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }
  // Whether the service ends the connection within `limit`, while `trickle`
  // is sent every 200 ms (nothing when empty). Answers are read and skipped.
  bool closed_within(std::chrono::milliseconds limit, const std::string& trickle = "") {
    // The receive timeout drops to 200 ms and stays there, so each pass sends the trickle and then
    // waits at most that long. A zero read means the service closed; any error other than a
    // timeout, such as a reset, also counts, and so does a failed send.
    timeval tick{0, 200 * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    const auto until = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (std::chrono::steady_clock::now() < until) {
      if (!trickle.empty() && ::send(fd_, trickle.data(), trickle.size(), MSG_NOSIGNAL) < 0) return true;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
    }
    return false;
  }
  // The status of the first answer, or 0 when none came within 30 seconds.
  int status() {
    std::string got;
    char buf[4096];
    // Reads until the status line is complete; in "HTTP/1.1 413 Payload Too Large" the code starts
    // at offset 9, and atoi stops at the space after it.
    while (got.find("\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return 0;
      got.append(buf, static_cast<size_t>(n));
    }
    return got.size() > 12 ? std::atoi(got.c_str() + 9) : 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// One sign-in on its own connection, as a browser would send it.
Answer raw_sign_in(int port, const Json& body) {
  RawConnection conn(port);
  const std::string text = body.dump();
  // Connection: close asks the service to end the connection after its answer; Content-Length is
  // the JSON text's byte count.
  conn.send_text(
      "POST /teams/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Connection: close\r\nContent-Length: " +
      std::to_string(text.size()) + "\r\n\r\n" + text);
  Answer a;
  a.status = conn.status();
  return a;
}

TEST(SignInLimit, AttemptsSentAtOnceAreCountedBeforeTheirPasswordsAreChecked) {
  TestService service;
  service.create_team();
  const std::vector<Answer> answers = at_once(40, [&](int) {
    return raw_sign_in(service.port, sign_in_body("Spring Musical", "Dana Director", "wrong password here"));
  });
  // Of 40 wrong passwords sent at once, exactly 10 get 401 and the other 30 get 429. That split
  // holds only if each attempt is counted before its hash runs; counted after, more than 10 could
  // reach the check.
  EXPECT_EQ(count_status(answers, 401), 10);
  EXPECT_EQ(count_status(answers, 429), 30);
  for (const auto& a : answers)
    if (a.status != 401 && a.status != 429) ADD_FAILURE() << a.status << " " << a.body.dump();
  // The right password is not checked any more in this window.
  Answer right = service.call("POST", "/teams/login", nullptr,
                              sign_in_body("Spring Musical", "Dana Director", kPassword));
  // Once the allowance is used, the right password is also refused, with a wait of 60 seconds.
  EXPECT_EQ(right.status, 429);
  EXPECT_EQ(right.header("Retry-After"), "60");
}

TEST(SignInLimit, RightPasswordsDoNotUseUpTheAllowance) {
  TestService service;
  service.create_team();
  // Twelve successful sign-ins, more than the ten failures allowed, must all pass, so successes
  // are not counted.
  for (int i = 0; i < 12; ++i) {
    Answer a = service.call("POST", "/teams/login", nullptr,
                            sign_in_body("Spring Musical", "Dana Director", kPassword));
    ASSERT_EQ(a.status, 200) << i;
  }
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(service
                  .call("POST", "/teams/login", nullptr,
                        sign_in_body("Spring Musical", "dana director", "not the password"))
                  .status,
              401);
  // The lower-cased team and the doubled space in the name still hit the same count as the ten
  // failures before, so the limit keys on normalised team and member names.
  EXPECT_EQ(
      service
          .call("POST", "/teams/login", nullptr, sign_in_body("spring musical", "Dana  Director", kPassword))
          .status,
      429);
}

TEST(SignInLimit, OnlyAFewPasswordHashesRunAtOnce) {
  TestService service;
  service.create_team();
  // Different names, so the per-name limit stops none of them.
  const std::vector<Answer> answers = at_once(24, [&](int i) {
    return raw_sign_in(service.port,
                       sign_in_body("Spring Musical", "Guest " + std::to_string(i), "some password"));
  });
  // Every sign-in must still end in 401, and the peak reported by password_work_peak is then held
  // to kPasswordWorkAtOnce.
  EXPECT_EQ(count_status(answers, 401), 24);
  for (const auto& a : answers)
    if (a.status != 401) ADD_FAILURE() << a.status << " " << a.body.dump();
  EXPECT_LE(password_work_peak(), kPasswordWorkAtOnce);
}

TEST(SignInLimit, FailuresStoreAFixedSizeKeyWhateverNameWasTyped) {
  TestService service;
  service.create_team();
  // Names of 300 KiB in three different teams fail normally, and the longest key stored in
  // rate_events must still be 64 characters.
  const std::string long_name(300 * 1024, 'x');
  for (int i = 0; i < 3; ++i) {
    Answer a = service.call("POST", "/teams/login", nullptr,
                            sign_in_body(long_name + std::to_string(i), long_name, "some password"));
    EXPECT_EQ(a.status, 401);
  }
  const int64_t longest = service.db->read([](Connection& c) {
    Statement st = c.query("SELECT MAX(length(key)) FROM rate_events");
    return st.step() ? st.int64(0) : 0;
  });
  EXPECT_EQ(longest, 64);
}

// Each call is refused from its headers alone; the body is never waited for.
TEST(BodyLimits, DeclaredOversizedBodiesAreRefusedBeforeTheyAreRead) {
  TestService service;
  Session owner = service.owner_session();
  struct Case {
    std::string request_line;
    std::string extra_headers;
    size_t length;
    int status;
  };
  // Only headers and a single `{` are sent, so an answer can come only from the declared length.
  // Sign-in and password recovery refuse 60 MiB (60 << 20), while invite activation and note
  // saving refuse 8 MiB. On the upload route a caller without a token gets 401 before size
  // matters, and a signed-in caller is refused at 80 MiB.
  const std::vector<Case> cases = {
      {"POST /teams/login", "", 60u << 20, 413},
      {"POST /account-recovery/password", "", 60u << 20, 413},
      {"POST /invites/activate", "", 8u << 20, 413},
      {"PUT " + service.team_path(owner, "/notes/n1"), "Authorization: Bearer " + owner.token + "\r\n",
       8u << 20, 413},
      // Uploads take audio sizes, but only from a signed-in caller.
      {"POST " + service.team_path(owner, "/audio-clips"), "", 60u << 20, 401},
      {"POST " + service.team_path(owner, "/audio-clips"), "Authorization: Bearer " + owner.token + "\r\n",
       80u << 20, 413},
  };
  for (const auto& c : cases) {
    RawConnection conn(service.port);
    ASSERT_TRUE(conn.connected());
    conn.send_text(c.request_line + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                   c.extra_headers + "Content-Length: " + std::to_string(c.length) + "\r\n\r\n{");
    EXPECT_EQ(conn.status(), c.status) << c.request_line;
  }
}

// A body without a declared length is counted as it arrives: a little too
// much is read to its end and refused, a stream that keeps coming is cut off.
TEST(BodyLimits, UndeclaredBodiesStopAtTheJsonLimit) {
  TestService service;
  service.create_team();
  const std::string chunk(64 * 1024, ' ');
  char size_line[32];
  // 64 KiB is 0x10000, so each chunk is announced as "10000" followed by CRLF.
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
  // 20 chunks are 1.25 MiB, which is read to the end and refused with 413. 200 chunks are 12.5
  // MiB, and the connection must close before they are all sent.
  for (const int chunks : {20, 200}) {
    RawConnection conn(service.port);
    ASSERT_TRUE(conn.connected());
    conn.send_text(
        "POST /teams/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\n\r\n");
    for (int i = 0; i < chunks; ++i) conn.send_text(size_line + chunk + "\r\n");
    conn.send_text("0\r\n\r\n");
    if (chunks == 20)
      EXPECT_EQ(conn.status(), 413);
    else
      EXPECT_TRUE(conn.closed_within(std::chrono::seconds(10))) << "a 12 MiB stream is not read to its end";
  }
  // The service must still answer afterwards.
  EXPECT_EQ(service.call("GET", "/healthz", nullptr).status, 200);
}

// Sockets opened and left idle, or fed a header line at a time, cost the
// service no worker: others are answered while they are held.
TEST(HeldConnections, IdleAndSlowSocketsLeaveOthersAnswered) {
  ConnectionLimits roomy;
  // All test connections come from loopback, so the per-address limit is raised above the 600
  // opened here; otherwise that limit, not worker use, would decide the result.
  roomy.per_address = 2000;
  TestService service(roomy);
  Session owner = service.owner_session();
  std::vector<std::unique_ptr<RawConnection>> idle, slow;
  for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<RawConnection>(service.port));
  for (int i = 0; i < 300; ++i) {
    slow.push_back(std::make_unique<RawConnection>(service.port));
    // Each slow socket sends an unfinished header block, which the trickle thread keeps growing,
    // so the request never completes.
    slow.back()->send_text("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    // Sends a new header line to every slow socket each 200 ms until `done`; it is joined before
    // the vectors it reads go out of scope.
    for (int n = 0; !done; ++n) {
      for (auto& c : slow) c->send_text("X-Trickle-" + std::to_string(n) + ": 1\r\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  // Each probe opens a fresh connection with 5-second timeouts and must get 200, and a signed-in
  // call must succeed too, while all 600 sockets are held.
  for (int i = 0; i < 5; ++i) {
    httplib::Client probe("127.0.0.1", service.port);
    probe.set_connection_timeout(5, 0);
    probe.set_read_timeout(5, 0);
    auto r = probe.Get("/healthz");
    EXPECT_TRUE(r && r->status == 200) << "probe " << i << " not answered while sockets are held";
    EXPECT_EQ(service.call("GET", service.team_path(owner, "/note-locks"), &owner).status, 200);
  }
  done = true;
  trickle.join();
}

// Every stage of a request has its deadline, whatever trickles in meanwhile.
TEST(HeldConnections, RequestsThatNeverFinishAreCutOff) {
  ConnectionLimits quick;
  // Header and JSON-body deadlines of one second, against the ten seconds closed_within waits, let
  // each case show a cut-off. The trickle cases keep sending, so a deadline that activity resets
  // would fail.
  quick.headers = std::chrono::seconds(1);
  quick.json_body = std::chrono::seconds(1);
  TestService service(quick);
  struct Case {
    const char* label;
    std::string opening, trickle;
  };
  // The last case sends a complete request, so after the answer the connection sits idle until the
  // service ends it.
  const std::vector<Case> cases = {
      {"idle from the start", "", ""},
      {"headers a line at a time", "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n", "X-Slow: 1\r\n"},
      {"a body a byte at a time",
       "POST /teams/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Content-Length: 1000\r\n\r\n{",
       " "},
      {"idle after an answer", "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    RawConnection conn(service.port);
    ASSERT_TRUE(conn.connected()) << c.label;
    conn.send_text(c.opening);
    EXPECT_TRUE(conn.closed_within(std::chrono::seconds(10), c.trickle)) << c.label;
  }
}

// When one address holds as many connections as it may, its next connection
// takes the place of the one that has waited longest for a request.
TEST(HeldConnections, ANewConnectionTakesThePlaceOfTheLongestWaiting) {
  ConnectionLimits few;
  few.per_address = 8;
  TestService service(few);
  // The harness's own probes are gone before the crowd arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<std::unique_ptr<RawConnection>> crowd;
  // The crowd connects 20 ms apart and sends nothing, so their waiting times are ordered, oldest
  // first.
  for (int i = 0; i < 8; ++i) {
    crowd.push_back(std::make_unique<RawConnection>(service.port));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  RawConnection newcomer(service.port);
  newcomer.send_text("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // The ninth connection must be served by closing the oldest within two seconds, while the newest
  // stays open.
  EXPECT_EQ(newcomer.status(), 200);
  EXPECT_TRUE(crowd.front()->closed_within(std::chrono::seconds(2))) << "the longest waiting made room";
  EXPECT_FALSE(crowd.back()->closed_within(std::chrono::milliseconds(300)));
}

std::string last_reset_link(TestService& service) {
  // Reads the whole mail log and returns the 64 characters after the last reset-link prefix, or an
  // empty string when no link was written.
  std::ifstream file(service.dir / "mail.log");
  std::string text((std::istreambuf_iterator<char>(file)), {});
  const std::string prefix = "vellumark://password-reset/";
  const size_t at = text.rfind(prefix);
  return at == std::string::npos ? "" : text.substr(at + prefix.size(), 64);
}

double median_ms(const std::function<void()>& call, int rounds = 5) {
  std::vector<double> took;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    call();
    took.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  // Sorting and taking the middle entry gives the median, index 2 of 5 rounds or index 1 of 3, so
  // one slow outlier does not move it.
  std::sort(took.begin(), took.end());
  return took[took.size() / 2];
}

// Not a speed goal: the two must be of one size, whatever the machine's speed.
TEST(AccountTiming, UnknownTeamsAndNamesTakeAsLongAsAWrongPassword) {
  TestService service;
  service.create_team();
  int n = 0;
  auto attempt = [&](const std::string& team, const std::string& name) {
    return [&service, &n, team, name] {
      // Fresh names each time, so the per-name limit never answers first.
      const std::string suffix = name.empty() ? "" : " " + std::to_string(++n);
      service.call("POST", "/teams/login", nullptr, sign_in_body(team, name + suffix, "wrong password here"));
    };
  };
  // A first sign-in warms the service so start-up costs do not fall on the baseline.
  service.call("POST", "/teams/login", nullptr, sign_in_body("Nobody", "Nobody", "warm up"));
  const double wrong_password = median_ms(attempt("Spring Musical", "Dana Director"), 3);
  const double unknown_team = median_ms(attempt("No Such Team", "Dana"));
  const double unknown_name = median_ms(attempt("Spring Musical", "No Such Person"));
  // Each unknown case must take more than 40% of the wrong-password median; an answer that skipped
  // the hash would be far faster than that.
  EXPECT_GT(unknown_team, wrong_password * 0.4) << unknown_team << " ms against " << wrong_password;
  EXPECT_GT(unknown_name, wrong_password * 0.4) << unknown_name << " ms against " << wrong_password;
}

// Looking an address up and writing its mail wait for the database writer;
// the answer does not, so it cannot tell a known address from an unknown one.
TEST(AccountTiming, RecoveryAnswersBeforeAnyLookUpOrMail) {
  TestService service;
  Session owner = service.owner_session();
  ASSERT_EQ(service
                .call("PUT", service.team_path(owner, "/members/" + owner.member_id), &owner,
                      Json{{"email", "dana@example.org"}})
                .status,
            200);
  for (const char* path : {"/account-recovery/password", "/account-recovery/identity"}) {
    std::atomic<bool> held{false}, answered{false}, released{false};
    // The writer thread holds the database write slot for up to 300 × 10 ms = 3 s, or until the
    // answer has come; while_held records whether the answer arrived before it let go.
    std::thread writer([&] {
      service.db->write([&](Connection&) {
        held = true;
        for (int i = 0; i < 300 && !answered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        released = true;
      });
    });
    while (!held) std::this_thread::yield();
    httplib::Client client("127.0.0.1", service.port);
    auto r = client.Post(path, Json{{"email", "dana@example.org"}}.dump(), "application/json");
    const bool while_held = !released.load();
    answered = true;
    writer.join();
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_TRUE(while_held) << path << " answered only after the writer was free";
  }
  // The look-up and mail happen in background work after the answer; waiting for that work lets
  // the link check see the mail.
  service.server->wait_for_background_work();
  EXPECT_EQ(last_reset_link(service).size(), 64u) << "the mail still goes out";
}

TEST(OwnerAccount, OnlyAnOwnerCanPointTheOwnersMailSomewhereElse) {
  TestService service;
  Session owner = service.owner_session();
  Session admin = service.member_session(owner, "Ari Admin", "admin");
  struct Case {
    const char* label;
    std::string method, path;
    Json body;
    int status;
  };
  // Both attempts to put the admin's address on the owner must be refused with 403 and produce no
  // invite link.
  const std::vector<Case> cases = {
      {"admin sets the owner's e-mail", "PUT", service.team_path(admin, "/members/" + owner.member_id),
       Json{{"email", "ari@example.org"}}, 403},
      {"admin invites the owner by name", "POST", service.team_path(admin, "/invites"),
       Json{{"displayName", "Dana Director"}, {"email", "ari@example.org"}, {"role", "member"}}, 403},
  };
  for (const auto& c : cases) {
    Answer a = service.call(c.method, c.path, &admin, c.body);
    EXPECT_EQ(a.status, c.status) << c.label << ": " << a.body.dump();
    EXPECT_EQ(a.body.value("inviteLink", ""), "") << c.label;
  }
  // A recovery request for the admin's address must then find no account to mail, so no reset link
  // is written.
  EXPECT_EQ(
      service.call("POST", "/account-recovery/password", nullptr, Json{{"email", "ari@example.org"}}).status,
      200);
  EXPECT_EQ(last_reset_link(service), "") << "no reset link went to the admin's address";
  // The owner still changes their own address.
  EXPECT_EQ(service
                .call("PUT", service.team_path(owner, "/members/" + owner.member_id), &owner,
                      Json{{"email", "dana@example.org"}})
                .status,
            200);
  // And an admin can still invite ordinary members.
  EXPECT_EQ(service
                .call("POST", service.team_path(admin, "/invites"), &admin,
                      Json{{"displayName", "Pat Props"}, {"email", "pat@example.org"}, {"role", "member"}})
                .status,
            201);
}

TEST(Sessions, APasswordResetEndsTheMembersOtherSessions) {
  TestService service;
  Session owner = service.owner_session();
  Session laptop = service.sign_in("Spring Musical", "Dana Director", "laptop");
  ASSERT_EQ(service
                .call("PUT", service.team_path(owner, "/members/" + owner.member_id), &owner,
                      Json{{"email", "dana@example.org"}})
                .status,
            200);
  // The reset token is taken from the mail log, and activating it with a new password returns a
  // new session.
  service.call("POST", "/account-recovery/password", nullptr, Json{{"email", "dana@example.org"}});
  const std::string token = last_reset_link(service);
  ASSERT_EQ(token.size(), 64u);
  Answer reset = service.call("POST", "/password-resets/activate", nullptr,
                              Json{{"token", token}, {"password", "a brand new secret"}, {"deviceId", "d"}});
  ASSERT_EQ(reset.status, 200);
  // Both sessions from before the reset, on either device, must now be rejected.
  for (const Session* old : {&owner, &laptop})
    EXPECT_EQ(service.call("GET", service.team_path(*old, "/note-locks"), old).status, 401);
  // The new session uses the returned token, the owner's ids and the device id given at
  // activation.
  Session fresh{reset.body["sessionToken"], owner.team_id, owner.member_id, "d", "Dana Director"};
  EXPECT_EQ(service.call("GET", service.team_path(fresh, "/note-locks"), &fresh).status, 200);
}

TEST(Sessions, SignOutEndsOnlyTheCallersSessionAndItsLocks) {
  TestService service;
  Session owner = service.owner_session();
  Session laptop = service.sign_in("Spring Musical", "Dana Director", "laptop");
  ASSERT_EQ(service.call("PUT", service.team_path(owner, "/notes/n1/lock"), &owner, Json::object()).status,
            200);
  // After sign-out the owner's session is rejected. The same member's laptop session still works
  // and sees no locks, so the lock went with the signed-out session.
  Answer out = service.call("POST", service.team_path(owner, "/sign-out"), &owner, Json::object());
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(service.call("GET", service.team_path(owner, "/note-locks"), &owner).status, 401);
  Answer locks = service.call("GET", service.team_path(laptop, "/note-locks"), &laptop);
  EXPECT_EQ(locks.status, 200);
  EXPECT_TRUE(locks.body["locks"].empty());
  // Signing out twice is a 401, not a failure.
  EXPECT_EQ(service.call("POST", service.team_path(owner, "/sign-out"), &owner, Json::object()).status, 401);
}

TEST(Locks, ADeviceIdSeenInTheLockListGivesNoHoldOnTheLock) {
  TestService service;
  Session owner = service.owner_session();
  ASSERT_EQ(service.call("PUT", service.team_path(owner, "/notes/n1/lock"), &owner, Json::object()).status,
            200);
  // The lock list exposes the holder's device id, and the viewer and member below sign in with
  // that same id.
  const std::string holder_device =
      service.call("GET", service.team_path(owner, "/note-locks"), &owner).body["locks"][0]["deviceId"];
  service.add_member(owner.team_id, "Vic Viewer", "viewer");
  service.add_member(owner.team_id, "Morgan Member", "member");
  Session viewer = service.sign_in("Spring Musical", "Vic Viewer", holder_device);
  Session member = service.sign_in("Spring Musical", "Morgan Member", holder_device);

  // Neither the viewer nor the member can release the lock (200 with released false) or renew it
  // (423), and the lock stays the owner's.
  Answer release = service.call("DELETE", service.team_path(viewer, "/notes/n1/lock"), &viewer);
  EXPECT_EQ(release.status, 200);
  EXPECT_EQ(release.body["released"], false);
  Answer renew = service.call("PUT", service.team_path(member, "/notes/n1/lock"), &member, Json::object());
  EXPECT_EQ(renew.status, 423);
  EXPECT_EQ(service.call("DELETE", service.team_path(member, "/notes/n1/lock"), &member).body["released"],
            false);
  Answer locks = service.call("GET", service.team_path(owner, "/note-locks"), &owner);
  ASSERT_EQ(locks.body["locks"].size(), 1u);
  EXPECT_EQ(locks.body["locks"][0]["memberId"], owner.member_id);
  // The holder signing in again on the same desktop keeps its lock.
  Session again = service.sign_in("Spring Musical", "Dana Director", holder_device);
  EXPECT_EQ(service.call("PUT", service.team_path(again, "/notes/n1/lock"), &again, Json::object()).status,
            200);
  EXPECT_EQ(service.call("DELETE", service.team_path(again, "/notes/n1/lock"), &again).body["released"],
            true);
}

TEST(DataFolder, TheMailLogIsPrivateWhateverTheUmask) {
  // With umask 022 a new file would get 0644, so the 0600 on mail.log must come from the service
  // itself; the invite makes it write the log.
  const mode_t before = ::umask(022);
  {
    TestService service;
    Session owner = service.owner_session();
    ASSERT_EQ(service
                  .call("POST", service.team_path(owner, "/invites"), &owner,
                        Json{{"displayName", "Pat Props"}, {"email", "pat@example.org"}, {"role", "member"}})
                  .status,
              201);
    struct stat info {};
    ASSERT_EQ(::stat((service.dir / "mail.log").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  ::umask(before);
}

TEST(DataFolder, TheProgramMakesItsFolderAndDatabasePrivate) {
  const auto dir = std::filesystem::temp_directory_path() / ("vms-perms-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const auto password_file =
      std::filesystem::temp_directory_path() / ("vms-perms-pw-" + std::to_string(::getpid()));
  { std::ofstream(password_file) << "temporary-pass-1\n"; }
  // The command runs through the shell with umask 022 and its output discarded, so only the exit
  // status and the permissions are checked.
  const std::string command =
      "umask 022; " + std::string(VM_SERVICE_BINARY) +
      " create-team 'Spring Musical' --owner 'Dana Director' --temporary-password-file " +
      password_file.string() + " --data-dir " + dir.string() + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  struct stat info {};
  ASSERT_EQ(::stat(dir.c_str(), &info), 0);
  // The folder must be 0700, and each entry inside must have no group or other bits; a 0644 file
  // gives 0644 & 077 = 044 and fails.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    ASSERT_EQ(::stat(entry.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 077, 0u) << entry.path();
  }
  std::filesystem::remove_all(dir);
  std::filesystem::remove(password_file);
}

TEST(CrossOrigin, OnlyTheDesktopAndConfiguredOriginsAreAllowed) {
  const std::vector<std::string> configured = {"http://127.0.0.1:*", "https://notes.example.org"};
  // `*` stands for a port of digits only: a loopback origin with no port, with letters after the
  // port, or with more host after the address is refused. The literal "null" is refused too. The
  // desktop app's own scheme is accepted though it is not configured, but not with a longer host.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"vellumark-app://notebook", true},       {"http://127.0.0.1:5173", true},
      {"https://notes.example.org", true},      {"http://127.0.0.1", false},
      {"http://127.0.0.1:5173x", false},        {"http://127.0.0.1.evil.example:80", false},
      {"https://evil.example", false},          {"null", false},
      {"vellumark-app://notebook.evil", false},
  };
  for (const auto& [origin, allowed] : cases)
    EXPECT_EQ(origin_allowed(configured, origin), allowed) << origin;
  EXPECT_FALSE(origin_allowed({}, "http://127.0.0.1:5173")) << "nothing beyond the desktop unless configured";
}

TEST(CrossOrigin, APageFromAnotherOriginCannotDriveSignIn) {
  TestService service;
  service.create_team();
  auto sign_in_from = [&](const std::string& origin) {
    return service.call("POST", "/teams/login", nullptr,
                        sign_in_body("Spring Musical", "Dana Director", "wrong password here"),
                        {{"Origin", origin}});
  };
  Answer foreign = sign_in_from("https://evil.example");
  // A foreign origin is refused with 403 and no allow-origin header, and its preflight is not
  // granted.
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.header("Access-Control-Allow-Origin"), "");
  Answer preflight =
      service.call("OPTIONS", "/teams/login", nullptr, nullptr,
                   {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_NE(preflight.status, 204);
  EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), "");
  // rate_events must stay empty, so the foreign request was refused before any sign-in attempt was
  // counted.
  const int64_t attempts = service.db->read([](Connection& c) {
    Statement st = c.query("SELECT COUNT(*) FROM rate_events");
    return st.step() ? st.int64(0) : -1;
  });
  EXPECT_EQ(attempts, 0) << "the refused page's attempt was never made";

  Answer desktop = sign_in_from("vellumark-app://notebook");
  // The desktop origin reaches the password check, getting 401 for the wrong password, and is
  // echoed back in the allow-origin header.
  EXPECT_EQ(desktop.status, 401);
  EXPECT_EQ(desktop.header("Access-Control-Allow-Origin"), "vellumark-app://notebook");
}

TEST(Names, MatchWhateverTheirCaseAndNormalisationForm) {
  TestService service;
  // The team and owner are created with accented names, and each spelling below must sign in with
  // the right password.
  service.create_team("Théâtre Ölfa", "Élise Durand");
  struct Case {
    const char* label;
    std::string team, name;
  };
  const std::vector<Case> cases = {
      {"as created", "Théâtre Ölfa", "Élise Durand"},
      {"lower case", "théâtre ölfa", "élise durand"},
      {"decomposed",
       "The\xcc\x81"
       "a\xcc\x82"
       "tre O\xcc\x88"
       "lfa",
       "E\xcc\x81"
       "lise Durand"},
      {"upper case", "THÉÂTRE ÖLFA", "ÉLISE DURAND"},
  };
  for (const auto& c : cases) {
    Answer a = service.call("POST", "/teams/login", nullptr, sign_in_body(c.team, c.name, kPassword));
    EXPECT_EQ(a.status, 200) << c.label << ": " << a.body.dump();
  }
  // name_key folds case beyond Latin letters, trims the ends, and turns a tab and spaces between
  // words into one space.
  EXPECT_EQ(name_key("Гамлет"), name_key("ГАМЛЕТ"));
  EXPECT_NE(name_key("Гамлет"), name_key("Чайка"));
  EXPECT_EQ(name_key("  Dana\t Director "), "dana director");
}

}  // namespace
}  // namespace vms::testing
