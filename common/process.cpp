/*
 * Starts a program directly through posix_spawnp with its output and error on pipes of their own,
 * reads both pipes with poll until they close or a stop is due, then waits for the program to
 * exit. find_program looks a name up along PATH, falling back to a fixed list of directories when
 * PATH is unset. run_process fills its ProcessResult as it goes: started once the spawn succeeds,
 * timed_out or cancelled when the stop check fires, and exit_code only after a normal exit. A stop
 * kills the whole process group and still reaps the child.
 */
#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

// The current environment, handed unchanged to each spawned program.
extern char** environ;

namespace vm {

namespace {

// Both ends close on exec, so one program's pipes never leak into another started
// at the same time from another thread.
bool make_pipe(int fds[2]) { return pipe2(fds, O_CLOEXEC) == 0; }

// Ends still at -1 are skipped. When the first pipe fails, the second is never attempted and keeps
// its initial -1 pair.
void close_pipe(int fds[2]) {
  for (int k = 0; k < 2; ++k)
    if (fds[k] >= 0) close(fds[k]);
}

}  // namespace

// A name with a slash is checked as given. Otherwise each PATH entry is tried in order and the
// first executable match wins: with PATH "/opt/x:/usr/bin", /opt/x/sh is tried before /usr/bin/sh.
std::string find_program(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : std::string();
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // Empty entries, as in "a::b" or a trailing colon, are skipped rather than meaning the current
    // directory.
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessResult result;
  if (argv.empty() || argv[0].empty()) {
    result.error = "No program was given.";
    return result;
  }
  // -1 marks an end not yet opened, which close_pipe leaves alone.
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  if (!make_pipe(out_pipe) || !make_pipe(err_pipe)) {
    result.error = std::strerror(errno);
    close_pipe(out_pipe);
    close_pipe(err_pipe);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child reads end-of-file at once instead of sharing this process's input.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  posix_spawnattr_t attrs;
  posix_spawnattr_init(&attrs);
  // A group of its own, so that stopping it also stops whatever it started.
  posix_spawnattr_setflags(&attrs, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child's pid its group id, which the kill(-pid) below relies on.
  posix_spawnattr_setpgroup(&attrs, 0);
  std::vector<char*> args;
  // posix_spawnp takes non-const char pointers. The strings stay owned by argv, which outlives the
  // call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, args[0], &actions, &attrs, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attrs);
  // The parent must drop its write ends, or the read loop would never see end-of-file after the
  // child exits.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (spawned != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    // posix_spawnp returns the error number itself rather than setting errno.
    result.error = std::strerror(spawned);
    return result;
  }
  result.started = true;

  using clock = std::chrono::steady_clock;
  // A zero or negative timeout means no deadline.
  const bool limited = options.timeout.count() > 0;
  const auto deadline = clock::now() + options.timeout;
  auto stop_reason = [&] {
    if (options.cancelled && options.cancelled->load()) result.cancelled = true;
    if (limited && clock::now() >= deadline) result.timed_out = true;
    return result.cancelled || result.timed_out;
  };
  // Wakes up now and then to look at the cancellation flag and the deadline.
  auto wait_ms = [&] {
    // -1 lets poll block until there is data when nothing needs watching. Otherwise it wakes at
    // least every 200 ms.
    long long ms = (options.cancelled || limited) ? 200 : -1;
    if (limited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      // With 50 ms left the wait is 50. Past the deadline it is 0, so the next stop_reason call
      // sees the expiry.
      ms = std::clamp<long long>(left, 0, ms);
    }
    return static_cast<int>(ms);
  };

  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.standard_output, &result.standard_error};
  int open_streams = 2;
  char buffer[8192];
  while (open_streams > 0 && !stop_reason()) {
    int ready = poll(fds, 2, wait_ms());
    // EINTR just retries. Any other poll failure ends the reading and moves on to waiting.
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      ssize_t n = read(fds[k].fd, buffer, sizeof buffer);
      if (n > 0) {
        // Bytes past the limit are read and dropped so the child never blocks on a full pipe. With
        // limit 1000, 900 kept and 8192 read, room is 100. The min keeps the subtraction from
        // wrapping.
        size_t room = options.output_limit - std::min(options.output_limit, sinks[k]->size());
        sinks[k]->append(buffer, std::min(room, static_cast<size_t>(n)));
      } else if (n == 0 || errno != EINTR) {
        close(fds[k].fd);
        fds[k].fd = -1;
        --open_streams;
      }
    }
  }
  for (auto& fd : fds)
    if (fd.fd >= 0) close(fd.fd);

  int status = 0;
  bool reaped = false;
  // A program may close its output and keep running: the deadline still holds.
  while (!result.timed_out && !result.cancelled) {
    // With nothing to watch it blocks. Otherwise it uses WNOHANG and sleeps 20 ms between tries so
    // stop_reason keeps being checked.
    pid_t done = waitpid(pid, &status, (options.cancelled || limited) ? WNOHANG : 0);
    if (done == pid) {
      reaped = true;
      break;
    }
    if (done < 0 && errno != EINTR) break;
    if (!stop_reason() && done == 0) usleep(20000);
  }
  if (result.timed_out || result.cancelled) {
    // A negative pid signals every process in the group created at spawn.
    kill(-pid, SIGKILL);
    // Reaps the killed child so it leaves no zombie, retrying only on EINTR.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return result;
  }
  // A death by signal, or a failed wait, leaves exit_code at -1.
  if (reaped && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

}  // namespace vm
