#include "audio/audio_settings.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "bridge/command_table.h"
#include "platform/platform.h"

extern char** environ;

namespace vm {
namespace {

constexpr const char* kAvailableMessage = "macOS input level is available for this device.";
constexpr const char* kFallbackMessage = "Input level is controlled by your audio interface.";

std::string trim(std::string_view text) {
  const char* space = " \t\r\n\f\v";
  auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return "";
  return std::string(text.substr(first, text.find_last_not_of(space) - first + 1));
}

bool valid_utf8(const std::string& text) { return sanitize_utf8(text) == text; }

// pactl prints every channel's volume ("front-left: 65536 /  57% / -14.65 dB, ...");
// the level is the first percentage, as a bare number.
std::string first_percentage(const std::string& text) {
  auto percent = text.find('%');
  if (percent == std::string::npos) return text;
  size_t begin = percent;
  while (begin > 0 && text[begin - 1] >= '0' && text[begin - 1] <= '9') --begin;
  return text.substr(begin, percent - begin);
}

std::vector<std::string> read_level_command() { return {"pactl", "get-source-volume", "@DEFAULT_SOURCE@"}; }
std::vector<std::string> set_level_command(uint64_t value) {
  return {"pactl", "set-source-volume", "@DEFAULT_SOURCE@", std::to_string(value) + "%"};
}

}  // namespace

Json InputVolumeRecord::to_json() const {
  return {
      {"available", available}, {"message", message}, {"value", value ? Json(int{*value}) : Json(nullptr)}};
}

InputVolumeRecord InputVolumeRecord::with_value(uint8_t value) { return {true, kAvailableMessage, value}; }
InputVolumeRecord InputVolumeRecord::fallback() { return {false, kFallbackMessage, std::nullopt}; }

Result<ProcessOutput> run_process(const std::vector<std::string>& argv) {
  return run_process_for_at_most(argv, kLevelToolTimeLimit);
}

Result<ProcessOutput> run_process_for_at_most(const std::vector<std::string>& argv,
                                              std::chrono::milliseconds limit) {
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0) return fail(std::strerror(errno));
  if (pipe(err_pipe) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return fail(std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (spawned != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return fail(std::strerror(spawned));
  }
  ProcessOutput output;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&output.out, &output.err};
  int open_fds = 2;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool late = false;
  while (open_fds > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      late = true;
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  // A sound server that hangs must not hang the notebook with it.
  if (late) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (late) return fail("the program did not finish within " + std::to_string(limit.count()) + " ms");
  output.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return output;
}

Result<std::string> run_input_level_tool(const ProcessRunner& run, const std::vector<std::string>& argv) {
  auto output = run(argv);
  if (!output.ok()) return fail("Could not read macOS input level: " + output.error());
  if (output->exit_status != 0) {
    std::string err = trim(sanitize_utf8(output->err));
    return fail(err.empty() ? "macOS input level is not available." : err);
  }
  if (!valid_utf8(output->out)) return fail("macOS input level response was not valid text.");
  return output->out;
}

std::optional<uint8_t> parse_input_volume(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.size() > 16) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return std::nullopt;
  }
  return static_cast<uint8_t>(value);
}

Result<InputVolumeRecord> read_macos_input_volume(const ProcessRunner& run) {
  VM_TRY(output, run_input_level_tool(run, read_level_command()));
  auto value = parse_input_volume(trim(first_percentage(output)));
  if (!value) return fail("macOS did not expose a numeric input volume.");
  return InputVolumeRecord::with_value(std::min<uint8_t>(*value, 100));
}

InputVolumeRecord macos_input_volume_info(const ProcessRunner& run) {
  auto record = read_macos_input_volume(run);
  return record.ok() ? *record : InputVolumeRecord::fallback();
}

InputVolumeRecord set_macos_input_volume(const ProcessRunner& run, uint64_t value) {
  if (!run_input_level_tool(run, set_level_command(std::min<uint64_t>(value, 100))).ok()) {
    return InputVolumeRecord::fallback();
  }
  return macos_input_volume_info(run);
}

Status open_macos_sound_settings(Platform* platform) {
  if (platform == nullptr)
    return fail("Could not open macOS Sound Settings: no desktop session is available.");
  auto opened = platform->open_sound_settings();
  if (!opened.ok()) return fail("Could not open macOS Sound Settings: " + opened.error());
  return ok_status();
}

}  // namespace vm
