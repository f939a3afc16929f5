/*
 * Exercises run_process and find_program against real system programs: separate output streams,
 * arguments passed verbatim, spawn failures, stops at a deadline and on cancellation, the output
 * limit and PATH lookup. Each test starts a real child, so the timing checks pair short limits
 * with generous upper bounds.
 */
#include "common/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vm {
namespace {

using namespace std::chrono_literals;

TEST(Process, KeepsOutputErrorAndExitCodeApart) {
  // Output, error text and exit status travel on three separate channels and must not mix.
  auto run = run_process({"sh", "-c", "printf 42; printf oops >&2; exit 3"});
  EXPECT_TRUE(run.started);
  EXPECT_EQ(run.standard_output, "42");
  EXPECT_EQ(run.standard_error, "oops");
  EXPECT_EQ(run.exit_code, 3);
}

TEST(Process, ArgumentsReachTheProgramUninterpreted) {
  // A shell would substitute, split and expand these arguments. printf gets each one verbatim and
  // prints it followed by |.
  auto run = run_process({"printf", "%s|", "$(echo no)", "a b", "*;"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.standard_output, "$(echo no)|a b|*;|");
}

TEST(Process, AProgramThatCannotStartSaysWhy) {
  auto run = run_process({"/nonexistent/tool"});
  EXPECT_FALSE(run.started);
  // The text is strerror of the number posix_spawnp returned.
  EXPECT_EQ(run.error, "No such file or directory");
  // An empty argv fails before any pipe is made.
  EXPECT_FALSE(run_process({}).started);
}

TEST(Process, StopsTheProgramAndWhatItStartedAtTheDeadline) {
  auto started = std::chrono::steady_clock::now();
  ProcessOptions options;
  options.timeout = 200ms;
  // The background sleep keeps the output open: the whole group must go.
  auto run = run_process({"sh", "-c", "sleep 30 & sleep 30"}, options);
  EXPECT_TRUE(run.timed_out);
  EXPECT_EQ(run.exit_code, -1);
  // Far below the 30 s sleep, so the run must have ended by the kill and not by a normal exit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(Process, StopsWhenCancelled) {
  std::atomic<bool> cancelled{false};
  std::thread later([&] {
    // The flag flips while sleep runs, so run_process must notice it from its periodic wake-ups.
    std::this_thread::sleep_for(100ms);
    cancelled = true;
  });
  ProcessOptions options;
  options.cancelled = &cancelled;
  auto run = run_process({"sleep", "30"}, options);
  later.join();
  EXPECT_TRUE(run.cancelled);
  // No timeout is set, so only the cancellation can have ended the run.
  EXPECT_FALSE(run.timed_out);
}

TEST(Process, KeepsOutputWithinTheLimitAndStillWaitsForTheEnd) {
  ProcessOptions options;
  options.output_limit = 1000;
  // 100000 bytes go to output, well past the 1000-byte limit. The reader must keep draining so the
  // shell reaches the printf to error.
  auto run = run_process({"sh", "-c", "head -c 100000 /dev/zero; printf x >&2"}, options);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.standard_output.size(), 1000u);
  EXPECT_EQ(run.standard_error, "x");
}

TEST(Process, FindsProgramsOnThePath) {
  EXPECT_FALSE(find_program("sh").empty());
  EXPECT_TRUE(find_program("no-such-program-here").empty());
  // A path with a slash comes back unchanged when it is executable.
  EXPECT_EQ(find_program("/bin/sh"), "/bin/sh");
  EXPECT_TRUE(find_program("").empty());
}

}  // namespace
}  // namespace vm
