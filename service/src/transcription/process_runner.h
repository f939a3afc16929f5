#pragma once
// Runs a local program with an argument list (never through a shell, so no
// argument is ever interpreted), collects its standard output and stops it
// when it outlives its time.

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace vm::transcription {

struct ProcessResult {
  bool started = false;
  bool timed_out = false;
  bool cancelled = false;
  int exit_code = -1;  // -1 when killed by a signal
  std::string standard_output;
  std::string error;  // why it could not be started
};

ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                          const std::atomic<bool>* cancelled = nullptr, size_t output_limit = 16 << 20);

// Finds a program on the PATH; empty when it is not installed.
std::string find_program(const std::string& name);

}  // namespace vm::transcription
