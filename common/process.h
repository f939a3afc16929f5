#pragma once
// Runs a local program with an argument list (never through a shell, so no argument
// is ever interpreted) and collects what it prints. Shared by the desktop host (the
// sound server's tool) and the team service (speech tools).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace vm {

struct ProcessOptions {
  // Past this the program (and whatever it started) is killed; zero waits for ever.
  std::chrono::milliseconds timeout{0};
  // Checked while the program runs; once true the program is killed.
  const std::atomic<bool>* cancelled = nullptr;
  // Per stream; what a program prints beyond it is read and dropped.
  size_t output_limit = size_t{16} << 20;
};

struct ProcessResult {
  bool started = false;
  bool timed_out = false;
  bool cancelled = false;
  int exit_code = -1;  // -1 when ended by a signal, or killed for time or cancellation
  std::string standard_output;
  std::string standard_error;
  std::string error;  // the system's reason when the program could not be started
};

// Standard input is /dev/null; the program runs in a process group of its own.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// A program's path on the PATH (or the name itself when it holds a "/" and is
// executable); empty when it is not installed.
std::string find_program(const std::string& name);

}  // namespace vm
