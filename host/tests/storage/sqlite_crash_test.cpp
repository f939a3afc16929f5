// A writer killed at any moment of a snapshot save must leave a database that opens
// and holds one whole snapshot: the last one it acknowledged or a later one, never a
// blend of two. The writer is vellumark-cmd, driven line by line as a script would.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>
#include <thread>

#include "tests/storage/project_storage_fixture.h"

namespace vm {
namespace {

using testing_support::StorageTest;
namespace fs = std::filesystem;

constexpr int kBaseNotes = 150;

// Generation g has a note count that moves up and down (so saves also soft-delete
// and revive rows), and every note records g.
std::string state_for(int generation) {
  int notes = kBaseNotes + (generation * 7) % 40;
  Json state = {{"generation", generation}, {"notes", Json::array()}, {"tags", Json::array()}};
  for (int i = 0; i < notes; ++i)
    state["notes"].push_back({{"id", "n" + std::to_string(i)},
                              {"generation", generation},
                              {"body", std::string(400, static_cast<char>('a' + generation % 26))}});
  state["tags"].push_back({{"id", "lighting"}, {"generation", generation}});
  return state.dump();
}

struct Child {
  pid_t pid = -1;
  int in = -1;   // the child's standard input
  int out = -1;  // the child's standard output
};

Child start_writer(const fs::path& documents) {
  int to_child[2], from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) return {};
  std::string program = std::string(VM_TEST_BINARY_DIR) + "/host/vellumark-cmd";
  std::string env = "VELLUMARK_DOCUMENTS_DIR=" + documents.string();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    close(to_child[1]);
    close(from_child[0]);
    char* argv[] = {program.data(), nullptr};
    char* envp[] = {env.data(), nullptr};
    execve(program.c_str(), argv, envp);
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  return {pid, to_child[1], from_child[0]};
}

using SqliteCrashTest = StorageTest;

TEST_F(SqliteCrashTest, AKilledWriterLeavesOneWholeSnapshot) {
  ASSERT_TRUE(fs::exists(std::string(VM_TEST_BINARY_DIR) + "/host/vellumark-cmd"));
  auto previous_pipe_handler = signal(SIGPIPE, SIG_IGN);
  std::mt19937 random(20261216);
  int generation = 0;
  int acknowledged = -1;  // the newest generation a writer confirmed, over every round
  // How long after the writer's first answer the kill may come. A round in which no
  // save was confirmed widens it: a slow machine (or an instrumented build) takes
  // longer per save, and kills that always land before the first one test nothing.
  uint32_t kill_window_us = 80000;

  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int acknowledged_before = acknowledged;
    Child child = start_writer(docs_);
    ASSERT_GT(child.pid, 0);

    std::atomic<int> last_written{generation};
    std::atomic<bool> ready{false};
    std::thread feeder([&, first = generation + 1] {
      // The kill timer starts once the writer has answered, so start-up time does not count.
      std::string hello =
          Json({{"id", -1}, {"command", "sqlite_health_check"}, {"args", {{"productionTeam", kTeam}}}})
              .dump() +
          "\n";
      if (write(child.in, hello.data(), hello.size()) != static_cast<ssize_t>(hello.size())) return;
      for (int g = first; g < first + 400; ++g) {
        Json request = {{"id", g},
                        {"command", "save_local_state_to_sqlite"},
                        {"args", {{"productionTeam", kTeam}, {"localStateJson", state_for(g)}}}};
        std::string line = request.dump() + "\n";
        if (write(child.in, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return;
        last_written = g;
      }
    });
    std::thread reader([&] {
      std::string pending;
      char buffer[4096];
      ssize_t n;
      while ((n = read(child.out, buffer, sizeof buffer)) > 0) {
        pending.append(buffer, static_cast<size_t>(n));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
          Json answer = Json::parse(pending.substr(0, end), nullptr, false);
          pending.erase(0, end + 1);
          ready = true;
          if (answer.is_object() && answer.contains("ok"))
            acknowledged = std::max(acknowledged, answer["id"].get<int>());
        }
      }
    });

    for (int waited = 0; !ready && waited < 10000; ++waited)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::microseconds(random() % kill_window_us));
    kill(child.pid, SIGKILL);
    int status = 0;
    waitpid(child.pid, &status, 0);
    close(child.in);
    feeder.join();
    reader.join();
    close(child.out);
    generation = last_written;
    if (acknowledged == acknowledged_before) kill_window_us = std::min(kill_window_us * 2, 4'000'000u);

    // The database opens, is intact, and holds exactly one written snapshot.
    if (!fs::exists(database_path())) continue;  // killed before the first save
    EXPECT_EQ(rows("PRAGMA integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}}));
    auto snapshot = rows("SELECT state_json FROM app_state_snapshots");
    if (snapshot.empty()) {
      EXPECT_EQ(acknowledged, -1) << "an acknowledged save was lost";
      continue;
    }
    int stored = Json::parse(snapshot[0][0])["generation"];
    EXPECT_EQ(snapshot[0][0], state_for(stored));
    EXPECT_GE(stored, acknowledged) << "an acknowledged save was lost";
    // The mirrors belong to the same save as the snapshot.
    int live = kBaseNotes + (stored * 7) % 40;
    EXPECT_EQ(rows("SELECT COUNT(*) FROM notes WHERE deleted_at_unix_ms IS NULL")[0][0],
              std::to_string(live));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM notes WHERE deleted_at_unix_ms IS NULL AND "
                   "json_extract(note_json, '$.generation') != " +
                   std::to_string(stored))[0][0],
              "0");
    EXPECT_EQ(rows("SELECT json_extract(tag_json, '$.generation') FROM tags")[0][0], std::to_string(stored));
  }
  signal(SIGPIPE, previous_pipe_handler);

  // And the notebook carries on from there.
  Json loaded = call("load_local_state_from_sqlite", {{"productionTeam", kTeam}});
  EXPECT_EQ(loaded["loaded"], true);
  EXPECT_GT(acknowledged, 0) << "the writer was never given time to save";
}

}  // namespace
}  // namespace vm
