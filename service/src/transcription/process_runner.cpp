/*
 * Locates executables on the search path and runs one with an explicit argument vector, capturing
 * its standard output under a deadline and an optional cancellation flag. run_process spawns the
 * child in its own process group, with stdin read from /dev/null and stdout going into a
 * close-on-exec pipe. It polls that pipe in slices of at most 200 ms, rechecking the flag and the
 * deadline each time, and then waits for the child to exit. On timeout or cancellation it kills
 * the whole group and reaps the child. find_program is independent of this and only tests execute
 * permission.
 */
#include "process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

extern char** environ;

namespace vm::transcription {

std::string find_program(const std::string& name) {
  // A name containing a slash is treated as a path and checked as given, with no search.
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : std::string();
  const char* path = std::getenv("PATH");
  // With PATH unset, a fixed default list is searched; empty entries are skipped rather than
  // meaning the current directory.
  std::stringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                          const std::atomic<bool>* cancelled, size_t output_limit) {
  ProcessResult result;
  if (argv.empty()) {
    result.error = "No program was given.";
    return result;
  }
  int out_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    result.error = std::string("Could not create a pipe: ") + std::strerror(errno);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout becomes a duplicate of the write end; both pipe descriptors are
  // close-on-exec, so only this duplicate survives into the program.
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attrs;
  posix_spawnattr_init(&attrs);
  // Its own process group, so a timeout also stops whatever it started.
  posix_spawnattr_setflags(&attrs, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child's own pid its group id, which the kill(-pid) below relies on.
  posix_spawnattr_setpgroup(&attrs, 0);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, &attrs, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attrs);
  // The parent's write end must be closed here, or read would never see end-of-file while the
  // parent still held a writer.
  close(out_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    result.error = "Could not start " + argv[0] + ": " + std::strerror(rc);
    return result;
  }
  result.started = true;

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[8192];
  bool open = true;
  while (open) {
    if (cancelled && cancelled->load()) {
      result.cancelled = true;
      break;
    }
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    pollfd pfd{out_pipe[0], POLLIN, 0};
    // Waiting at most 200 ms bounds how late a cancellation or the deadline is noticed.
    int ready = poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 200)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    ssize_t n = read(out_pipe[0], buffer, sizeof buffer);
    if (n > 0) {
      // Past output_limit, reads continue but are discarded, so the child never blocks on a full
      // pipe. The last kept read can take the text up to 8192 bytes beyond the limit.
      if (result.standard_output.size() < output_limit) result.standard_output.append(buffer, n);
    } else if (n == 0 || errno != EINTR) {
      open = false;
    }
  }
  close(out_pipe[0]);
  int status = 0;
  // A program may close its output and keep running: the deadline still holds.
  while (!result.timed_out && !result.cancelled) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) break;
    if (cancelled && cancelled->load()) result.cancelled = true;
    if (std::chrono::steady_clock::now() >= deadline) result.timed_out = true;
    if (!result.timed_out && !result.cancelled) usleep(20000);
  }
  if (result.timed_out || result.cancelled) {
    // A negative pid signals the whole process group, including anything the program itself
    // started.
    kill(-pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // A death by signal is not WIFEXITED, so exit_code stays -1.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

}  // namespace vm::transcription
