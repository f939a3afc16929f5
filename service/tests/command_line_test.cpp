// The program itself: administration commands on a data directory, and
// `serve` on a free port, driven as a user would from a shell.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "credentials.h"
#include "database.h"
#include "json.h"
#include "service_harness.h"

namespace vms {
namespace {

using Outcome = testing::ProgramOutcome;

// Runs the service binary with `args` through the test harness and returns its exit code and
// output; the cases below put shell quotes and a `<` redirection inside `args`.
Outcome run(const std::string& args) { return testing::run_service_program(args); }

// Each test gets its own data directory under the system temp folder, named with the process id
// and removed before and after, so every test starts with no team.
class CommandLine : public ::testing::Test {
 protected:
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("vms-cli-" + std::to_string(::getpid()));
  // The path is single-quoted so a space in the temp folder's name stays one argument.
  std::string data = "--data-dir '" + dir.string() + "'";
  void SetUp() override { std::filesystem::remove_all(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }
};

TEST_F(CommandLine, AdministersADataDirectory) {
  // Cases run in order on one directory, so later ones rely on the team the first creates. The
  // second is refused with 1 because its name differs from that team's only by case and spacing.
  // Code 2 marks a bad command line (no owner, no --data-dir, an unknown command, an unsupported
  // --mail); 1 marks a request the stored data refuses.
  struct Case {
    std::string args;
    int code;
    std::string output;
  } cases[] = {
      {"create-team 'Spring Musical' --owner 'Dana Director' --temporary-password 'first-password' " + data,
       0, "team team-"},
      {"create-team 'spring  musical' --owner 'Someone' --temporary-password 'first-password' " + data, 1,
       "already exists"},
      {"create-team 'No Owner' " + data, 2, "needs"},
      {"create-team 'Spring Musical' --owner 'Dana Director' --temporary-password 'x'", 2, "--data-dir"},
      {"set-temporary-password 'Spring Musical' 'Dana Director' 'second-password' " + data, 0,
       "Temporary password set"},
      {"set-temporary-password 'Spring Musical' 'Nobody' 'second-password' " + data, 1,
       "No such team member"},
      {"list-mail --team 'Spring Musical' " + data, 0, ""},
      {"no-such-command " + data, 2, "Unknown command"},
      {"serve --mail smtp " + data, 2, "--mail must be log or none"},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.out;
    // An empty expected output matches anything, since find of an empty string returns 0, so the
    // list-mail case checks only the exit code.
    EXPECT_NE(r.out.find(c.output), std::string::npos) << c.args << "\n" << r.out;
  }
}

// Scripts hand temporary passwords over in a file or on standard input, so
// they never show in the process list; what is stored must be exactly the
// file's first line.
TEST_F(CommandLine, TemporaryPasswordsComeFromAFileOrStandardInput) {
  std::filesystem::create_directories(dir);
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir / name) << text;
    return "'" + (dir / name).string() + "'";
  };
  // The first file's second line must be dropped, and the second file's CRLF ending must not reach
  // the stored password. A file holding only a newline counts as no password.
  const std::string first = write("first", "first secret words\nignored second line\n");
  const std::string second = write("second", "second secret words\r\n");
  const std::string empty = write("empty", "\n");
  struct Case {
    std::string args;
    int code;
    std::string output;
  } cases[] = {
      {"create-team 'Spring Musical' --owner 'Dana Director' --temporary-password-file " + first + " " + data,
       0, "team team-"},
      {"create-team 'Fall Play' --owner 'Fay' --temporary-password x --temporary-password-file " + first +
           " " + data,
       2, "once"},
      {"create-team 'Fall Play' --owner 'Fay' --temporary-password-file " + empty + " " + data, 2,
       "no password"},
      {"create-team 'Fall Play' --owner 'Fay' --temporary-password-file '" + (dir / "missing").string() +
           "' " + data,
       2, "could not be read"},
      {"create-team 'Fall Play' --owner 'Fay' " + data, 2, "temporary password"},
      {"set-temporary-password 'Spring Musical' 'Dana Director' --temporary-password-file - " + data + " < " +
           second,
       0, "Temporary password set"},
      {"set-temporary-password 'Spring Musical' 'Dana Director' " + data, 2, "once"},
  };
  // The team is created from the first file, then the `-` case replaces the password with the
  // second file fed on standard input, so afterwards only the second file's words may verify.
  for (const auto& c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find(c.output), std::string::npos) << c.args << "\n" << r.out;
  }
  // Reads the hash straight from the database file the program wrote; with no such member it
  // yields an empty string, so the checks below fail rather than throw.
  std::string stored = [&] {
    Database db(dir / "team-service.sqlite3");
    return db.read([&](Connection& c) {
      Statement st = c.query("SELECT password_hash FROM members WHERE display_name = 'Dana Director'");
      return st.step() ? st.text(0) : std::string();
    });
  }();
  EXPECT_TRUE(verify_password(stored, "second secret words"));
  EXPECT_FALSE(verify_password(stored, "second secret words\r"));
  EXPECT_FALSE(verify_password(stored, "first secret words"));
}

TEST_F(CommandLine, ServesOnAPortItPicksAndSignsInTheOwner) {
  ASSERT_EQ(
      run("create-team 'Spring Musical' --owner 'Dana Director' --temporary-password 'first-password' " +
          data)
          .code,
      0);
  // The child's standard output goes into the pipe so the test can read which port `--port 0` got.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    execl(VM_SERVICE_BINARY, VM_SERVICE_BINARY, "serve", "--data-dir", dir.c_str(), "--port", "0", nullptr);
    // Reached only if exec fails; _exit ends the child without running the test framework's exit
    // handlers in it.
    _exit(127);
  }
  close(out[1]);
  // Stops the server however the test ends.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } reaper{pid};
  // The loop reads one byte at a time up to the first newline, so nothing after the listening line
  // is taken. End of file also stops it, and the prefix check then fails.
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  const std::string prefix = "listening on http://127.0.0.1:";
  auto at = line.find(prefix);
  ASSERT_NE(at, std::string::npos) << line;
  // stoi stops at the first non-digit, so any text after the port number is ignored.
  int port = std::stoi(line.substr(at + prefix.size()));

  httplib::Client client("127.0.0.1", port);
  auto health = client.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  Json login{{"productionTeam", "Spring Musical"},
             {"deviceLabel", "Dana Director"},
             {"password", "first-password"},
             {"deviceId", "desktop-1"}};
  auto answer = client.Post("/teams/login", login.dump(), "application/json");
  ASSERT_TRUE(answer);
  // A temporary password is accepted, but the answer carries the setup status rather than a usable
  // session.
  EXPECT_EQ(Json::parse(answer->body)["status"], "password_setup_required");

  // SIGTERM must end the server with exit status 0; the reaper is disarmed once it has been waited
  // for.
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  reaper.pid = 0;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Non-loopback addresses need a certificate.
  EXPECT_NE(run("serve --host 0.0.0.0 --port 0 " + data).code, 0);
}

}  // namespace
}  // namespace vms
